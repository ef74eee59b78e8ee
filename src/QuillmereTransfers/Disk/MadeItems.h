#pragma once

#include "QuillmereCore/UUID.h"
#include "QuillmereTransfers/Disk/IdentityAttributes.h"
#include "QuillmereTransfers/Disk/ItemSeal.h"
#include "QuillmereTransfers/Disk/KeptStamp.h"
#include "QuillmereTransfers/Disk/LocalIdentity.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace quillmere {

// The items this run made whose identity proves nothing (file systems that keep neither an inode generation
// nor a birth time), so that the next work area of the same run (the attempt after the preparation at
// enqueue, after a pause, after a retry) can go on with them.
//
// Nothing is held open: a descriptor would keep a disk from being ejected while its job waits, and proves
// nothing on FUSE, where a daemon never sees an O_PATH open and hands a freed inode number out again at
// once. Instead, each item is sealed whenever this run has just made or changed it: its inode number, kind,
// size and modification time as the file system gives them, and for a file with data a digest of its last
// bytes. An item found later is this run's only while it shows all of that at the moment of the decision:
// a file of the user's saved at the name, even on the freed number, differs in size, time or data. The
// device number is left out (it changes when a disk comes back), and so is the change time, which the
// engine's own renames and links move. After a restart, or a remount that numbers items anew (sshfs,
// exfat-fuse), the run knows nothing of the item, and what the manifest records of it decides.
//
// While the run writes a file, the open it writes through proves the file, and nothing of the run judges the
// file by its seal: the seal is taken when the run lets go of it, read through an open made for that after
// the last write (FAT through FUSE answers the descriptor that wrote a file's last bytes with stale data
// there). Within one session (one work area: a preparation, or one attempt) an item sealed by that session
// is known by its attributes alone; its last bytes are read again by the sessions after it.
//
// Identities that prove their items need no seal and get none. Past `capacity` seals an item is not
// remembered, and counts as unproven. Seals go with the job's work (forget()).
//
// Beside the seals, the files whose bytes the run wrote or proved are vouched for by their change time, where
// the file system's change times prove a file unwritten: the next claim of such a file reads nothing.
//
// Shared by every work area of a run; safe to use from several threads.
class MadeItems {
public:
    static constexpr std::size_t defaultCapacity = 1'000'000;

    // `attributes`: the file system's when null.
    explicit MadeItems(std::shared_ptr<const IdentityAttributes> attributes = nullptr,
                       std::size_t capacity = defaultCapacity);

    const IdentityAttributes& attributes() const {
        return attributes_ ? *attributes_ : IdentityAttributes::fileSystem();
    }

    // Seals the item open as `item` (opened for real, never O_PATH, and for a file with data after its last
    // write), whose identity `identity` was read from it, as job `jobID`'s, as it is now, when that identity
    // proves nothing. Replaces the item's earlier
    // seal. `session`: the sealing session's number (newSession).
    void seal(const UUID& jobID, const LocalIdentity& identity, int item, std::uint64_t session);
    // seal(), only for an item sealed for `jobID` already: one this run changed just now.
    void reseal(const UUID& jobID, const LocalIdentity& identity, int item, std::uint64_t session);
    // Whether any item is sealed for `jobID`: where none is, nothing needs resealing, and the item's
    // identity need not be read to tell.
    bool holdsSeals(const UUID& jobID) const;
    // What this run knows of the item open as `item`, whose identity `current` was read from it, for job
    // `jobID`, as session `session` sees it: nothing (no seal of the job at its number), or that it is one
    // sealed and unchanged since, or that what is there now differs from what was sealed at its number.
    enum class Memory { unknown, unchanged, changed };
    Memory recall(const UUID& jobID, const LocalIdentity& current, int item, std::uint64_t session) const;
    // Records that the file open with identity `identity`, as `stamp` shows it now, holds bytes that job
    // `jobID` wrote or proved its own this run, on a file system whose change times prove a file unwritten
    // (ItemOwnership::trustChangeTimes): while it shows the same stamp, they need not be read again.
    void vouch(const UUID& jobID, const LocalIdentity& identity, const KeptStamp& stamp);
    // Whether the run vouched for the file `current`, showing `stamp` now, as it is.
    bool vouches(const UUID& jobID, const LocalIdentity& current, const KeptStamp& stamp) const;
    // A number for a new session, never handed out before.
    std::uint64_t newSession() { return ++sessions_; }
    // Lets the seals of `jobID` go.
    void forget(const UUID& jobID);

private:
    struct Seal {
        ItemSeal item;
        std::uint64_t session = 0;
    };

    std::shared_ptr<const IdentityAttributes> attributes_;
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::size_t count_ = 0;
    std::atomic<std::uint64_t> sessions_ = 0;
    std::map<UUID, std::map<std::uint64_t, Seal>> seals_; // by job, then by inode number
    std::map<UUID, std::map<std::uint64_t, std::pair<LocalIdentity, KeptStamp>>> vouched_; // the same
};

} // namespace quillmere
