#pragma once

#include "QuillmereCore/Bytes.h"
#include "QuillmereCore/Date.h"
#include "QuillmereCore/SerialQueue.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace quillmere {

using UserDefaultsValue = std::variant<bool, std::int64_t, double, std::string, Date, Bytes>;

// The user's preferences: typed values under text keys. Each typed read gives nullopt both when the key is
// absent and when it holds a value of another type, so callers fall back to their default either way.
class UserDefaults {
public:
    virtual ~UserDefaults() = default;

    virtual std::optional<UserDefaultsValue> object(const std::string& key) const = 0;
    virtual void set(const std::string& key, UserDefaultsValue value) = 0;
    virtual void remove(const std::string& key) = 0;

    std::optional<bool> boolValue(const std::string& key) const { return typed<bool>(key); }
    std::optional<std::int64_t> integerValue(const std::string& key) const {
        return typed<std::int64_t>(key);
    }
    std::optional<double> doubleValue(const std::string& key) const { return typed<double>(key); }
    std::optional<std::string> stringValue(const std::string& key) const { return typed<std::string>(key); }
    std::optional<Date> dateValue(const std::string& key) const { return typed<Date>(key); }
    std::optional<Bytes> dataValue(const std::string& key) const { return typed<Bytes>(key); }

private:
    template <typename T>
    std::optional<T> typed(const std::string& key) const {
        auto value = object(key);
        if (!value || !std::holds_alternative<T>(*value)) {
            return std::nullopt;
        }
        return std::get<T>(*value);
    }
};

class InMemoryUserDefaults final : public UserDefaults {
public:
    std::optional<UserDefaultsValue> object(const std::string& key) const override;
    void set(const std::string& key, UserDefaultsValue value) override;
    void remove(const std::string& key) override;

private:
    mutable std::mutex mutex_;
    std::map<std::string, UserDefaultsValue> values_;
};

// Preferences kept in one JSON file, each value tagged with its type, rewritten atomically after every
// change. A missing or unreadable file starts empty.
//
// Writing immediate: set() and remove() write the file on the caller's thread and throw when that fails.
// Writing behind: the value is in memory at once and the file is written in order on the object's own queue,
// so a UI thread never waits for the disk; flush() waits for the writes (the quit path), and the destructor
// writes what is pending. A failed write is retried by the next change.
class FileUserDefaults final : public UserDefaults {
public:
    enum class Writing { immediate, behind };

    explicit FileUserDefaults(std::filesystem::path file, Writing writing = Writing::immediate);
    ~FileUserDefaults() override;
    FileUserDefaults(const FileUserDefaults&) = delete;
    FileUserDefaults& operator=(const FileUserDefaults&) = delete;

    // $XDG_CONFIG_HOME/Quillmere/defaults.json (~/.config when unset).
    static std::filesystem::path standardLocation();

    std::optional<UserDefaultsValue> object(const std::string& key) const override;
    void set(const std::string& key, UserDefaultsValue value) override;
    void remove(const std::string& key) override;

    // Returns once every change made before the call is in the file; throws the error of the last write when
    // it failed (writing behind; immediate writes throw from set() and remove() themselves).
    void flush();

private:
    void change(const std::string& key, std::optional<UserDefaultsValue> value);
    // Writes the newest values unless a write already covered them.
    void writeNewest();

    std::filesystem::path file_;
    mutable std::mutex mutex_;
    std::map<std::string, UserDefaultsValue> values_;
    std::uint64_t generation_ = 0;
    std::exception_ptr writeError_; // guarded by mutex_
    std::mutex writeMutex_;
    std::uint64_t writtenGeneration_ = 0; // guarded by writeMutex_
    // Last, so that it is destroyed (running what is queued) while everything it writes still exists.
    std::unique_ptr<SerialQueue> queue_;
};

} // namespace quillmere
