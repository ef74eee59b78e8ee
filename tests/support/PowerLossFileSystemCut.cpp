/*
 * Carries out the simulated power loss: the gate stops the recorded calls, everything below the
 * roots moves into the morgue, and only what the model holds as durable is put back, with its
 * durable data. freeze() must come before mutex_ is taken, because a call that has passed the gate
 * may still need that mutex to finish. Afterwards losePower() stops recording and opens the gate
 * again, while cut() ends the process with the gate still closed.
 */
#include "support/PowerLossFileSystem.h"
#include "support/PowerLossSystemCalls.h"

#include <cerrno>
#include <cstring>

namespace quillmere::testing {

using namespace powerloss;

// MARK: The power loss

void PowerLossFileSystem::enterGate() {
    std::unique_lock lock(gateMutex_);
    // A call waiting here is not yet counted, so freeze() does not wait for it.
    gateChanged_.wait(lock, [this] { return !frozen_; });
    ++callsUnderWay_;
}

void PowerLossFileSystem::leaveGate() {
    {
        const std::lock_guard lock(gateMutex_);
        --callsUnderWay_;
    }
    // Threads in enterGate() and freeze() wait on the same condition for different reasons; waking
    // just one could wake the wrong one.
    gateChanged_.notify_all();
}

void PowerLossFileSystem::freeze() {
    std::unique_lock lock(gateMutex_);
    // Set before the wait, so that the count can only fall. A thread inside a Call must not come
    // here: it would wait for itself.
    frozen_ = true;
    gateChanged_.wait(lock, [this] { return callsUnderWay_ == 0; });
}

void PowerLossFileSystem::losePower() {
    {
        const Nested nested;
        freeze();
        const std::lock_guard lock(mutex_);
        applyPowerLoss();
    }
    // Recording ends before the gate opens, so calls that start later no longer find this
    // recorder.
    stopRecording();
    {
        const std::lock_guard lock(gateMutex_);
        frozen_ = false;
    }
    gateChanged_.notify_all();
}

void PowerLossFileSystem::cut(int exitCode) {
    const Nested nested;
    freeze();
    const std::lock_guard lock(mutex_);
    applyPowerLoss();
    if (!faults_.empty()) {
        std::string text = "The power loss model could not follow the file calls:\n";
        for (const std::string& line : faults_) {
            text += "  " + line + "\n";
        }
        // Written straight to the descriptor, since _exit flushes no buffers. It runs no
        // destructors either, so the locks stay held and the other threads stay stopped to the
        // end.
        [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
        ::_exit(untrustedExitCode);
    }
    ::_exit(exitCode);
}

void PowerLossFileSystem::applyPowerLoss() {
    // Each folder's durable names, from the roots down; a folder found under several of them ends up under
    // the one made last (the target of a rename whose target folder was synced).
    Homes homes;
    std::vector<Key> pending;
    KeySet visited;
    for (const auto& [path, key] : roots_) {
        pending.push_back(key);
    }
    while (!pending.empty()) {
        const Key folder = pending.back();
        pending.pop_back();
        // A folder durable under two names is pushed twice but walked once.
        if (!visited.emplace(folder, true).second) {
            continue;
        }
        const auto record = folders_.find(folder);
        if (record == folders_.end()) {
            fault("a durable folder without a record: " + keyName(folder));
            continue;
        }
        for (const auto& [name, entry] : record->second.durable) {
            if (!entry.folder) {
                continue;
            }
            const auto home = homes.find(entry.key);
            // A folder moved from one parent to another, with only the new parent synced, is
            // durable in both, say with sequences 0 and 5. The 5 wins whichever parent is walked
            // first.
            if (home == homes.end() || home->second.sequence < entry.sequence) {
                homes[entry.key] = Home{folder, name, entry.sequence};
            }
            pending.push_back(entry.key);
        }
    }

    // Everything below the roots goes into the morgue, one name per item, and comes back as durable.
    std::vector<std::pair<FileDescriptor, Key>> roots;
    // Every root is emptied before the first is rebuilt, since an item now below one root may be
    // durable below another.
    for (const auto& [path, key] : roots_) {
        roots.emplace_back(openFolderAt(AT_FDCWD, path.c_str()), key);
        if (!roots.back().first) {
            fault("a root is gone: " + path.string());
            return;
        }
        detach(roots.back().first.get(), key);
    }
    KeySet restored;
    for (const auto& [fd, key] : roots) {
        rebuild(fd.get(), key, homes, restored);
    }
    emptyMorgue();
}

void PowerLossFileSystem::detach(int folderFD, const Key& folder) {
    // Compared first, while the folder still has its contents.
    checkAgainstDisk(folderFD, folder);
    for (const std::string& name : namesIn(folderFD)) {
        const std::optional<struct stat> status = statusAt(folderFD, name.c_str());
        if (!status) {
            continue;
        }
        const Key key = keyOf(*status);
        if (S_ISDIR(status->st_mode)) {
            if (const FileDescriptor child = openFolderAt(folderFD, name.c_str())) {
                // Children go first, so each folder reaches the morgue empty and can be refilled
                // or removed there.
                detach(child.get(), key);
            }
            if (real().renameat2(folderFD, name.c_str(), morgueFolder_.get(), keyName(key).c_str(), 0) != 0) {
                fault("could not move " + describe(folderFD, name.c_str()) +
                      " aside: " + std::strerror(errno));
            }
        } else {
            // A file with two names gets one morgue link: the second attempt finds it there, and
            // both names are then unlinked.
            keepInMorgue(folderFD, name.c_str(), key);
            if (real().unlinkat(folderFD, name.c_str(), 0) != 0) {
                fault("could not move " + describe(folderFD, name.c_str()) +
                      " aside: " + std::strerror(errno));
            }
        }
    }
}

void PowerLossFileSystem::rebuild(int folderFD, const Key& folder, const Homes& homes, KeySet& restored) {
    const auto record = folders_.find(folder);
    if (record == folders_.end()) {
        return;
    }
    for (const auto& [name, entry] : record->second.durable) {
        const std::string kept = keyName(entry.key);
        if (entry.folder) {
            // Cannot miss: applyPowerLoss() walked these same durable names from the roots and
            // gave each folder a home. A folder can have only one name, so its other durable names
            // are skipped.
            const Home& home = homes.at(entry.key);
            if (!(home.parent == folder) || home.name != name) {
                continue;
            }
            if (real().renameat2(morgueFolder_.get(), kept.c_str(), folderFD, name.c_str(), 0) != 0) {
                fault("a durable folder is gone: " + describe(folderFD, name.c_str()));
                continue;
            }
            if (const FileDescriptor child = openFolderAt(folderFD, name.c_str())) {
                rebuild(child.get(), entry.key, homes, restored);
            }
        } else {
            // Linked, not moved, so that the item stays in the morgue for its other durable names.
            if (real().linkat(morgueFolder_.get(), kept.c_str(), folderFD, name.c_str(), 0) != 0) {
                fault("a durable file is gone: " + describe(folderFD, name.c_str()));
                continue;
            }
            // Names of one file share its data, which is therefore put back only once.
            if (restored.emplace(entry.key, true).second) {
                restoreData(folderFD, name, entry.key);
            }
        }
    }
}

void PowerLossFileSystem::restoreData(int folderFD, const std::string& name, const Key& key) {
    const auto file = files_.find(key);
    if (file == files_.end()) {
        fault("a durable file without a record: " + describe(folderFD, name.c_str()));
        return;
    }
    // Nothing to write back, and opening a FIFO for writing would block until a reader came.
    if (file->second.opaque) {
        return;
    }
    const int fd = real().openat(folderFD, name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) {
        fault("could not open " + describe(folderFD, name.c_str()) + ": " + std::strerror(errno));
        return;
    }
    if (!putBack(fd, file->second.durable)) {
        fault("could not cut back " + describe(folderFD, name.c_str()) + ": " + std::strerror(errno));
    }
    ::close(fd);
}

bool PowerLossFileSystem::putBack(int fd, const std::string& data) {
    // Cuts off a longer file and fills a shorter one with zeros, which the loop then overwrites.
    // For empty data this is all that happens.
    bool written = ::ftruncate(fd, static_cast<off_t>(data.size())) == 0;
    for (std::size_t done = 0; written && done < data.size();) {
        const ssize_t count = ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(done));
        written = count > 0;
        // pwrite may take less than asked: of 10 bytes, a first count of 4 leaves 6 to write at
        // offset 4. A count of 0 or below ends the loop with false.
        done += written ? static_cast<std::size_t>(count) : 0;
    }
    return written;
}

void PowerLossFileSystem::emptyMorgue() {
    for (const std::string& name : namesIn(morgueFolder_.get())) {
        const std::optional<struct stat> status = statusAt(morgueFolder_.get(), name.c_str());
        const int flags = status && S_ISDIR(status->st_mode) ? AT_REMOVEDIR : 0;
        // For a file that was put back this drops only the spare link; an item without a durable
        // name is freed here.
        if (real().unlinkat(morgueFolder_.get(), name.c_str(), flags) != 0) {
            fault("could not free " + morgue_.string() + "/" + name + ": " + std::strerror(errno));
        }
    }
    // The empty descriptor tells the destructor that the morgue is already gone.
    morgueFolder_.reset();
    real().unlinkat(AT_FDCWD, morgue_.c_str(), AT_REMOVEDIR);
}

} // namespace quillmere::testing
