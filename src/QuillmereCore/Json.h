#pragma once

#include "QuillmereCore/Bytes.h"
#include "QuillmereCore/Date.h"
#include "QuillmereCore/DiagnosticError.h"
#include "QuillmereCore/UUID.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace quillmere {

// nlohmann's default object keeps its keys sorted, which is the order every stored file uses.
using Json = nlohmann::json;

// A stored or received document that does not have the expected form.
class JsonDecodingError : public std::runtime_error, public DiagnosticError {
public:
    explicit JsonDecodingError(std::string detail)
        : std::runtime_error("The data couldn't be read because it isn't in the correct format."),
          detail_(std::move(detail)) {}
    const std::string& detail() const { return detail_; }
    std::string diagnosticText() const override { return "DecodingError " + detail_; }

private:
    std::string detail_;
};

// The coding rules shared by every stored and exchanged form:
// - optional fields are left out when absent; a missing key or null reads as absent;
// - an enumeration case with data is an object with one key, the case name; an unlabelled payload sits
//   under "_0", labelled ones under their labels; a case without data is an empty object;
// - bytes are padded Base64; identifiers upper-case hyphenated text; dates seconds since 2001-01-01;
// - decoding is strict about types; NaN and infinity are never written.
namespace json {

Json parse(std::string_view text);
// Compact text with sorted keys. Throws std::invalid_argument for a non-finite number anywhere.
std::string serialize(const Json& value);

const Json& expectObject(const Json& value, std::string_view context);
const Json& expectArray(const Json& value, std::string_view context);
// The member under `key`, or nullptr when it is missing or null.
const Json* member(const Json& object, std::string_view key);
// The member under `key`; missing or null fails.
const Json& required(const Json& object, std::string_view key);

std::string decodeString(const Json& value, std::string_view context = "");
bool decodeBool(const Json& value, std::string_view context = "");
double decodeDouble(const Json& value, std::string_view context = "");
std::int64_t decodeInt64(const Json& value, std::string_view context = "");
std::uint64_t decodeUInt64(const Json& value, std::string_view context = "");
Date decodeDate(const Json& value, std::string_view context = "");
UUID decodeUUID(const Json& value, std::string_view context = "");
Bytes decodeData(const Json& value, std::string_view context = "");

// An integer that must fit T; anything outside its range fails.
template <typename T>
T decodeInteger(const Json& value, std::string_view context = "") {
    if constexpr (std::is_signed_v<T>) {
        std::int64_t number = decodeInt64(value, context);
        if (number < std::numeric_limits<T>::min() || number > std::numeric_limits<T>::max()) {
            throw JsonDecodingError("number out of range for " + std::string(context));
        }
        return static_cast<T>(number);
    } else {
        std::uint64_t number = decodeUInt64(value, context);
        if (number > std::numeric_limits<T>::max()) {
            throw JsonDecodingError("number out of range for " + std::string(context));
        }
        return static_cast<T>(number);
    }
}

// Reads a required member with a decoder: field(object, "name", decodeString).
template <typename Decoder>
auto field(const Json& object, std::string_view key, Decoder decoder) {
    return decoder(required(object, key), key);
}

// Reads an optional member: absent or null gives nullopt.
template <typename Decoder>
auto optionalField(const Json& object, std::string_view key, Decoder decoder)
    -> std::optional<decltype(decoder(object, key))> {
    const Json* value = member(object, key);
    if (value == nullptr) {
        return std::nullopt;
    }
    return decoder(*value, key);
}

Json encodeDate(Date date);
Json encodeUUID(const UUID& id);
Json encodeData(const Bytes& bytes);
Json encodeDouble(double value);

// Enumeration cases with associated values.
Json encodeCase(std::string_view name);                  // {"name": {}}
Json encodeCase(std::string_view name, Json payload);    // {"name": {"_0": payload}}
Json encodeCaseFields(std::string_view name, Json fields); // {"name": {labelled fields}}
// The single key of a case object and its (object) value.
std::pair<std::string, const Json*> decodeCase(const Json& value, std::string_view context = "");
std::pair<std::string, const Json*> decodeCase(Json&& value, std::string_view context = "") = delete;
// The unlabelled payload of a decoded case.
const Json& casePayload(const Json& caseValue, std::string_view context = "");

} // namespace json
} // namespace quillmere
