/*
 * Turns a download error's case into its texts: a message for the user, composed when the error is
 * constructed, and a short diagnostic name put together on request. Each text comes from its own
 * switch over the same enumeration, so a new case needs an entry in both, besides the list and the
 * factory in the header.
 */
#include "QuillmereTransfers/Job/DownloadError.h"

namespace quillmere {

namespace {

std::string messageFor(DownloadError::Case errorCase) {
    using Case = DownloadError::Case;
    switch (errorCase) {
    case Case::sourceChanged:
        return "The remote source changed. Use Restart to download the new version safely.";
    case Case::stagingChanged:
        return "The partial download was moved or changed. Restore it, or use Restart.";
    case Case::invalidDestination:
        return "The destination is unavailable. Reconnect the disk or choose the folder again.";
    case Case::incompleteFile:
        return "The server returned an incomplete file. Quillmere will retry.";
    case Case::folderTooDeep:
        // The number comes from DownloadLimits, so the text follows a change of the limit: at 32
        // it reads "more than 32 levels deep". std::to_string adds no grouping, so the entry limit
        // below reads "50000".
        return "This folder is nested more than " + std::to_string(DownloadLimits::maximumDepth) +
               " levels deep, which Quillmere will not download in one job. Download a folder further in "
               "instead. A server that reports a folder containing itself looks exactly like this.";
    case Case::tooManyEntries:
        return "This folder holds more than " + std::to_string(DownloadLimits::maximumEntries) +
               " items, which is more than Quillmere will download in one job. Download its subfolders "
               "separately.";
    case Case::pathTooLong:
        return "An item in this folder needs a longer path than Linux allows (" +
               std::to_string(DownloadLimits::maximumPathBytes) +
               " bytes) once it sits inside the download folder. Choose a download folder nearer the top of "
               "the disk, or download a folder further in instead.";
    case Case::insufficientSpace:
        return "There is not enough free space in the download folder for the rest of this file. Free some "
               "space, then resume the download. Nothing downloaded so far has been lost.";
    case Case::writeRefused:
        return "The disk of the download folder refused to write to the partial download. Choose Locate "
               "Folder\u2026 to go on with it there once the disk accepts it, or to download it to a folder "
               "on another disk.";
    }
    // Reached only by a value outside the enumeration, since each enumerator returns above.
    // Without a default label, a compiler can warn when a new case has no text.
    return {};
}

} // namespace

// Composing the text here lets what() hand out a pointer without allocating; that pointer lasts no
// longer than the error object.
DownloadError::DownloadError(Case errorCase) : case_(errorCase), message_(messageFor(errorCase)) {}

std::string_view DownloadError::caseName(Case errorCase) {
    switch (errorCase) {
    case Case::sourceChanged:
        return "sourceChanged";
    case Case::stagingChanged:
        return "stagingChanged";
    case Case::invalidDestination:
        return "invalidDestination";
    case Case::incompleteFile:
        return "incompleteFile";
    case Case::folderTooDeep:
        return "folderTooDeep";
    case Case::tooManyEntries:
        return "tooManyEntries";
    case Case::pathTooLong:
        return "pathTooLong";
    case Case::insufficientSpace:
        return "insufficientSpace";
    case Case::writeRefused:
        return "writeRefused";
    }
    return "unknown";
}

std::string DownloadError::diagnosticText() const {
    // The name becomes a std::string because a literal and a view cannot be joined with +. A full
    // disk gives "DownloadError.insufficientSpace".
    return "DownloadError." + std::string(caseName(case_));
}

} // namespace quillmere
