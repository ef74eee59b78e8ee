/*
 * Wraps a queue store so that a numbered line goes to a log before a commit is handed on and
 * another once it is durable, then reads that log back after a power loss. Whole-queue writes log
 * both lines around one call; appended changes sit in `waiting_` until a wait on their ticket, or
 * on a later one, covers them. The reader turns the two kinds of line into the texts that the
 * stored queue may hold.
 */
#include "QueueCommitLog.h"

#include "QuillmereCore/DurableFile.h"
#include "QuillmereCore/Json.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <map>
#include <sstream>
#include <unistd.h>

namespace quillmere::testing {

namespace {

constexpr std::string_view beginning = "begin ";
constexpr std::string_view returned = "end ";

} // namespace

std::string snapshotText(const std::optional<TransferQueueSnapshot>& snapshot) {
    return snapshot ? json::serialize(toJson(*snapshot)) : "none";
}

CommitLoggingStore::CommitLoggingStore(std::shared_ptr<TransferQueueStore> store,
                                       const std::filesystem::path& log, Observer observer)
    : store_(std::move(store)), observer_(std::move(observer)) {
    log_ = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log_ < 0) {
        throwSystemError(errno, "open the commit log");
    }
}

CommitLoggingStore::~CommitLoggingStore() {
    ::close(log_);
}

std::optional<TransferQueueSnapshot> CommitLoggingStore::load() {
    return store_->load();
}

void CommitLoggingStore::save(const TransferQueueSnapshot& snapshot) {
    writeWhole(snapshot, [&] { store_->save(snapshot); });
}

void CommitLoggingStore::compact(const TransferQueueSnapshot& snapshot) {
    writeWhole(snapshot, [&] { store_->compact(snapshot); });
}

void CommitLoggingStore::writeWhole(const TransferQueueSnapshot& snapshot,
                                    const std::function<void()>& write) {
    // If `write` throws, neither the end line nor the observer call happens, so the log keeps this
    // commit as under way.
    const std::uint64_t commit = begin(snapshot);
    write();
    end(commit);
    if (observer_) {
        observer_(Stage::returned, commit, snapshot);
    }
}

TransferQueueStore::Ticket CommitLoggingStore::append(const TransferQueueChange& change,
                                                      const WholeQueue& wholeQueue) {
    TransferQueueSnapshot after = wholeQueue();
    const std::uint64_t commit = begin(after);
    const Ticket ticket = store_->append(change, wholeQueue);
    std::lock_guard lock(mutex_);
    waiting_.emplace_back(ticket, commit, std::move(after));
    return ticket;
}

void CommitLoggingStore::waitUntilDurable(Ticket ticket) {
    store_->waitUntilDurable(ticket);
    // Every commit handed over up to this one is durable now.
    std::vector<std::tuple<Ticket, std::uint64_t, TransferQueueSnapshot>> returned;
    {
        std::lock_guard lock(mutex_);
        // Relies on `waiting_` being ordered by ticket: with 4, 5 and 6 waiting and 5 now durable,
        // `last` points at 6, and 4 and 5 are moved out.
        const auto last = std::partition_point(waiting_.begin(), waiting_.end(), [&](const auto& entry) {
            return std::get<0>(entry) <= ticket;
        });
        returned.assign(std::make_move_iterator(waiting_.begin()), std::make_move_iterator(last));
        waiting_.erase(waiting_.begin(), last);
        for (const auto& [each, commit, snapshot] : returned) {
            end(commit);
        }
    }
    // Told after the lock is released, so an observer that calls back into this store does not
    // block on `mutex_`.
    for (const auto& [each, commit, snapshot] : returned) {
        if (observer_) {
            observer_(Stage::returned, commit, snapshot);
        }
    }
}

std::uint64_t CommitLoggingStore::begin(const TransferQueueSnapshot& snapshot) {
    std::uint64_t commit = 0;
    {
        std::lock_guard lock(mutex_);
        // Numbering and writing under one lock keeps the begin lines in number order. The first
        // commit is 1, which leaves 0 free to mean that none returned.
        commit = ++commits_;
        append(std::string(beginning) + std::to_string(commit) + " " + snapshotText(snapshot) + "\n");
    }
    if (observer_) {
        observer_(Stage::beginning, commit, snapshot);
    }
    return commit;
}

void CommitLoggingStore::end(std::uint64_t commit) {
    append(std::string(returned) + std::to_string(commit) + "\n");
}

void CommitLoggingStore::append(const std::string& line) const {
    writeAll(log_, line.data(), line.size());
}

CommitLog CommitLog::read(const std::filesystem::path& log) {
    // Commits by number: those that returned are durable, and with them every one before.
    std::map<std::uint64_t, std::string> begun;
    std::uint64_t lastReturned = 0;
    std::istringstream lines(readFile(log));
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with(beginning)) {
            const std::string rest = line.substr(beginning.size());
            const std::size_t space = rest.find(' ');
            // For `7 {...}` the space is at 1, giving key 7 and the text after it. This relies on
            // the JSON staying on one line.
            begun[std::stoull(rest.substr(0, space))] = rest.substr(space + 1);
        } else if (line.starts_with(returned)) {
            // End lines can come out of number order, since a whole-queue write may return while
            // lower-numbered appends still wait; the maximum keeps a late `end 3` from undoing
            // `end 5`.
            lastReturned = std::max<std::uint64_t>(lastReturned, std::stoull(line.substr(returned.size())));
        }
    }
    CommitLog result;
    for (const auto& [commit, text] : begun) {
        if (commit == lastReturned) {
            result.lastReturned = text;
        } else if (commit > lastReturned) {
            result.underWay.push_back(text);
        }
    }
    return result;
}

std::vector<std::string> CommitLog::acceptable() const {
    std::vector<std::string> texts{lastReturned.value_or("none")};
    texts.insert(texts.end(), underWay.begin(), underWay.end());
    return texts;
}

} // namespace quillmere::testing
