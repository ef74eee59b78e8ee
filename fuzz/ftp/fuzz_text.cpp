// The small text pieces the parsers stand on, each against an independent reference: fact timestamps
// against the C library's UTC calendar and decimal numbers against strtoull.
#include "FuzzSupport.h"
#include "QuillmereFTPS/FTPFactLineParser.h"
#include "QuillmereFTPS/FTPParserText.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <string>

using namespace quillmere;

namespace {

// Decides from the text alone whether a timestamp is well formed and real, then requires the
// parser to agree. A refusal by RemoteError leaves `parsed` empty, which the checks below read as
// "not accepted".
void checkTimestamp(std::string_view value) {
    std::optional<Date> parsed;
    try {
        parsed = parseFactTimestamp(value);
    } catch (const RemoteError& error) {
        fuzz::checkParserError(error);
    }
    const std::string_view digits = value.substr(0, value.find('.'));
    // Fourteen digits, alone or followed by a dot and at least one more digit: "20240102120000"
    // and "20240102120000.5" pass, "20240102120000." has only 15 characters and fails. The size
    // test also keeps substr(15) in range.
    const bool wellFormed =
        digits.size() == 14 && digits.find_first_not_of("0123456789") == std::string::npos &&
        (digits.size() == value.size() ||
         (value.size() > 15 && value.substr(15).find_first_not_of("0123456789") == std::string_view::npos));
    if (!wellFormed) {
        fuzz::check(!parsed, "malformed timestamp accepted");
        return;
    }
    // stoi cannot throw here: the text is known to be all digits, and no field is longer than
    // four.
    const auto field = [&](std::size_t offset, std::size_t length) {
        return std::stoi(std::string(digits.substr(offset, length)));
    };
    std::tm fields{};
    fields.tm_year = field(0, 4) - 1900;
    fields.tm_mon = field(4, 2) - 1;
    fields.tm_mday = field(6, 2);
    fields.tm_hour = field(8, 2);
    fields.tm_min = field(10, 2);
    fields.tm_sec = field(12, 2);
    // timegm normalises its argument in place, so the fields are copied first. For 30 February
    // 2023 it turns month 1, day 30 into month 2, day 2, and the comparison finds the date unreal.
    // Second 60 rolls over and is refused likewise.
    const std::tm asWritten = fields;
    const std::time_t seconds = timegm(&fields);
    // timegm rolls impossible values over; a real date and time survives unchanged.
    const bool real = field(0, 4) >= 1 && fields.tm_year == asWritten.tm_year &&
                      fields.tm_mon == asWritten.tm_mon && fields.tm_mday == asWritten.tm_mday &&
                      fields.tm_hour == asWritten.tm_hour && fields.tm_min == asWritten.tm_min &&
                      fields.tm_sec == asWritten.tm_sec;
    fuzz::check(parsed.has_value() == real, "timestamp validity differs from the calendar");
    if (parsed) {
        const double whole =
            Date::fromUnixSeconds(static_cast<double>(seconds)).timeIntervalSinceReferenceDate;
        const double fraction = parsed->timeIntervalSinceReferenceDate - whole;
        // The upper bound is inclusive because a long run of nines after the dot can round to a
        // whole second in a double.
        fuzz::check(fraction >= 0 && fraction <= 1, "timestamp fraction outside a second");
    }
}

void checkDecimal(std::string_view text) {
    const auto value = ftptext::decimalUInt64(text);
    // Only one leading plus is taken off, so "+" leaves nothing and "++1" leaves a sign; both must
    // be refused.
    const std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
    const bool onlyDigits =
        !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
    if (!onlyDigits) {
        fuzz::check(!value, "non-decimal text read as a number");
        return;
    }
    // strtoull needs a terminating NUL, which a view into the fuzzer's buffer does not have.
    const std::string copy(digits);
    // strtoull sets errno on overflow but never clears it, so an old ERANGE would spoil the check.
    // 18446744073709551615 still fits; one more must be refused.
    errno = 0;
    const unsigned long long reference = std::strtoull(copy.c_str(), nullptr, 10);
    fuzz::check(value.has_value() == (errno != ERANGE), "decimal range differs from strtoull");
    fuzz::check(!value || *value == reference, "decimal value differs from strtoull");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    checkTimestamp(text);
    checkDecimal(text);
    return 0;
}
