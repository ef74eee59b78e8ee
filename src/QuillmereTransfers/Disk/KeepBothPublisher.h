#pragma once

#include "QuillmereTransfers/Disk/DestinationPublicationError.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillmere {

// The names under which an item goes into a user's folder without replacing anything there: its own name or
// the first free numbered variant ("report (2).pdf"); and the one check every name the program creates
// passes. The moves themselves are the staging folder's (DownloadWorkArea). Stateless.
class KeepBothPublisher {
public:
    KeepBothPublisher() = delete;

    // Bytes of UTF-8 a file name may have. Below the usual 255 so that a numbered variant or a
    // ".partial" ending still fits after shortening.
    static constexpr std::size_t maximumFileNameBytes = 248;
    // Numbered variants tried before a publication gives up with suffixExhausted.
    static constexpr std::uint64_t maximumVariant = 10'000;

    // Throws DestinationPublicationError invalidFileName (empty, ".", "..", "/", NUL or not UTF-8, tested
    // first) or fileNameTooLong.
    static void validateFileName(std::string_view name);

    // The longest prefix of whole user-perceived characters within `budget` bytes; "" for a budget <= 0.
    static std::string truncatedName(std::string_view text, long budget);

    // The name itself for n < 2; otherwise the name with " (n)" before its extension, shortened (stem
    // first, whole characters only) so that the result has at most maximumFileNameBytes bytes.
    static std::string candidateName(std::string_view name, std::uint64_t n);
};

} // namespace quillmere
