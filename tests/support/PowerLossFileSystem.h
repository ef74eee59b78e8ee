#pragma once

#include "QuillmereCore/FileDescriptor.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quillmere::testing {

// What the file system answers, for the whole process, recorded or not (a later start finds the same file
// system): some have no birth time (statx leaves STATX_BTIME out), no inode generation (FS_IOC_GETVERSION
// fails with ENOTTY), refuse RENAME_NOREPLACE (renameat2 fails with EINVAL), refuse links (link and linkat
// fail with EPERM, as on exFAT and FAT) or keep no modes (chmod, fchmod and fchmodat fail with ENOSYS, as on
// FAT through FUSE). Only in an executable with the interposed C functions.
struct FileSystemAnswers {
    bool birthTime = true;
    bool generation = true;
    bool renameNoReplace = true;
    // Whether a sync that no recorder takes reaches the disk: a test's runs after its power loss need none.
    bool unrecordedSyncs = true;
    bool links = true;
    bool modes = true;
};
void setFileSystemAnswers(const FileSystemAnswers& answers);

// A change or sync below the recorded roots, as the operation hook sees it just before it happens.
struct FileOperation {
    enum class Kind { create, makeFolder, rename, link, remove, sync, syncFileSystem };
    Kind kind;
    std::string path;   // the item (rename and link: the existing name)
    std::string target; // rename and link: the new name
};

// Records what this process does to the files below some folders (the roots) and can leave them as a power
// loss would: every file's data as it was at its last fsync or fdatasync (empty when never synced since it
// was made), every folder's entries as they were at its last fsync (a folder made since its parent's last
// sync is gone, with everything in it). A syncfs or sync covers everything on its file system. Nothing else
// counts as durable: not sync_file_range, not an fsync of a file for that file's name, not the order of the
// calls. A rename belongs to both folders: its removal to the source, its addition to the target, so that
// with only the target synced a file is found under both names and a folder under the target alone.
//
// The state is put back in place on the real file system, keeping every item's device and inode as a power
// loss does: removed items live on, hard-linked or moved into a private folder (the morgue) on the same file
// system, until the power loss brings them back or frees them.
//
// A sync the test makes fail (failSync) fails with EIO and is modelled as dropping what it was to write: a
// file's data goes back, on disk too, to what its last successful sync made durable (as when the page cache
// drops the pages whose writeback failed); a folder's names made, moved or removed since its last sync keep
// their durable state through later successful syncs until they are changed again. A later success never
// covers what a failed sync dropped.
//
// The record comes from the interposed C functions of the test executable (PowerLossInterposition.h), so
// it sees the engine's own calls and those of the C++ library alike. Syncs below the roots are modelled,
// never made. A call the recorder cannot follow (a rename across the roots' boundary, a change found at a
// sync or at the power loss that no recorded call made) is a fault: the model is then not to be trusted.
//
// One recorder per process at a time. It must end only when no other thread makes file calls.
class PowerLossFileSystem {
public:
    // The exit code of a cut whose model could not be trusted (see faults()).
    static constexpr int untrustedExitCode = 86;

    // Starts recording below `roots` (existing folders, taken as durable as they are now). `morgue` must not
    // exist yet; it is made on the roots' file system, outside them.
    PowerLossFileSystem(std::vector<std::filesystem::path> roots, std::filesystem::path morgue);
    // Stops recording; removes the morgue and whatever it still holds.
    ~PowerLossFileSystem();
    PowerLossFileSystem(const PowerLossFileSystem&) = delete;
    PowerLossFileSystem& operator=(const PowerLossFileSystem&) = delete;

    // Called on the calling thread just before each recorded change or sync, outside every lock of the
    // recorder: it may cut(). Set it before the recorded work starts.
    void onOperation(std::function<void(const FileOperation&)> hook);

    // Leaves below the roots what a power loss now could leave, and stops recording. Only while no other
    // thread makes file calls.
    void losePower();
    // Stops the file changes of every other thread for good (they wait in the interposed calls), leaves
    // below the roots what a power loss now could leave, and ends the process with `exitCode`, or with
    // untrustedExitCode after writing the faults to the standard error.
    [[noreturn]] void cut(int exitCode);

    // The `ordinal`-th recorded sync from now (1 for the next; fsync, fdatasync, syncfs and sync alike)
    // fails with EIO, and drops what it was to write.
    void failSync(std::uint64_t ordinal);

    // What the recorder could not follow, one line each.
    std::vector<std::string> faults() const;

private:
    friend struct PowerLossCalls; // the interposed functions' way in

