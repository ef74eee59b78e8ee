#pragma once

#include "QuillmereTransfers/DestinationPublicationError.h"
#include "QuillmereTransfers/URL.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

namespace quillmere {

// Moving items into a user's folder without ever replacing anything there: the item takes its own name or
// the first free numbered variant ("report (2).pdf"), and every name the program creates passes one check.
// Stateless; every call does its file-system work on the caller's thread.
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

    // Called with each target before the rename to it is tried; an error it throws ends the publication
    // with nothing moved. Callers use it to record the target durably first.
    using BeforeAttempt = std::function<void(const URL& target)>;

    // Moves `source` into `folder` under `name` or its first free numbered variant and returns the URL it
    // now has. Throws DestinationPublicationError, the action's error, or CancellationError when `stop` is
    // requested between candidates. A failed publication leaves the source where it was.
    static URL publish(const URL& source, const URL& folder, std::string_view name,
                       const BeforeAttempt& beforeAttempt = {}, std::stop_token stop = {});

    // Renames `source` to `target` only if nothing exists at `target`, keeping the item's device and inode.
    // Returns 0 on success, else the error number (EEXIST or ENOTEMPTY when the name is taken; EINVAL when
    // either URL is not a usable local path).
    static int exclusiveRename(const URL& source, const URL& target);
    static int exclusiveRename(const std::string& sourcePath, const std::string& targetPath);

    // The same exclusive move for file systems that refuse an exclusive rename: a file is hard-linked to
    // the target (which fails if the name exists) and then unlinked from the source; a folder reserves the
    // target with mkdir and is then renamed over that empty placeholder. Both keep the inode.
    static int exclusiveRenameByLinkOrPlaceholder(const std::string& sourcePath,
                                                  const std::string& targetPath);
};

} // namespace quillmere
