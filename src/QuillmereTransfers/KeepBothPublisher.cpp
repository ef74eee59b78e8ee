/*
 * Publishes an item into a folder by trying one candidate name after another until an exclusive
 * rename succeeds. The rename itself tests whether a name is free, so no gap opens between a check
 * and the move. A taken name leads to the next candidate, and any other error ends the
 * publication. Where the file system refuses exclusive renames, a hard link or a placeholder
 * folder claims the name instead.
 */
#include "QuillmereTransfers/KeepBothPublisher.h"

#include "QuillmereCore/CancellationError.h"
#include "QuillmereCore/Unicode.h"
#include "QuillmereTransfers/LocalFolder.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <limits>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace quillmere {

namespace {

// The split of a single name into stem and extension: the extension follows the last ".", unless that
// dot starts the name (".hidden"), ends it ("name."), or the name starts with ".." ("..x").
std::pair<std::string_view, std::optional<std::string_view>> splitExtension(std::string_view name) {
    // The results are views into the name. "a.tar.gz" splits into "a.tar" and "gz", so a number
    // lands before the last extension only.
    if (name.empty() || name.back() == '.' || name.starts_with("..")) {
        return {name, std::nullopt};
    }
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) {
        return {name, std::nullopt};
    }
    return {name.substr(0, dot), name.substr(dot + 1)};
}

// Both codes mean an occupied name: EEXIST from a rename, link or mkdir, ENOTEMPTY from a rename
// onto a filled folder.
bool isTaken(int errorNumber) {
    return errorNumber == EEXIST || errorNumber == ENOTEMPTY;
}

} // namespace

void KeepBothPublisher::validateFileName(std::string_view name) {
    using Case = DestinationPublicationError::Case;
    if (name.empty() || name == "." || name == "..") {
        throw DestinationPublicationError(Case::invalidFileName);
    }
    // appendingPathComponent leaves "/" unescaped, so a name holding one would land in a
    // subfolder.
    if (name.find('/') != std::string_view::npos) {
        throw DestinationPublicationError(Case::invalidFileName);
    }
    if (name.find('\0') != std::string_view::npos) {
        throw DestinationPublicationError(Case::invalidFileName);
    }
    // Every stored name is text: a server's bytes in another encoding could not be written to a manifest.
    if (!unicode::isValidUTF8(name)) {
        throw DestinationPublicationError(Case::invalidFileName);
    }
    // Counts bytes, not characters: 248 pass, 249 do not.
    if (name.size() > maximumFileNameBytes) {
        throw DestinationPublicationError(Case::fileNameTooLong);
    }
}

std::string KeepBothPublisher::truncatedName(std::string_view text, long budget) {
    return unicode::truncatedToUTF8Length(text, budget);
}

std::string KeepBothPublisher::candidateName(std::string_view name, std::uint64_t n) {
    if (n < 2) {
        return std::string(name);
    }
    const std::string suffix = " (" + std::to_string(n) + ")";
    // Signed, because truncatedName accepts budgets of zero or less and an unsigned subtraction
    // would wrap.
    const long budget = static_cast<long>(maximumFileNameBytes) - static_cast<long>(suffix.size());
    const auto [stem, extension] = splitExtension(name);
    if (!extension) {
        return truncatedName(name, budget) + suffix;
    }
    // The extension is cut only if it cannot fit by itself; the stem gets what remains, possibly
    // nothing. With n = 2, a 244-byte ASCII stem and ".pdf", the budget is 244, the stem keeps 240
    // and the result is 240 + 4 + 4 = 248 bytes.
    const std::string extensionPart = "." + truncatedName(*extension, budget - 1);
    const std::string stemPart = truncatedName(stem, budget - static_cast<long>(extensionPart.size()));
    return stemPart + suffix + extensionPart;
}

URL KeepBothPublisher::publish(const URL& source, const URL& folder, std::string_view name,
                               const BeforeAttempt& beforeAttempt, std::stop_token stop) {
    validateFileName(name);
    if (!source.isFileURL() || !folder.isFileURL()) {
        throw DestinationPublicationError(DestinationPublicationError::Case::invalidLocation);
    }
    const std::string sourcePath = source.standardized().path();
    for (std::uint64_t n = 1;; ++n) {
        throwIfCancelled(stop);
        const URL target = folder.appendingPathComponent(candidateName(name, n));
        // An item already at the candidate would find its own name taken and move on to a numbered
        // one. path() drops trailing slashes, so a folder URL compares equal with or without its
        // "/".
        if (target.standardized().path() == sourcePath) {
            throw DestinationPublicationError(DestinationPublicationError::Case::invalidLocation);
        }
        // Runs once per candidate, so an action that records the target must let a later call
        // supersede an earlier one.
        if (beforeAttempt) {
            beforeAttempt(target);
        }
        const int result = exclusiveRename(source, target);
        if (result == 0) {
            return target;
        }
        if (!isTaken(result)) {
            throw DestinationPublicationError::posix(result);
        }
        // Tested after the attempt, so variant 10,000 is itself tried.
        if (n >= maximumVariant) {
            throw DestinationPublicationError(DestinationPublicationError::Case::suffixExhausted);
        }
    }
}

int KeepBothPublisher::exclusiveRename(const URL& source, const URL& target) {
    const std::optional<std::string> sourcePath = source.fileSystemPath();
    const std::optional<std::string> targetPath = target.fileSystemPath();
    if (!sourcePath || !targetPath) {
        // EINVAL does not count as taken, so publish stops instead of trying further names.
        return EINVAL;
    }
    return exclusiveRename(*sourcePath, *targetPath);
}

int KeepBothPublisher::exclusiveRename(const std::string& sourcePath, const std::string& targetPath) {
    if (::renameat2(AT_FDCWD, sourcePath.c_str(), AT_FDCWD, targetPath.c_str(), RENAME_NOREPLACE) == 0) {
        return 0;
    }
    const int error = errno;
    // Only a refusal by the file system reaches the fallback; a taken name returns at once.
    if (!LocalFolder::refusesExclusiveRename(error)) {
        return error;
    }
    return exclusiveRenameByLinkOrPlaceholder(sourcePath, targetPath);
}

int KeepBothPublisher::exclusiveRenameByLinkOrPlaceholder(const std::string& sourcePath,
                                                          const std::string& targetPath) {
    struct stat status {};
    // lstat does not follow a link, so a symbolic link to a folder takes the hard-link branch and
    // is moved as a link.
    if (::lstat(sourcePath.c_str(), &status) != 0) {
        return errno;
    }
    if (S_ISDIR(status.st_mode)) {
        // The placeholder claims the name; a rename may replace only an empty folder, so if anyone
        // filled it meanwhile the rename fails with ENOTEMPTY and the name counts as taken.
        if (::mkdir(targetPath.c_str(), 0700) != 0) {
            return errno;
        }
        if (::rename(sourcePath.c_str(), targetPath.c_str()) == 0) {
            return 0;
        }
        // Saved before rmdir can overwrite errno. rmdir removes only an empty folder, so contents
        // that someone else put there stay.
        const int error = errno;
        ::rmdir(targetPath.c_str());
        return error;
    }
    if (::link(sourcePath.c_str(), targetPath.c_str()) != 0) {
        return errno;
    }
    // Until this succeeds the file has both names. On failure the new name is removed again, which
    // leaves the source as it was.
    if (::unlink(sourcePath.c_str()) != 0) {
        const int error = errno;
        ::unlink(targetPath.c_str());
        return error;
    }
    return 0;
}

} // namespace quillmere
