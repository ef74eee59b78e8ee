/*
 * Serves reads of a remote file from one streaming transfer that runs ahead of its caller. A read
 * is answered at once from buffered blocks when it continues the stream; otherwise it joins a
 * queue that is answered in order. One driver at a time, the read-ahead thread or the calling
 * thread for a first read reaching the end of the file, moves the transfer on in steps, marked by
 * the driving flag. The mutex guards the shared state and is released around network calls and
 * while promises are fulfilled, so each step checks afterwards what close() may have changed.
 */
#include "QuillmereFTPS/FTPSReader.h"

#include "QuillmereCore/CancellationError.h"
#include "QuillmereCore/RemoteError.h"
#include "QuillmereFTPS/FTPRequestError.h"
#include "QuillmereFTPS/FTPSRequest.h"
#include "QuillmereFTPS/FTPSSession.h"
#include "QuillmereFTPS/RawFTPSRequest.h"

#include <algorithm>
#include <pthread.h>

namespace quillmere {

namespace {

// Throws for anything but a file of known size. An approximate date is left out, so the version
// does not present it as exact.
RemoteFileVersion versionOf(const RemoteEntry& entry) {
    if (entry.kind != RemoteEntryKind::file || !entry.byteCount) {
        throw RemoteError::unsupportedFile();
    }
    return RemoteFileVersion{*entry.byteCount,
                             entry.dateIsApproximate ? std::nullopt : entry.modificationDate};
}

} // namespace

FTPSReader::FTPSReader(std::shared_ptr<FTPSSession> session, std::string path, RemoteFileVersion version)
    : state_(std::make_shared<State>()) {
    state_->session = std::move(session);
    state_->path = std::move(path);
    state_->version = version;
    // Answers the first attributes call without asking the server, provided no read came before
    // it.
    state_->openingVersion = version;
}

FTPSReader::~FTPSReader() {
    // Closing comes first: it ends the wait or the transfer the thread may be blocked in, without
    // which the join might not return.
    close();
    std::thread thread;
    {
        std::lock_guard lock(threadMutex_);
        thread = std::move(readAheadThread_);
    }
    if (thread.joinable()) {
        thread.join();
    }
}

// Called with the state mutex released, so a woken caller can read again at once. Clearing the
// list lets the read-ahead loop reuse it.
void FTPSReader::deliver(Answers& answers) {
    for (Answer& answer : answers) {
        if (answer.failure) {
            answer.promise.set_exception(answer.failure);
        } else {
            answer.promise.set_value(std::move(answer.bytes));
        }
    }
    answers.clear();
}

std::future<Bytes> FTPSReader::read(std::uint64_t offset, std::uint32_t length) {
    std::promise<Bytes> promise;
    std::future<Bytes> future = promise.get_future();
    State& state = *state_;
    std::unique_lock lock(state.mutex);
    if (state.closed) {
        lock.unlock();
        promise.set_exception(std::make_exception_ptr(RemoteError::disconnected()));
        return future;
    }
    state.openingVersion.reset();
    if (length == 0) {
        lock.unlock();
        promise.set_value({});
        return future;
    }
    // Blocks follow the length of the latest read, so that a steady reader can be handed whole
    // blocks.
    state.blockLength =
        static_cast<std::uint32_t>(std::min<std::size_t>(length, RawFTPSRequest::maximumReadLength));
    // Served directly only when nothing is queued; otherwise this read would overtake earlier ones
    // and move the stream position under them.
    if (state.waiting.empty()) {
        const bool wasFull = state.full;
        if (std::optional<Bytes> bytes = state.takeLocked(offset, length)) {
            // Taking bytes may have ended the pause of a full buffer, and the thread sleeps until
            // it is told.
            const bool resume = wasFull && !state.full;
            lock.unlock();
            if (resume) {
                state.changed.notify_all();
            }
            promise.set_value(std::move(*bytes));
            return future;
        }
    }
    // Identifies the read after the lock has been released and taken again, when the front of the
    // queue may have changed.
    const std::uint64_t number = ++state.readsAsked;
    state.waiting.push_back(Read{number, offset, length, std::move(promise)});
    // For a file of 5000 bytes, a first read of 8192 bytes at offset 0 qualifies, since 8192 >=
    // 5000.
    if (!state.threadStarted && !state.driving && state.waiting.size() == 1 &&
        offset + length >= state.version.byteCount) {
        // A first read that takes the file to its end (all of a small file) has nothing to overlap with: its
        // caller only waits for it, so it runs here rather than on a thread made for it.
        state.readHere(lock, number);
        return future;
    }
    const bool start = !state.threadStarted;
    // Set under the state mutex, so that of several concurrent reads just one creates the thread.
    state.threadStarted = true;
    lock.unlock();
    state.changed.notify_all();
    if (start) {
        std::lock_guard threadLock(threadMutex_);
        readAheadThread_ = std::thread([state = state_] { state->readAhead(); });
        // Linux accepts at most 15 characters here, which this name uses up; a longer one would be
        // refused.
        pthread_setname_np(readAheadThread_.native_handle(), "ftps.read-ahead");
    }
    return future;
}

// Gives the opening version once, if still unused. Later calls ask the server, after first
// checking, when the stream stands at the expected end, that the transfer really ends there.
RemoteFileVersion FTPSReader::attributes(std::stop_token stop) {
    State& state = *state_;
    bool atEnd = false;
    {
        std::lock_guard lock(state.mutex);
        if (state.closed) {
            throw RemoteError::disconnected();
        }
        if (state.openingVersion) {
            return *std::exchange(state.openingVersion, std::nullopt);
        }
        atEnd = state.streaming && state.nextOffset == state.version.byteCount;
    }
    if (atEnd) {
        // The transfer delivered the whole file as it was when opened; one more byte means it grew.
        std::future<Bytes> extra = read(state.version.byteCount, 1);
        {
            // If stop was already requested, the callback runs right here in the constructor, so
            // no lock may be held at this point. The request is copied under the mutex and stopped
            // outside it.
            const std::stop_callback onStop(stop, [&state] {
                std::shared_ptr<FTPSRequest> running;
                {
                    std::lock_guard lock(state.mutex);
                    running = state.request;
                }
                if (running) {
                    running->stop();
                }
            });
            extra.wait();
        }
        std::shared_ptr<FTPSRequest> finished;
        {
            std::lock_guard lock(state.mutex);
            // The transfer is given up before the result is looked at, so it is dropped even when
            // get() below rethrows a failure. A later read opens a new one.
            finished = state.detachLocked();
        }
        if (finished) {
            state.drop(finished);
        }
        if (!extra.get().empty()) {
            throw RemoteError::invalidResponse();
        }
    }
    return versionOf(state.session->attributes(state.path, stop));
}

void FTPSReader::close() noexcept {
    state_->close();
}

// Takes the next bytes of the stream, or nothing if the offset is elsewhere or too little has
// arrived. With blocks of 64 and 64 bytes, a read of 100 takes 64 and then 36, leaving aheadStart
// at 36 and aheadBytes at 28.
std::optional<Bytes> FTPSReader::State::takeLocked(std::uint64_t offset, std::uint32_t length) {
    if (!streaming || offset != nextOffset) {
        return std::nullopt;
    }
    // Fewer bytes than asked are handed out only once the transfer has ended or failed and no more
    // will come.
    if (aheadBytes < length && !ended && !failure) {
        return std::nullopt;
    }
    if (aheadBytes == 0) {
        // The end of the file; after a failure, the step that fails the read.
        return ended ? std::optional<Bytes>(Bytes()) : std::nullopt;
    }
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(length, aheadBytes));
    Bytes bytes;
    if (aheadStart == 0 && ahead.front().size() == count) {
        // Read as long as the blocks are received: handed over whole, without a copy.
        bytes = std::move(ahead.front());
        ahead.pop_front();
    } else {
        bytes.reserve(count);
        while (bytes.size() < count) {
            const Bytes& front = ahead.front();
            const std::size_t taken = std::min(front.size() - aheadStart, count - bytes.size());
            const auto start = front.begin() + static_cast<std::ptrdiff_t>(aheadStart);
            bytes.insert(bytes.end(), start, start + static_cast<std::ptrdiff_t>(taken));
            aheadStart += taken;
            if (aheadStart == front.size()) {
                ahead.pop_front();
                aheadStart = 0;
            }
        }
    }
    nextOffset += count;
    delivered += count;
    aheadBytes -= count;
    // Receiving resumes at half the limit rather than just below it, so the thread is not woken
    // for each small read.
    if (full && aheadBytes <= aheadLimitLocked() / 2) {
        full = false;
    }
    return bytes;
}