    struct Key {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        friend bool operator==(const Key&, const Key&) = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& key) const { return key.inode * 31 + key.device; }
    };
    struct Entry {
        Key key;
        bool folder = false;
        std::uint64_t sequence = 0; // when the name was made; 0 for names there at the start
    };
    using Entries = std::map<std::string, Entry>;
    struct Folder {
        Entries current;
        Entries durable;
        bool removed = false; // rmdir'd: nothing can be made in it
        // Names whose change a failed sync dropped, with the sequence of the entry they had then (nullopt:
        // none, a removal was dropped). Kept as durable were until the name changes again.
        std::map<std::string, std::optional<std::uint64_t>> dropped;
    };
    struct File {
        std::string durable; // the data as of the last sync
        bool opaque = false; // a link or special file: no data of its own
    };
    // A recorded folder and a name in it.
    struct Place {
        Key parent;
        std::string name;
    };
    // A call's result and its errno.
    struct Outcome {
        int result = 0;
        int error = 0;
    };
    // Where a folder ends up after the power loss: of its durable names, the one made last.
    struct Home {
        Key parent;
        std::string name;
        std::uint64_t sequence = 0;
    };
    using Homes = std::unordered_map<Key, Home, KeyHash>;
    using KeySet = std::unordered_map<Key, bool, KeyHash>;

    static Key keyOf(const struct stat& status);
    static std::string keyName(const Key& key);

    // The gate that the cut closes: every recorded call passes it.
    void enterGate();
    void leaveGate();
    void freeze();
    // A recorded call: inside the gate, holding the model.
    class Call {
    public:
        explicit Call(PowerLossFileSystem& recorder) : recorder_(recorder) {
            recorder_.enterGate();
            lock_ = std::unique_lock(recorder_.mutex_);
        }
        ~Call() {
            lock_.unlock();
            recorder_.leaveGate();
        }
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;

    private:
        PowerLossFileSystem& recorder_;
        std::unique_lock<std::mutex> lock_;
    };

    void notify(FileOperation::Kind kind, int directory, const char* path, int targetDirectory = -1,
                const char* target = nullptr);
    std::optional<Place> recordedPlace(int directory, const char* path) const;

    Outcome recordOpen(const Place& place, int directory, const char* path, int flags, mode_t mode);
    // A folder or a link made by `make`.
    Outcome recordNewItem(const Place& place, int directory, const char* path,
                          const std::function<int()>& make);
    Outcome recordRename(const Place& from, const Place& to, int fromDirectory, const char* fromPath,
                         int toDirectory, const char* toPath, unsigned flags);
    Outcome recordLink(const Place& to, int fromDirectory, const char* fromPath, int toDirectory,
                       const char* toPath, int flags);
    Outcome recordUnlink(const Place& place, int directory, const char* path);
    Outcome recordRemoveFolder(const Place& place, int directory, const char* path);
    bool isTracked(const Key& key) const;
    Outcome recordSync(int fd, const struct stat& status);
    Outcome recordSyncFileSystem(std::optional<std::uint64_t> device);
    // Counts a sync; true when it is the one to fail.
    bool syncFails();
    // A folder's sync: the current names become durable, except those a failed sync dropped.
    void syncFolder(Folder& folder);
    // A failed sync of a folder or of a file (open as `fd`).
    void dropFolderChanges(Folder& folder);
    void dropFileChanges(int fd, File& file);
    // Every recorded file below a folder: its data read as durable, or (`dropChanges`) put back on disk as
    // it was at its last sync.
    void visitFiles(int folderFD, bool dropChanges);
    // Writes `data` as the whole of the open file; false on failure.
    static bool putBack(int fd, const std::string& data);

    void snapshot(int folderFD, const Key& folder);
    bool isRemoved(const Key& folder) const;
    void addName(const Place& place, const Key& key, bool folder);
    void dropName(const Place& place);
    void keepInMorgue(int directory, const char* path, const Key& key);
    void checkAgainstDisk(int folderFD, const Key& folder);
    void fault(std::string text);

    void applyPowerLoss();
    void detach(int folderFD, const Key& folder);
    void rebuild(int folderFD, const Key& folder, const Homes& homes, KeySet& restored);
    void restoreData(int folderFD, const std::string& name, const Key& key);
    void emptyMorgue();
    void stopRecording();

    // The interposed functions find the recorder here: they have no other way.
    static std::atomic<PowerLossFileSystem*> active_;

    std::vector<std::pair<std::filesystem::path, Key>> roots_;
    std::filesystem::path morgue_;
    FileDescriptor morgueFolder_;

    mutable std::mutex mutex_; // the model; held across each recorded call
    std::unordered_map<Key, Folder, KeyHash> folders_;
    std::unordered_map<Key, File, KeyHash> files_;
    std::uint64_t sequence_ = 0;
    std::uint64_t syncs_ = 0;       // recorded so far
    std::uint64_t failingSync_ = 0; // the ordinal of the sync that fails; 0 for none
    std::vector<std::string> faults_;
    std::function<void(const FileOperation&)> hook_;

    std::mutex gateMutex_;
    std::condition_variable gateChanged_;
    int callsUnderWay_ = 0;
    bool frozen_ = false;
};

} // namespace quillmere::testing
