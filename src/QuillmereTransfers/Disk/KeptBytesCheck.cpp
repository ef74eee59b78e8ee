/*
 * Compares files with recorded digests, either at once on the caller's thread or later on one
 * background thread. keeps answers from an earlier verdict, queues a duplicate descriptor, or
 * reads on the spot; the background thread works through the queue and stores verdicts for the
 * waiting methods. Queue, verdicts and counts are guarded by mutex_, and changed_ wakes reader and
 * waiters alike. Report callbacks run with the mutex released, so they may call back into the
 * check. After a stop no further file is held.
 */
#include "QuillmereTransfers/Disk/KeptBytesCheck.h"

#include "QuillmereCore/CancellationError.h"

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillmere {

namespace {

std::uint64_t percentOf(const KeptBytesCheck::Progress& progress) {
    if (progress.total == 0) {
        return 0;
    }
    // Rounds down, so 100 appears only when all counted bytes were read: 199 of 200 give 99.
    // Taking the smaller value first keeps the result from passing 100.
    return std::min(progress.checked, progress.total) * 100 / progress.total;
}

} // namespace

KeptBytesCheck::KeptBytesCheck(std::stop_token stop, Report report, Reading reading)
    : attemptStop_(std::move(stop)), report_(std::move(report)), reading_(std::move(reading)) {
    // Registered in the body, once all members exist, because the callback runs right here when a
    // stop was already requested. It passes the attempt's stop on to stopping_, which the reader
    // obeys.
    onAttemptStop_.emplace(attemptStop_, std::function<void()>([this] {
                               stopping_.request_stop();
                               changed_.notify_all();
                           }));
}

// The reader listens to stopping_ and not to its jthread's own token, so without this request the
// join that follows, when reader_ is destroyed, could wait without end.
KeptBytesCheck::~KeptBytesCheck() {
    stopping_.request_stop();
    changed_.notify_all();
}

void KeptBytesCheck::readBeside() {
    beside_ = true;
}

// A count instead of a flag lets scopes overlap: with two alive, the end of one leaves 1 and
// verdicts stay final. With a null pointer the scope does nothing.
KeptBytesCheck::Settled::Settled(KeptBytesCheck* check) : check_(check) {
    if (check_) {
        ++check_->settled_;
    }
}

KeptBytesCheck::Settled::~Settled() {
    if (check_) {
        --check_->settled_;
    }
}

std::optional<KeptBytesCheck::Key> KeptBytesCheck::keyOf(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        return std::nullopt;
    }
    return Key{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

bool KeptBytesCheck::keeps(int fd, std::uint64_t length, const DurableDigest& record) {
    throwIfCancelled(attemptStop_);
    const std::optional<Key> key = keyOf(fd);
    if (!key) {
        return false;
    }
    {
        std::unique_lock lock(mutex_);
        // A held file is answered from its entry; the length and record passed now are not looked
        // at. Pending counts as yes unless a Settled lives, when the wait leaves only kept or
        // changed.
        if (const auto known = held_.find(*key); known != held_.end()) {
            const Verdict verdict =
                settled() ? awaitLocked(lock, *key, attemptStop_, {}) : known->second.verdict;
            return verdict != Verdict::changed;
        }
    }
    // A file that cannot be held falls through to the immediate reading, whose result is not
    // stored: asking again reads again.
    if (beside_ && !settled() && hold(*key, fd, length, record)) {
        return true;
    }
    return readNow(fd, length, record);
}

bool KeptBytesCheck::readNow(int fd, std::uint64_t length, const DurableDigest& record) {
    Progress first;
    {
        std::lock_guard lock(mutex_);
        // The total grows before the reading, so the percentage can fall: 50 of 100 bytes is 50,
        // and 100 more to read makes it 25.
        progress_.total += length;
        ++readingNow_;
        first = progress_;
    }
    // Lowers readingNow_ even when a CancellationError leaves the reading; otherwise progress()
    // would go on showing one.
    struct Done {
        KeptBytesCheck& check;
        ~Done() {
            std::lock_guard lock(check.mutex_);
            --check.readingNow_;
        }
    } done{*this};
    // Said before the first block is read.
    if (report_) {
        report_(first);
    }
    return DurableDigest::isShownBy(fd, length, record, [this](std::uint64_t read) {
        std::optional<Progress> due;
        {
            std::lock_guard lock(mutex_);
            due = countLocked(read);
        }
        if (due && report_) {
            report_(*due);
        }
        throwIfCancelled(attemptStop_);
    });
}

bool KeptBytesCheck::hold(const Key& key, int fd, std::uint64_t length, const DurableDigest& record) {
    std::lock_guard lock(mutex_);
    // Entries stay in held_ after their verdict, descriptor open, so the limit counts every file
    // taken up so far, not just those queued.
    if (held_.size() >= mostHeld || stopping_.stop_requested()) {
        return false;
    }
    FileDescriptor duplicate(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!duplicate) {
        return false;
    }
    held_.emplace(key, Held{std::move(duplicate), length, record, Verdict::pending});
    queue_.push_back(key);
    ++pending_;
    progress_.total += length;
    if (!reader_.joinable()) {
        reader_ = std::jthread([this](std::stop_token) { readHeld(stopping_.get_token()); });
    }
    changed_.notify_all();
    return true;
}

void KeptBytesCheck::readHeld(std::stop_token stop) {
    for (;;) {
        Key key;
        int fd = -1;
        std::uint64_t length = 0;
        DurableDigest record;
        {
            std::unique_lock lock(mutex_);
            // A stop with files still queued makes this wait return true; it is then noticed after
            // the next block read. False means stopped with an empty queue.
            if (!changed_.wait(lock, stop, [&] { return !queue_.empty(); })) {
                break;
            }
            key = queue_.front();
            queue_.pop_front();
            const Held& item = held_.at(key);
            fd = item.fd.get();
            length = item.length;
            record = item.record;
        }
        // Read without the lock; the file stays held (only this thread closes what it holds).
        bool kept = false;
        try {
            kept = DurableDigest::isShownBy(fd, length, record, [&](std::uint64_t read) {
                if (reading_) {
                    reading_(read);
                }
                {
                    std::lock_guard lock(mutex_);
                    if (countLocked(read)) {
                        changed_.notify_all();
                    }
                }
                if (stop.stop_requested()) {
                    throw CancellationError();
                }
            });
        } catch (const CancellationError&) {
            break;
        }
        {
            std::lock_guard lock(mutex_);
            --pending_;
            Held& item = held_.at(key);
            item.verdict = kept ? Verdict::kept : Verdict::changed;
            foundChanged_ = foundChanged_ || !kept;
        }
        // Needed even where the percentage stood still, as after a very small file: a waiter may
        // want just this verdict.
        changed_.notify_all();
    }
    // Stopped: every file held is closed at once, and what was not read stays pending (a let-go records
    // nothing of it); a later attempt reads it again.
    std::lock_guard lock(mutex_);
    for (auto& [held, item] : held_) {
        item.fd.reset();
    }
    queue_.clear();
    pending_ = 0;
    changed_.notify_all();
}

// The caller holds mutex_. With 1000 bytes in total, going from 100 to 109 checked stays at 10 and
// gives nullopt; reaching 110 gives 11 and a progress to report.
std::optional<KeptBytesCheck::Progress> KeptBytesCheck::countLocked(std::uint64_t bytes) {
    progress_.checked += bytes;
    const std::uint64_t percent = percentOf(progress_);
    if (percent == reportedPercent_) {
        return std::nullopt;
    }
    reportedPercent_ = percent;
    return Progress{std::min(progress_.checked, progress_.total), progress_.total};
}

KeptBytesCheck::Verdict KeptBytesCheck::verdictOf(int fd) const {
    const std::optional<Key> key = keyOf(fd);
    std::lock_guard lock(mutex_);
    const auto known = key ? held_.find(*key) : held_.end();
    return known == held_.end() ? Verdict::unknown : known->second.verdict;
}

KeptBytesCheck::Verdict KeptBytesCheck::awaitVerdictOf(int fd, const std::stop_token& stop,
                                                       const Report& report) {
    const std::optional<Key> key = keyOf(fd);
    if (!key) {
        return Verdict::unknown;
    }
    std::unique_lock lock(mutex_);
    return awaitLocked(lock, *key, stop, report);
}

KeptBytesCheck::Verdict KeptBytesCheck::awaitLocked(std::unique_lock<std::mutex>& lock, const Key& key,
                                                    const std::stop_token& stop, const Report& report) {
    const auto verdict = [&] {
        const auto known = held_.find(key);
        return known == held_.end() ? Verdict::unknown : known->second.verdict;
    };
    for (;;) {
        // Stopped, the check holds nothing: its verdicts are gone with it.
        if (stopping_.stop_requested()) {
            throw CancellationError();
        }
        if (verdict() != Verdict::pending) {
            return verdict();
        }
        // Taken before the lock is released: if the percentage moves while report runs, it differs
        // from `seen` and the wait below returns at once instead of missing the change.
        const std::uint64_t seen = reportedPercent_;
        if (report) {
            const Progress now{std::min(progress_.checked, progress_.total), progress_.total};
            lock.unlock();
            report(now);
            lock.lock();
        }
        if (!changed_.wait(lock, stop, [&] {
                return reportedPercent_ != seen || verdict() != Verdict::pending ||
                       stopping_.stop_requested();
            })) {
            throw CancellationError();
        }
    }
}

void KeptBytesCheck::awaitAll(const std::stop_token& stop, const Report& report) {
    std::unique_lock lock(mutex_);
    for (;;) {
        // Tested before pending_, because a stopped reader sets that to 0 with files unread, which
        // would otherwise pass as finished.
        if (stopping_.stop_requested()) {
            throw CancellationError();
        }
        if (pending_ == 0) {
            return;
        }
        const Progress now{std::min(progress_.checked, progress_.total), progress_.total};
        const std::uint64_t seen = reportedPercent_;
        if (report) {
            lock.unlock();
            report(now);
            lock.lock();
        }
        if (!changed_.wait(lock, stop, [&] {
                return reportedPercent_ != seen || pending_ == 0 || stopping_.stop_requested();
            })) {
            throw CancellationError();
        }
    }
}

// Set only by the reading thread; a mismatch found by an immediate reading goes to its caller
// alone.
bool KeptBytesCheck::foundChanged() const {
    std::lock_guard lock(mutex_);
    return foundChanged_;
}

std::optional<KeptBytesCheck::Progress> KeptBytesCheck::progress() const {
    std::lock_guard lock(mutex_);
    if (pending_ == 0 && readingNow_ == 0) {
        return std::nullopt;
    }
    // The counts are not reset between files: after 300 of 300 bytes, a newly held file of 100
    // shows 300 of 400.
    return Progress{std::min(progress_.checked, progress_.total), progress_.total};
}

} // namespace quillmere
