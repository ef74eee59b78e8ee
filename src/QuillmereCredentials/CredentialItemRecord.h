#pragma once

#include "QuillmereCore/SerialQueue.h"
#include "QuillmereCore/UUID.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string_view>

namespace quillmere {

// What one data folder knows of the keyring items it stored, kept in the folder as "credential-items.json":
// the credentials it stored and has not removed since, and those among them whose removal the user asked for
// and the keyring refused. The keyring is shared by every data folder of the user, and a copy of a folder
// (a backup, a second XDG_DATA_HOME) keeps the folder's identity, so the identity an item carries cannot
// tell whose it is; this record can: a copy's record names only what was stored before the copy was made.
// A clean-up takes nothing that its own folder's record does not name.
//
// Every change is written durably before it returns, one at a time in call order on a thread of the
// record's own; any thread may call. Throws std::system_error when the file cannot be written (the change
// is then not made).
class CredentialItemRecord {
public:
    static constexpr std::string_view fileName = "credential-items.json";

    struct Contents {
        std::set<UUID> stored;
        // A subset of `stored`: a deleted connection's record may still name them, but nothing may use them.
        std::set<UUID> removalsOwed;
        friend bool operator==(const Contents&, const Contents&) = default;
    };

    // The record of `folder`, read at its first use. A file that cannot be read or decoded counts as
    // naming nothing: what it named stays in the keyring, and the next change writes the file anew.
    explicit CredentialItemRecord(std::filesystem::path folder);

    Contents contents();
    // Before the item is written: a crash in between leaves a name whose item may be missing, never an
    // item nobody names.
    void noteStored(const UUID& id);
    // The item is gone (or was never there).
    void noteRemoved(const UUID& id);
    // The user asked for the item to go and the keyring refused: a later clean-up removes it whatever a
    // deleted connection's record says, where the keyring says this folder stored it.
    void noteRemovalOwed(const UUID& id);

private:
    // On the writer's thread.
    Contents& loaded();
    void write(const Contents& contents) const;
    // Applies `change` to the loaded contents on the writer's thread, and writes them where it changed them.
    void update(const std::function<bool(Contents&)>& change);

    std::filesystem::path file_;
    std::optional<Contents> contents_;
    SerialQueue writer_;
};

} // namespace quillmere
