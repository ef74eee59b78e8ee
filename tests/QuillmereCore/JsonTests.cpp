/*
 * Fixes the text the JSON helpers write and how strictly they read it back. Values that JSON
 * cannot express are refused with std::invalid_argument on the way out, while malformed text,
 * wrong types and out-of-range numbers become JsonDecodingError on the way in. Callers can thus
 * tell a bad value of their own from bad stored data.
 */
#include "QuillmereCore/Json.h"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

TEST(Json, SerializesCompactlyWithSortedKeys) {
    // The keys are given out of order, so the expected text shows that sorting comes from the
    // serializer and not from insertion order.
    Json value = {{"zeta", 1}, {"alpha", Json::array({true, nullptr})}, {"mid", "x/y"}};
    EXPECT_EQ(json::serialize(value), R"({"alpha":[true,null],"mid":"x/y","zeta":1})");
}

TEST(Json, RefusesToWriteNonFiniteNumbers) {
    // The NaN sits two objects deep and the infinity inside an array, so a check of the top-level
    // value alone would miss both.
    EXPECT_THROW(json::serialize(Json{{"a", {{"b", std::nan("")}}}}), std::invalid_argument);
    EXPECT_THROW(json::serialize(Json::array({std::numeric_limits<double>::infinity()})), std::invalid_argument);
    EXPECT_THROW(json::encodeDouble(std::numeric_limits<double>::infinity()), std::invalid_argument);
}

TEST(Json, DatesKeepTheirExactValueThroughText) {
    // The values include a repeating binary fraction, a tiny negative and a huge magnitude. Dates
    // are compared for exact equality, so writing too few digits would fail.
    for (double seconds : {0.0, 1.0 / 3.0, 787654321.123456789, -1e-9, 1e300}) {
        Date date{seconds};
        Json parsed = json::parse(json::serialize(Json{{"d", json::encodeDate(date)}}));
        EXPECT_EQ(json::decodeDate(parsed["d"]), date) << seconds;
    }
}

TEST(Json, OptionalMembersReadMissingAndNullAsAbsent) {
    Json object = json::parse(R"({"present":"x","null":null})");
    EXPECT_EQ(json::optionalField(object, "present", json::decodeString), "x");
    EXPECT_EQ(json::optionalField(object, "null", json::decodeString), std::nullopt);
    EXPECT_EQ(json::optionalField(object, "missing", json::decodeString), std::nullopt);
    // A required field treats null as an error when its decoder wants a string; only optionalField
    // turns null into nullopt.
    EXPECT_THROW(json::field(object, "null", json::decodeString), JsonDecodingError);
    EXPECT_THROW(json::field(object, "missing", json::decodeString), JsonDecodingError);
}

TEST(Json, DecodingIsStrictAboutTypes) {
    struct Case {
        const char* text;
        bool integerOK;
        bool stringOK;
    };
    // An integer is judged by value, not spelling: 3.0 passes and 3.5 fails. Nothing is converted
    // between types, so a quoted 3 is only a string and true is not 1.
    const Case cases[] = {
        {"3", true, false},    {"3.0", true, false}, {"3.5", false, false}, {"\"3\"", false, true},
        {"true", false, false}, {"[3]", false, false}, {"-7", true, false},
    };
    for (const auto& c : cases) {
        Json value = json::parse(c.text);
        if (c.integerOK) {
            EXPECT_NO_THROW(json::decodeInt64(value)) << c.text;
        } else {
            EXPECT_THROW(json::decodeInt64(value), JsonDecodingError) << c.text;
        }
        if (c.stringOK) {
            EXPECT_NO_THROW(json::decodeString(value)) << c.text;
        } else {
            EXPECT_THROW(json::decodeString(value), JsonDecodingError) << c.text;
        }
    }
}

TEST(Json, IntegersOutsideTheirTypeFail) {
    EXPECT_EQ(json::decodeInteger<std::uint16_t>(Json(65535)), 65535);
    // A plain cast would wrap 65536 to 0 and -1 to 65535, both of which look valid. The range has
    // to be checked before narrowing.
    EXPECT_THROW(json::decodeInteger<std::uint16_t>(Json(65536)), JsonDecodingError);
    EXPECT_THROW(json::decodeInteger<std::uint16_t>(Json(-1)), JsonDecodingError);
    // This is the largest unsigned 64-bit value, 2^64 - 1. It is too big for the signed decoder
    // but must reach the unsigned one without loss.
    EXPECT_THROW(json::decodeInt64(json::parse("18446744073709551615")), JsonDecodingError);
    EXPECT_EQ(json::decodeUInt64(json::parse("18446744073709551615")), 18446744073709551615ULL);
}

TEST(Json, EnumerationCasesHaveOneKey) {
    // A case without payload still gets an empty object as its body, a single unnamed payload goes
    // under "_0", and named fields form the body directly.
    EXPECT_EQ(json::serialize(json::encodeCase("paused")), R"({"paused":{}})");
    EXPECT_EQ(json::serialize(json::encodeCase("failed", "why")), R"({"failed":{"_0":"why"}})");
    EXPECT_EQ(json::serialize(json::encodeCaseFields("range", Json{{"from", 1}, {"to", 2}})),
              R"({"range":{"from":1,"to":2}})");

    Json stored = json::parse(R"({"failed":{"_0":"why"}})");
    auto [name, body] = json::decodeCase(stored);
    EXPECT_EQ(name, "failed");
    EXPECT_EQ(json::decodeString(json::casePayload(*body)), "why");

    // In turn: no key, two keys, a body that is not an object, an array, and a bare string.
    for (const char* bad : {R"({})", R"({"a":{},"b":{}})", R"({"a":1})", R"([])", R"("a")"}) {
        Json value = json::parse(bad);
        EXPECT_THROW(json::decodeCase(value), JsonDecodingError) << bad;
    }
}

TEST(Json, IdentifiersAndDataUseTheirTextForms) {
    auto id = UUID::parse("0f8e1a2b-3c4d-4e5f-8a9b-0c1d2e3f4a5b");
    ASSERT_TRUE(id);
    // Parsing accepts lower case, but the written form is upper case, so the text can differ from
    // the input while the identifier is equal.
    EXPECT_EQ(json::encodeUUID(*id), "0F8E1A2B-3C4D-4E5F-8A9B-0C1D2E3F4A5B");
    EXPECT_EQ(json::decodeUUID(Json("0F8E1A2B-3C4D-4E5F-8A9B-0C1D2E3F4A5B")), *id);
    EXPECT_THROW(json::decodeUUID(Json("not-a-uuid")), JsonDecodingError);
    EXPECT_EQ(json::encodeData(Bytes{1, 2, 3, 4}), "AQIDBA==");
    EXPECT_EQ(json::decodeData(Json("AQIDBA==")), (Bytes{1, 2, 3, 4}));
    // Four bytes encode to eight characters including two padding signs. The same text without its
    // padding is refused, not repaired.
    EXPECT_THROW(json::decodeData(Json("AQIDBA")), JsonDecodingError);
}

TEST(Json, MalformedTextFailsAsDecodingError) {
    EXPECT_THROW(json::parse("{\"a\":"), JsonDecodingError);
    EXPECT_THROW(json::parse(""), JsonDecodingError);
}

} // namespace
} // namespace quillmere
