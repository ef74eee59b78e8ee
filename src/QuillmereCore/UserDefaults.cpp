/*
 * Keeps typed preferences in a map under a mutex, and for the file-backed kind also in a JSON
 * document. That kind loads the file once when constructed and then answers reads from memory. Its
 * changes go through change(), which updates the map, raises a generation number and has
 * writeNewest() save a full snapshot, either at once or on the queue. Where both locks are held,
 * writeMutex_ is taken before mutex_, and mutex_ is released before the disk is touched.
 */
#include "QuillmereCore/UserDefaults.h"

#include "QuillmereCore/DurableFile.h"
#include "QuillmereCore/Json.h"

#include <cstdlib>
#include <sys/stat.h>
#include <utility>

namespace quillmere {

std::optional<UserDefaultsValue> InMemoryUserDefaults::object(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) {
        return std::nullopt;
    }
    return it->second;
}

void InMemoryUserDefaults::set(const std::string& key, UserDefaultsValue value) {
    std::lock_guard lock(mutex_);
    values_[key] = std::move(value);
}

void InMemoryUserDefaults::remove(const std::string& key) {
    std::lock_guard lock(mutex_);
    values_.erase(key);
}

namespace {

// The case names are the stored format and must match those in decodeValue. The last branch takes
// whatever type is left, now Bytes, so a type added to the variant needs its own branch above it.
Json encodeValue(const UserDefaultsValue& value) {
    return std::visit(
        [](const auto& v) -> Json {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, bool>) {
                return json::encodeCase("bool", v);
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                return json::encodeCase("integer", v);
            } else if constexpr (std::is_same_v<T, double>) {
                return json::encodeCase("double", json::encodeDouble(v));
            } else if constexpr (std::is_same_v<T, std::string>) {
                return json::encodeCase("string", v);
            } else if constexpr (std::is_same_v<T, Date>) {
                return json::encodeCase("date", json::encodeDate(v));
            } else {
                return json::encodeCase("data", json::encodeData(v));
            }
        },
        value);
}

UserDefaultsValue decodeValue(const Json& value) {
    auto [name, body] = json::decodeCase(value);
    const Json& payload = json::casePayload(*body);
    if (name == "bool") {
        return json::decodeBool(payload);
    }
    if (name == "integer") {
        return json::decodeInt64(payload);
    }
    if (name == "double") {
        return json::decodeDouble(payload);
    }
    if (name == "string") {
        return json::decodeString(payload);
    }
    if (name == "date") {
        return json::decodeDate(payload);
    }
    if (name == "data") {
        return json::decodeData(payload);
    }
    throw JsonDecodingError("unknown preference type " + name);
}

} // namespace

FileUserDefaults::FileUserDefaults(std::filesystem::path file, Writing writing) : file_(std::move(file)) {
    if (writing == Writing::behind) {
        queue_ = std::make_unique<SerialQueue>("com.orvik.Quillmere.defaults");
    }
    // A crash before a write's rename leaves its temporary copy for good unless it is removed here; the
    // one process of the user (the data folder's lock) keeps the one object of this file.
    removeLeftoverTemporaries(file_);
    try {
        Json document = json::parse(readFile(file_));
        for (const auto& [key, value] : json::expectObject(document, "defaults").items()) {
            try {
                values_[key] = decodeValue(value);
            } catch (const JsonDecodingError&) {
                // One damaged value reads as absent; the others stay.
            }
        }
    } catch (const std::exception&) {
        // A failure outside a single value, such as a document that does not parse, leaves the
        // store empty, not half filled.
        values_.clear();
    }
}

std::filesystem::path FileUserDefaults::standardLocation() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    std::filesystem::path base;
    // An unset, empty or relative value is passed over in favour of .config under HOME.
    if (config != nullptr && config[0] == '/') {
        base = config;
    } else {
        const char* home = std::getenv("HOME");
        base = std::filesystem::path(home != nullptr ? home : "/") / ".config";
    }
    return base / "Quillmere" / "defaults.json";
}

std::optional<UserDefaultsValue> FileUserDefaults::object(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) {
        return std::nullopt;
    }
    return it->second;
}

void FileUserDefaults::set(const std::string& key, UserDefaultsValue value) {
    change(key, std::move(value));
}

void FileUserDefaults::remove(const std::string& key) {
    change(key, std::nullopt);
}

FileUserDefaults::~FileUserDefaults() {
    // Runs the writes still queued while the map and mutexes they use exist. An error from them
    // can no longer be reported, so call flush() first to learn of it.
    queue_.reset();
}

void FileUserDefaults::change(const std::string& key, std::optional<UserDefaultsValue> value) {
    {
        std::lock_guard lock(mutex_);
        if (value) {
            values_[key] = std::move(*value);
        } else {
            values_.erase(key);
        }
        // Raised under the same lock as the map changes, so a snapshot's number tells exactly
        // which changes it holds.
        ++generation_;
    }
    // mutex_ must be free by now, because writeNewest() locks it again. If the immediate write
    // throws, the new value still stays in memory.
    if (!queue_) {
        writeNewest();
        return;
    }
    queue_->async([this] {
        try {
            writeNewest();
        } catch (...) {
            // Nobody waits on this task, so the error is kept for flush() to throw.
            std::lock_guard lock(mutex_);
            writeError_ = std::current_exception();
        }
    });
}

// Always the newest contents, outside the value lock: of several changes racing to write, the last write
// holds them all, and an earlier one that comes late finds nothing left to write.
void FileUserDefaults::writeNewest() {
    std::lock_guard writeLock(writeMutex_);
    Json document = Json::object();
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        // With three changes made before the first queued write runs, that write saves generation
        // 3 and the other two return here.
        if (generation_ <= writtenGeneration_) {
            return;
        }
        generation = generation_;
        for (const auto& [name, stored] : values_) {
            document[name] = encodeValue(stored);
        }
    }
    std::error_code ignored;
    std::filesystem::create_directories(file_.parent_path(), ignored);
    ::chmod(file_.parent_path().c_str(), 0700);
    writeFileAtomically(file_, json::serialize(document));
    // Reached only when the write succeeded; after a failure the old number stays, so the next
    // change writes everything again. The captured number is used because generation_ may have
    // moved on during the write.
    writtenGeneration_ = generation;
    std::lock_guard lock(mutex_);
    writeError_ = nullptr;
}

void FileUserDefaults::flush() {
    if (!queue_) {
        return;
    }
    // The queue runs in order, so this empty task finishes after the writes queued before it.
    // Holding mutex_ here would deadlock with them.
    queue_->sync([] {});
    std::lock_guard lock(mutex_);
    // Taking the error out reports it once; another flush() with no new failure returns normally.
    if (const std::exception_ptr error = std::exchange(writeError_, nullptr)) {
        std::rethrow_exception(error);
    }
}

} // namespace quillmere