// Stops at the first read that cannot be answered yet, which keeps answers in the order of the
// calls.
void FTPSReader::State::answerLocked(Answers& answers) {
    while (!waiting.empty()) {
        Read& first = waiting.front();
        std::optional<Bytes> bytes = takeLocked(first.offset, first.length);
        if (!bytes) {
            return;
        }
        answers.push_back(Answer{std::move(first.promise), std::move(*bytes), nullptr});
        waiting.pop_front();
    }
}

// The buffer may grow as large as what was already delivered from this transfer, up to
// readAheadLimit, so a short visit to an offset fetches little in vain. With blocks of 32768 bytes
// the limit starts at 32768 and is 100000 after 100000 delivered bytes, if the cap allows.
std::uint64_t FTPSReader::State::aheadLimitLocked() const {
    return std::min<std::uint64_t>(readAheadLimit, std::max<std::uint64_t>(delivered, blockLength));
}

bool FTPSReader::State::hasWorkLocked() const {
    // A waiting read counts even when the buffer is full: one longer than the limit could
    // otherwise not complete.
    if (!waiting.empty()) {
        return true;
    }
    return request && !ended && !failure && !full;
}

// Returns to the state without a transfer and hands the request to the caller, who drops it after
// releasing the mutex. Waiting reads stay queued, and the next step opens a transfer for the first
// of them.
std::shared_ptr<FTPSRequest> FTPSReader::State::detachLocked() {
    streaming = false;
    ahead.clear();
    aheadStart = 0;
    aheadBytes = 0;
    delivered = 0;
    ended = false;
    full = false;
    failure = nullptr;
    return std::exchange(request, nullptr);
}

