/*
 * Builds the errors for items that cannot be named in or moved into a download folder, each with a
 * text for the user and a separate one for diagnostics. The constructors fix the case and error
 * number and have messageFor() compose the user text at once, so reading it later cannot fail.
 * nameRefused() and forItem() then replace that text, leaving case and number alone.
 * diagnosticText() is built from those two only, so no item name or server path enters it.
 */
#include "QuillmereTransfers/Disk/DestinationPublicationError.h"

#include "QuillmereCore/Unicode.h"

#include <system_error>

namespace quillmere {

namespace {

std::string messageFor(DestinationPublicationError::Case errorCase, std::int32_t errorNumber,
                       const std::string& name = {}) {
    using Case = DestinationPublicationError::Case;
    // The switch names each case and has no default, so a compiler that warns about unhandled
    // enumerators can point out a new case that lacks a text.
    switch (errorCase) {
    case Case::posix:
        // std::generic_category() gives the C library's text without strerror's shared buffer.
        return "The finished download could not be moved into its folder: " +
               std::generic_category().message(errorNumber) +
               ". The partial download has been kept, so nothing is lost.";
    case Case::invalidFileName:
        return "This item's name cannot be used as a file name on this computer. Rename it on the server, "
               "then download it again.";
    case Case::fileNameTooLong:
        return "This item's name is too long to use as a file name on this computer: names are limited to "
               "255 "
               "bytes, which is far fewer than 255 letters in Chinese, Japanese, Korean, or emoji. Shorten "
               "it "
               "on the server, then download it again.";
    case Case::invalidLocation:
        return "The download folder can no longer be used. Choose the folder again.";
    case Case::nameRefused:
        return "The disk of the download folder does not accept the name \u201C" + name +
               "\u201D, so Quillmere cannot save the item there. Choose Locate Folder\u2026 to download it "
               "to a "
               "folder on another disk, or rename it on the server, then download it again.";
    case Case::suffixExhausted:
        return "Quillmere could not find an unused name in the download folder: the name and every numbered "
               "variant of it are already taken. Move or rename some of them, then try again. The partial "
               "download has been kept.";
    }
    // Reached only with a value outside the enumerators.
    return {};
}

// These names go into the diagnostic text; a new case needs its name here as well as its message
// above.
const char* caseName(DestinationPublicationError::Case errorCase) {
    using Case = DestinationPublicationError::Case;
    switch (errorCase) {
    case Case::posix:
        return "posix";
    case Case::invalidFileName:
        return "invalidFileName";
    case Case::fileNameTooLong:
        return "fileNameTooLong";
    case Case::invalidLocation:
        return "invalidLocation";
    case Case::suffixExhausted:
        return "suffixExhausted";
    case Case::nameRefused:
        return "nameRefused";
    }
    return "unknown";
}

} // namespace

// The number is 0 for cases without one, so two such errors are equal when their cases are, as
// operator== compares both.
DestinationPublicationError::DestinationPublicationError(Case errorCase)
    : DestinationPublicationError(errorCase, 0) {}

DestinationPublicationError::DestinationPublicationError(Case errorCase, std::int32_t errorNumber)
    : case_(errorCase), errorNumber_(errorNumber), message_(messageFor(errorCase, errorNumber)) {}

DestinationPublicationError DestinationPublicationError::posix(std::int32_t errorNumber) {
    return DestinationPublicationError(Case::posix, errorNumber);
}

DestinationPublicationError DestinationPublicationError::nameRefused(const std::string& name,
                                                                     std::int32_t errorNumber) {
    // The constructor has no name to pass on, so its message is composed with an empty one and
    // replaced on the next line.
    DestinationPublicationError refused(Case::nameRefused, errorNumber);
    refused.message_ = messageFor(Case::nameRefused, errorNumber, name);
    return refused;
}

DestinationPublicationError DestinationPublicationError::forItem(const std::string& remotePath,
                                                                 const std::string& remoteFolder) const {
    // Works on a copy: the error it is called on keeps its own message.
    DestinationPublicationError named = *this;
    named.message_ = messageFor(case_, errorNumber_) +
                     (unicode::isValidUTF8(remotePath)
                          ? " The item is \u201C" + remotePath + "\u201D on the server."
                          : " The item is in the folder \u201C" + remoteFolder + "\u201D on the server.");
    return named;
}

std::string DestinationPublicationError::diagnosticText() const {
    std::string text = std::string("DestinationPublicationError.") + caseName(case_);
    // The number is added only where it carries meaning: posix with 28 gives
    // "DestinationPublicationError.posix(28)", while invalidLocation gives its name alone.
    if (case_ == Case::posix || case_ == Case::nameRefused) {
        text += "(" + std::to_string(errorNumber_) + ")";
    }
    return text;
}

} // namespace quillmere
