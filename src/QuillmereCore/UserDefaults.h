#pragma once

#include "QuillmereCore/Bytes.h"
#include "QuillmereCore/Date.h"

#include <cstdint>
#include <filesystem>
#include <map>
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
    std::optional<std::int64_t> integerValue(const std::string& key) const { return typed<std::int64_t>(key); }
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

// Preferences kept in one JSON file, each value tagged with its type, rewritten atomically on every change.
// A missing or unreadable file starts empty.
class FileUserDefaults final : public UserDefaults {
public:
    explicit FileUserDefaults(std::filesystem::path file);

    // $XDG_CONFIG_HOME/Quillmere/defaults.json (~/.config when unset).
    static std::filesystem::path standardLocation();

    std::optional<UserDefaultsValue> object(const std::string& key) const override;
    void set(const std::string& key, UserDefaultsValue value) override;
    void remove(const std::string& key) override;

private:
    void change(const std::string& key, std::optional<UserDefaultsValue> value);

    std::filesystem::path file_;
    mutable std::mutex mutex_;
    std::map<std::string, UserDefaultsValue> values_;
    std::uint64_t generation_ = 0;
    std::mutex writeMutex_;
    std::uint64_t writtenGeneration_ = 0;
};

} // namespace quillmere
