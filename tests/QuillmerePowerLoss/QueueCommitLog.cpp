#include "QueueCommitLog.h"

#include "QuillmereCore/DurableFile.h"
#include "QuillmereCore/Json.h"

#include <cerrno>
#include <fcntl.h>
#include <sstream>
#include <unistd.h>

namespace quillmere::testing {

namespace {

constexpr std::string_view beginning = "begin ";
constexpr std::string_view returned = "end";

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
    commit(snapshot, [&] { store_->save(snapshot); });
}

void CommitLoggingStore::saveChange(const TransferQueueSnapshot& snapshot,
                                    const TransferQueueChange& change) {
    commit(snapshot, [&] { store_->saveChange(snapshot, change); });
}

void CommitLoggingStore::compact(const TransferQueueSnapshot& snapshot) {
    commit(snapshot, [&] { store_->compact(snapshot); });
}

void CommitLoggingStore::commit(const TransferQueueSnapshot& snapshot, const std::function<void()>& write) {
    append(std::string(beginning) + snapshotText(snapshot) + "\n");
    if (observer_) {
        observer_(Stage::beginning, snapshot);
    }
    write();
    append(std::string(returned) + "\n");
    if (observer_) {
        observer_(Stage::returned, snapshot);
    }
}

void CommitLoggingStore::append(const std::string& line) const {
    writeAll(log_, line.data(), line.size());
}

CommitLog CommitLog::read(const std::filesystem::path& log) {
    CommitLog result;
    std::istringstream lines(readFile(log));
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with(beginning)) {
            result.underWay = line.substr(beginning.size());
        } else if (line == returned && result.underWay) {
            result.lastReturned = std::move(result.underWay);
            result.underWay.reset();
        }
    }
    return result;
}

std::vector<std::string> CommitLog::acceptable() const {
    std::vector<std::string> texts{lastReturned.value_or("none")};
    if (underWay) {
        texts.push_back(*underWay);
    }
    return texts;
}

} // namespace quillmere::testing
