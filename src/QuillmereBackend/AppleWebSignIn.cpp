#include "QuillmereBackend/AppleWebSignIn.h"

#include "QuillmereBackend/BackendError.h"
#include "QuillmereBackend/URLComponents.h"

#include <algorithm>
#include <set>
#include <vector>

namespace quillmere::AppleWebSignIn {

namespace {

void require(bool condition) {
    if (!condition) {
        throw BackendError::invalidResponse();
    }
}

// The address's query items, after the checks both readings share: the scheme and host given, the path
// given, no user information, port or fragment, and a non-empty query list without repeated names.
std::vector<URLQueryItem> checkedItems(std::string_view address, std::string_view scheme,
                                       std::string_view host, std::string_view path) {
    const auto url = URLComponents::parse(address);
    require(url.has_value());
    require(url->scheme == scheme);
    require(url->host == host);
    require(url->path == path);
    require(!url->user && !url->password && !url->port && !url->fragment);
    auto items = url->queryItems();
    require(items.has_value());
    std::set<std::string> names;
    for (const auto& item : *items) {
        require(names.insert(item.name).second);
    }
    require(!items->empty());
    return std::move(*items);
}

// The value of the item called `name`, when there is one and it has a value.
std::optional<std::string> valueOf(const std::vector<URLQueryItem>& items, std::string_view name) {
    const auto item = std::find_if(items.begin(), items.end(),
                                   [&](const URLQueryItem& candidate) { return candidate.name == name; });
    if (item == items.end()) {
        return std::nullopt;
    }
    return item->value;
}

bool isBase64URLCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

} // namespace

void validateAuthorizationURL(std::string_view address, std::string_view state, std::string_view nonceHash) {
    const auto items = checkedItems(address, "https", authorizationHost, authorizationPath);
    require(valueOf(items, "state") == state);
    require(valueOf(items, "nonce") == nonceHash);
}

std::optional<std::string> parseCallback(std::string_view callback, std::string_view expectedState) {
    const auto items = checkedItems(callback, callbackScheme, callbackHost, "");
    require(valueOf(items, "state") == expectedState);
    if (const auto error = valueOf(items, "error")) {
        require(*error == "cancelled");
        return std::nullopt;
    }
    auto ticket = valueOf(items, "ticket");
    require(ticket.has_value());
    // Only ASCII passes, so 43 bytes are 43 perceived characters.
    require(ticket->size() == ticketLength &&
            std::all_of(ticket->begin(), ticket->end(), isBase64URLCharacter));
    return ticket;
}

} // namespace quillmere::AppleWebSignIn
