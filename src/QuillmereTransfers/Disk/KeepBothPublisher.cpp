#include "QuillmereTransfers/Disk/KeepBothPublisher.h"

#include "QuillmereCore/Unicode.h"

#include <optional>
#include <utility>

namespace quillmere {

namespace {

// The split of a single name into stem and extension: the extension follows the last ".", unless that
// dot starts the name (".hidden"), ends it ("name."), or the name starts with ".." ("..x").
std::pair<std::string_view, std::optional<std::string_view>> splitExtension(std::string_view name) {
    if (name.empty() || name.back() == '.' || name.starts_with("..")) {
        return {name, std::nullopt};
    }
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) {
        return {name, std::nullopt};
    }
    return {name.substr(0, dot), name.substr(dot + 1)};
}

} // namespace

void KeepBothPublisher::validateFileName(std::string_view name) {
    using Case = DestinationPublicationError::Case;
    if (name.empty() || name == "." || name == "..") {
        throw DestinationPublicationError(Case::invalidFileName);
    }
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
    const long budget = static_cast<long>(maximumFileNameBytes) - static_cast<long>(suffix.size());
    const auto [stem, extension] = splitExtension(name);
    if (!extension) {
        return truncatedName(name, budget) + suffix;
    }
    const std::string extensionPart = "." + truncatedName(*extension, budget - 1);
    const std::string stemPart = truncatedName(stem, budget - static_cast<long>(extensionPart.size()));
    return stemPart + suffix + extensionPart;
}

} // namespace quillmere