// Does one thing per call: opens a transfer, fails the first read, or receives one piece. The lock
// is held on entry and return but released during network work; the driving flag keeps a second
// step from running in between.
void FTPSReader::State::stepLocked(std::unique_lock<std::mutex>& lock, Answers& answers) {
    if (closed) {
        return;
    }
    if (!waiting.empty() && (!streaming || waiting.front().offset != nextOffset)) {
        // The first read is not where the transfer is: a new transfer from its offset.
        const std::uint64_t offset = waiting.front().offset;
        const std::uint64_t number = waiting.front().number;
        const std::shared_ptr<FTPSRequest> abandoned = detachLocked();
        lock.unlock();
        if (abandoned) {
            drop(abandoned);
        }
        std::shared_ptr<FTPSRequest> started;
        std::exception_ptr error;
        try {
            started = session->makeReadRequest(path, offset);
        } catch (...) {
            error = std::current_exception();
        }
        lock.lock();
        // A close() during the opening could not see the new request, so it is dropped here. An
        // error goes to the read that caused the opening, if still queued; the reads behind it get
        // their own attempt.
        if (closed || error) {
            if (error && !waiting.empty() && waiting.front().number == number) {
                answers.push_back(Answer{std::move(waiting.front().promise), {}, error});
                waiting.pop_front();
            }
            if (started) {
                lock.unlock();
                drop(started);
                lock.lock();
            }
            return;
        }
        streaming = true;
        request = started;
        nextOffset = offset;
        return;
    }
    if (!waiting.empty() && failure) {
        // The transfer failed before it delivered what the first read needs; the read after it starts anew.
        answers.push_back(Answer{std::move(waiting.front().promise), {}, failure});
        waiting.pop_front();
        const std::shared_ptr<FTPSRequest> failed = detachLocked();
        if (failed) {
            lock.unlock();
            drop(failed);
            lock.lock();
        }
        return;
    }
    if (!request || ended || failure) {
        return;
    }

    // Receives the rest of the last block, or a new one.
    const std::shared_ptr<FTPSRequest> running = request;
    // With blocks of 32768 bytes and a last block of 20000, the next receive asks for 12768.
    const std::size_t partial = !ahead.empty() && ahead.back().size() < blockLength ? ahead.back().size() : 0;
    const auto wanted = static_cast<std::int64_t>(blockLength - partial);
    lock.unlock();
    Bytes bytes;
    std::exception_ptr error;
    try {
        bytes = translatingRequestErrors([&] { return running->read(wanted); });
    } catch (...) {
        error = std::current_exception();
    }
    lock.lock();
    if (request != running) {
        return; // given up meanwhile
    }
    if (error) {
        // A failed transfer is not asked again; what it delivered still answers reads.
        failure = error;
        request.reset();
        lock.unlock();
        drop(running);
        lock.lock();
        return;
    }
    if (bytes.empty()) {
        ended = true;
        return;
    }
    aheadBytes += bytes.size();
    // Tested again because a read may have taken the partial block while the lock was released;
    // the bytes then begin a block of their own.
    if (!ahead.empty() && ahead.back().size() < blockLength) {
        Bytes& last = ahead.back();
        last.insert(last.end(), bytes.begin(), bytes.end());
    } else {
        // Room for a whole block now spares reallocations when later pieces are appended.
        if (bytes.capacity() < blockLength) {
            bytes.reserve(blockLength);
        }
        ahead.push_back(std::move(bytes));
    }
    if (aheadBytes >= aheadLimitLocked()) {
        full = true;
    }
}

