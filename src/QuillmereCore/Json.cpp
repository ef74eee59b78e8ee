/*
 * Turns JSON text into values and back, and converts single values with checks on type and range.
 * Decoding starts at parse; the expect and decode functions then test the type before reading and
 * report a mismatch through fail as a JsonDecodingError. Encoding goes the other way, with
 * serialize as the last step, and reports unwritable numbers as std::invalid_argument.
 * Enumerations travel as an object with a single key, the case name, whose value is an object of
 * fields.
 */
#include "QuillmereCore/Json.h"

#include "QuillmereCore/Crypto.h"

namespace quillmere::json {

namespace {

// `context` names the key or place: "missing key" with "id" reads "missing key at id". An empty
// context is left out.
[[noreturn]] void fail(std::string_view what, std::string_view context) {
    std::string detail(what);
    if (!context.empty()) {
        detail += " at ";
        detail += context;
    }
    throw JsonDecodingError(std::move(detail));
}

// Walks nested objects and arrays, since the library would otherwise write an infinite or NaN
// number as null, at whatever depth it sits.
void checkFinite(const Json& value) {
    switch (value.type()) {
    case Json::value_t::number_float:
        if (!std::isfinite(value.get<double>())) {
            throw std::invalid_argument("a non-finite number cannot be written as JSON");
        }
        break;
    case Json::value_t::object:
    case Json::value_t::array:
        for (const auto& element : value) {
            checkFinite(element);
        }
        break;
    default:
        break;
    }
}

} // namespace

Json parse(std::string_view text) {
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::parse_error& error) {
        // Carries the byte position alone, not the library's message, which can quote the input.
        throw JsonDecodingError("invalid JSON at byte " + std::to_string(error.byte));
    }
}

std::string serialize(const Json& value) {
    checkFinite(value);
    // Indent -1 gives compact output without line breaks; strict makes invalid UTF-8 throw instead
    // of being replaced or dropped.
    return value.dump(-1, ' ', false, Json::error_handler_t::strict);
}

const Json& expectObject(const Json& value, std::string_view context) {
    if (!value.is_object()) {
        fail("expected an object", context);
    }
    return value;
}

const Json& expectArray(const Json& value, std::string_view context) {
    if (!value.is_array()) {
        fail("expected an array", context);
    }
    return value;
}

// Null both when the key is absent and when it holds JSON null, so callers cannot tell the two
// apart. The pointer aims into `object` and is good only while that lives unchanged.
const Json* member(const Json& object, std::string_view key) {
    expectObject(object, key);
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        return nullptr;
    }
    return &*it;
}

const Json& required(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    if (value == nullptr) {
        fail("missing key", key);
    }
    return *value;
}

std::string decodeString(const Json& value, std::string_view context) {
    if (!value.is_string()) {
        fail("expected a string", context);
    }
    return value.get<std::string>();
}

bool decodeBool(const Json& value, std::string_view context) {
    if (!value.is_boolean()) {
        fail("expected a boolean", context);
    }
    return value.get<bool>();
}

double decodeDouble(const Json& value, std::string_view context) {
    if (!value.is_number()) {
        fail("expected a number", context);
    }
    return value.get<double>();
}

std::int64_t decodeInt64(const Json& value, std::string_view context) {
    // Tested first because is_number_integer is true for unsigned values too, and one above 2^63 -
    // 1 would turn negative in the conversion.
    if (value.is_number_unsigned()) {
        auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            fail("number out of range", context);
        }
        return static_cast<std::int64_t>(number);
    }
    if (value.is_number_integer()) {
        return value.get<std::int64_t>();
    }
    if (value.is_number_float()) {
        // A float is accepted only when it is exactly an integer in range, as 3.0.
        double number = value.get<double>();
        // The upper bound is 2^63 itself, excluded, because the largest int64 has no exact double.
        // 3.5 fails the trunc test.
        if (std::trunc(number) == number && number >= -9223372036854775808.0 && number < 9223372036854775808.0) {
            return static_cast<std::int64_t>(number);
        }
    }
    fail("expected an integer", context);
}

// Values above the int64 range are accepted only when held as unsigned integers. The rest goes
// through decodeInt64, so 3.0 gives 3 and -1 is refused.
std::uint64_t decodeUInt64(const Json& value, std::string_view context) {
    if (value.is_number_unsigned()) {
        return value.get<std::uint64_t>();
    }
    std::int64_t number = decodeInt64(value, context);
    if (number < 0) {
        fail("number out of range", context);
    }
    return static_cast<std::uint64_t>(number);
}

// The number counts from 2001, as encodeDate writes it, not from 1970.
Date decodeDate(const Json& value, std::string_view context) {
    return Date{decodeDouble(value, context)};
}

UUID decodeUUID(const Json& value, std::string_view context) {
    auto id = UUID::parse(decodeString(value, context));
    if (!id) {
        fail("invalid UUID", context);
    }
    return *id;
}

Bytes decodeData(const Json& value, std::string_view context) {
    auto bytes = base64Decode(decodeString(value, context));
    if (!bytes) {
        fail("invalid Base64", context);
    }
    return std::move(*bytes);
}

Json encodeDate(Date date) {
    return encodeDouble(date.timeIntervalSinceReferenceDate);
}

Json encodeUUID(const UUID& id) {
    return id.uuidString();
}

Json encodeData(const Bytes& bytes) {
    return base64Encode(bytes);
}

Json encodeDouble(double value) {
    // Checked here as well as in serialize, so the error arises where the value is encoded.
    if (!std::isfinite(value)) {
        throw std::invalid_argument("a non-finite number cannot be written as JSON");
    }
    return value;
}

// A case without payload: "idle" becomes {"idle":{}}, the empty object keeping the shape that
// decodeCase demands.
Json encodeCase(std::string_view name) {
    Json object = Json::object();
    object[std::string(name)] = Json::object();
    return object;
}

// A single payload goes under "_0", where casePayload looks for it: "failed" with 5 gives
// {"failed":{"_0":5}}.
Json encodeCase(std::string_view name, Json payload) {
    Json fields = Json::object();
    fields["_0"] = std::move(payload);
    return encodeCaseFields(name, std::move(fields));
}

Json encodeCaseFields(std::string_view name, Json fields) {
    Json object = Json::object();
    object[std::string(name)] = std::move(fields);
    return object;
}

// The returned pointer refers into `value`, which must outlive it. Whether the name is a known
// case is left to the caller.
std::pair<std::string, const Json*> decodeCase(const Json& value, std::string_view context) {
    expectObject(value, context);
    if (value.size() != 1) {
        fail("expected exactly one enumeration case", context);
    }
    auto it = value.begin();
    if (!it->is_object()) {
        fail("expected an object for the enumeration case", context);
    }
    return {it.key(), &*it};
}

// Takes the object that decodeCase points to; a payload that is absent or null throws.
const Json& casePayload(const Json& caseValue, std::string_view context) {
    return required(caseValue, "_0");
}

} // namespace quillmere::json
