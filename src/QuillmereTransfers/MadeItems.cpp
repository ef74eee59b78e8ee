/*
 * Recognises items whose identity carries neither a generation nor a birth time, by comparing
 * type, size, modification time and a hash of the last bytes with a record taken earlier. seal()
 * and reseal() store these records in memory by job and inode, contains() checks an open item
 * against them, and forget() drops a job's records. mutex_ guards the records and their count; the
 * items themselves are read outside it.
 */
#include "QuillmereTransfers/MadeItems.h"

#include "QuillmereCore/DurableFile.h"

#include <algorithm>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace quillmere {

namespace {

bool provesItself(const LocalIdentity& identity) {
    return identity.generation || identity.birthTime;
}

// The last `length` bytes of a file of `size` bytes, read whole; nullopt when they cannot be.
std::optional<std::vector<std::uint8_t>> lastBytes(int fd, std::int64_t size, std::uint64_t length) {
    try {
        std::vector<std::uint8_t> bytes =
            readAt(fd, static_cast<std::uint64_t>(size) - length, static_cast<std::size_t>(length));
        if (bytes.size() != length) {
            return std::nullopt; // the file ends before
        }
        return bytes;
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

} // namespace

MadeItems::MadeItems(std::shared_ptr<const IdentityAttributes> attributes, std::size_t capacity)
    : attributes_(std::move(attributes)), capacity_(capacity) {}

std::optional<MadeItems::Seal> MadeItems::sealOf(int item, bool withSample) {
    struct stat status {};
    if (::fstat(item, &status) != 0) {
        return std::nullopt;
    }
    Seal seal;
    seal.type = status.st_mode & S_IFMT;
    seal.size = status.st_size;
    seal.modifiedSeconds = status.st_mtim.tv_sec;
    seal.modifiedNanoseconds = status.st_mtim.tv_nsec;
    // Folders and empty files get no sample, so for them contains() goes by the attributes alone.
    // A sample that cannot be read whole fails the seal.
    if (withSample && S_ISREG(status.st_mode) && status.st_size > 0) {
        const std::uint64_t length =
            std::min<std::uint64_t>(static_cast<std::uint64_t>(status.st_size), sampleLength);
        const std::optional<std::vector<std::uint8_t>> sample = lastBytes(item, status.st_size, length);
        if (!sample) {
            return std::nullopt;
        }
        seal.sample = sha256(sample->data(), sample->size());
    }
    return seal;
}

void MadeItems::seal(const UUID& jobID, const LocalIdentity& identity, int item, std::uint64_t session) {
    if (provesItself(identity)) {
        return;
    }
    // Read before taking the lock, so that slow file access does not hold up other threads.
    std::optional<Seal> seal = sealOf(item, true);
    if (seal) {
        seal->session = session;
    }
    std::lock_guard lock(mutex_);
    std::map<std::uint64_t, Seal>& job = seals_[jobID];
    const auto found = job.find(identity.inode);
    if (!seal) {
        // What cannot be read now proves nothing later.
        if (found != job.end()) {
            job.erase(found);
            --count_;
        }
        return;
    }
    // Replacing a record leaves count_ as it is and so works at full capacity; a new inode is
    // dropped once count_ reaches capacity_.
    if (found != job.end()) {
        found->second = *seal;
    } else if (count_ < capacity_) {
        job.emplace(identity.inode, *seal);
        ++count_;
    }
}

void MadeItems::reseal(const UUID& jobID, const LocalIdentity& identity, int item, std::uint64_t session) {
    {
        // The lock ends with this block because seal() takes the same mutex itself.
        std::lock_guard lock(mutex_);
        const auto job = seals_.find(jobID);
        if (job == seals_.end() || !job->second.contains(identity.inode)) {
            return;
        }
    }
    seal(jobID, identity, item, session);
}

bool MadeItems::contains(const UUID& jobID, const LocalIdentity& current, int item,
                         std::uint64_t session) const {
    if (provesItself(current)) {
        return false;
    }
    Seal sealed;
    {
        std::lock_guard lock(mutex_);
        const auto job = seals_.find(jobID);
        if (job == seals_.end()) {
            return false;
        }
        const auto found = job->second.find(current.inode);
        if (found == job->second.end()) {
            return false;
        }
        sealed = found->second;
    }
    // The attributes first: the sample is read only where they all agree.
    const std::optional<Seal> now = sealOf(item, false);
    if (!now || !now->sameAttributes(sealed)) {
        return false;
    }
    // Within the session that sealed the item, equal attributes are enough; another session must
    // also find the same last bytes.
    if (!sealed.sample || sealed.session == session) {
        return true;
    }
    const std::optional<Seal> sampled = sealOf(item, true);
    // The attributes are compared again because the item may have changed since the first reading.
    return sampled && sampled->sameAttributes(sealed) && sampled->sample == sealed.sample;
}

void MadeItems::forget(const UUID& jobID) {
    std::lock_guard lock(mutex_);
    const auto job = seals_.find(jobID);
    if (job == seals_.end()) {
        return;
    }
    // Subtracted before the erase, which invalidates `job`.
    count_ -= job->second.size();
    seals_.erase(job);
}

} // namespace quillmere
