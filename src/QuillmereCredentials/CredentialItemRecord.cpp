/*
 * Keeps two sets of UUIDs in a small JSON file and in memory. The first use on the queue reads the
 * file through loaded(), and the result stays cached in contents_. Each note method hands update()
 * a lambda that edits a copy of the cached sets and reports whether anything changed; only a
 * change is written to disk, and only then does the copy replace the cache. File and cache are
 * touched inside writer_.sync, so changes never interleave.
 */
#include "QuillmereCredentials/CredentialItemRecord.h"

#include "QuillmereCore/DurableFile.h"
#include "QuillmereCore/Json.h"

#include <system_error>

namespace quillmere {

namespace {

constexpr std::int64_t formatVersion = 1;

Json encodeIDs(const std::set<UUID>& ids) {
    Json list = Json::array();
    for (const UUID& id : ids) {
        list.push_back(json::encodeUUID(id));
    }
    return list;
}

std::set<UUID> decodeIDs(const Json& object, std::string_view key) {
    std::set<UUID> ids;
    for (const Json& element : json::expectArray(json::required(object, key), key)) {
        ids.insert(json::decodeUUID(element, key));
    }
    return ids;
}

CredentialItemRecord::Contents decodeContents(const std::string& text) {
    const Json document = json::parse(text);
    const Json& object = json::expectObject(document, "credential items");
    if (json::field(object, "version", json::decodeInteger<std::int64_t>) != formatVersion) {
        throw JsonDecodingError("unsupported version of the credential items");
    }
    CredentialItemRecord::Contents contents{decodeIDs(object, "stored"), decodeIDs(object, "removalsOwed")};
    // An owed removal is of an item the folder stored.
    contents.stored.insert(contents.removalsOwed.begin(), contents.removalsOwed.end());
    return contents;
}

} // namespace

CredentialItemRecord::CredentialItemRecord(std::filesystem::path folder)
    : file_(std::move(folder) / fileName), writer_("credential items") {}

// Must run on the writer's queue, since it fills and returns contents_ without a lock. The
// reference must not leave that queue, which is why contents() hands out a copy.
CredentialItemRecord::Contents& CredentialItemRecord::loaded() {
    if (!contents_) {
        try {
            contents_ = decodeContents(readFile(file_));
        } catch (const std::exception&) {
            // Missing, unreadable or not a record: nothing is known to be this folder's.
            removeLeftoverTemporaries(file_);
            contents_ = Contents();
        }
    }
    return *contents_;
}

void CredentialItemRecord::write(const Contents& contents) const {
    Json document = Json::object();
    document["version"] = formatVersion;
    document["stored"] = encodeIDs(contents.stored);
    document["removalsOwed"] = encodeIDs(contents.removalsOwed);
    writeFileAtomically(file_, json::serialize(document), 0600);
}

CredentialItemRecord::Contents CredentialItemRecord::contents() {
    Contents copy;
    writer_.sync([&] { copy = loaded(); });
    return copy;
}

void CredentialItemRecord::noteStored(const UUID& id) {
    update([&](Contents& next) { return next.stored.insert(id).second; });
}

void CredentialItemRecord::noteRemoved(const UUID& id) {
    // The sum, unlike ||, runs both erases, so an id leaves both sets together and removalsOwed
    // stays a subset of stored.
    update([&](Contents& next) { return next.stored.erase(id) + next.removalsOwed.erase(id) > 0; });
}

void CredentialItemRecord::noteRemovalOwed(const UUID& id) {
    update([&](Contents& next) {
        // Also an item stored before this record was kept: the removal itself takes it only where the
        // keyring says this folder stored it.
        const bool newlyNamed = next.stored.insert(id).second;
        const bool newlyOwed = next.removalsOwed.insert(id).second;
        return newlyNamed || newlyOwed;
    });
}

void CredentialItemRecord::update(const std::function<bool(Contents&)>& change) {
    writer_.sync([&] {
        // Working on a copy keeps contents_ as it was when write throws, so a change that did not
        // reach the file is not remembered and can be tried again.
        Contents next = loaded();
        if (!change(next)) {
            return;
        }
        write(next);
        contents_ = std::move(next);
    });
}

} // namespace quillmere