// Drives the transfer on the caller's thread until its read is answered or the reader is closed.
// Reads arriving meanwhile may start the thread, which waits for driving to clear; hence the
// notification at the end.
void FTPSReader::State::readHere(std::unique_lock<std::mutex>& lock, std::uint64_t number) {
    driving = true;
    Answers answers;
    const auto mine = [&] {
        return !waiting.empty() && waiting.front().number == number;
    };
    answerLocked(answers);
    while (!closed && mine()) {
        stepLocked(lock, answers);
        answerLocked(answers);
    }
    driving = false;
    lock.unlock();
    changed.notify_all();
    deliver(answers);
}

void FTPSReader::State::readAhead() {
    std::unique_lock lock(mutex);
    Answers answers;
    for (;;) {
        // Sleeps while the buffer is full, the transfer is over or readHere is driving, unless
        // closed.
        changed.wait(lock, [this] { return closed || (!driving && hasWorkLocked()); });
        if (closed) {
            return;
        }
        driving = true;
        answerLocked(answers);
        stepLocked(lock, answers);
        answerLocked(answers);
        driving = false;
        if (!answers.empty()) {
            lock.unlock();
            deliver(answers);
            lock.lock();
        }
    }
}

// Callers release the mutex before calling this.
void FTPSReader::State::drop(const std::shared_ptr<FTPSRequest>& dropped) noexcept {
    dropped->close();
    session->control().unregister(dropped.get());
}

// May run more than once, as the destructor calls it too; a repeat finds no request and no waiting
// reads. Reads asked for later fail as disconnected, those already waiting as cancelled.
void FTPSReader::State::close() noexcept {
    std::shared_ptr<FTPSRequest> running;
    Answers answers;
    {
        std::lock_guard lock(mutex);
        closed = true;
        running = detachLocked();
        // Reads still waiting were cut off with their transfer.
        for (Read& read : waiting) {
            answers.push_back(
                Answer{std::move(read.promise), {}, std::make_exception_ptr(CancellationError())});
        }
        waiting.clear();
    }
    changed.notify_all();
    if (running) {
        drop(running);
    }
    deliver(answers);
}

} // namespace quillmere
