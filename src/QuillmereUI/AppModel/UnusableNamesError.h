#pragma once

#include "QuillmereCore/DiagnosticError.h"
#include "QuillmereTransfers/Disk/DestinationPublicationError.h"

#include <exception>
#include <string>
#include <vector>

namespace quillmere {

// Items of a download request that were left out because their names cannot become file names on this
// computer; the rest of the request was queued. The message names each item, in the form a server's text is
// shown safely, with the reason, once per reason.
class UnusableNamesError : public std::exception, public DiagnosticError {
public:
    struct Item {
        // As the server gave it: possibly not UTF-8, possibly with control characters.
        std::string name;
        DestinationPublicationError reason;
    };
    // Beyond this many names for one reason, the message counts the rest.
    static constexpr std::size_t namesShown = 5;

    // `items` is not empty.
    explicit UnusableNamesError(std::vector<Item> items);

    const std::vector<Item>& items() const { return items_; }
    const char* what() const noexcept override { return message_.c_str(); }
    // "UnusableNamesError(items=<count>)" and the reasons' own texts; no names.
    std::string diagnosticText() const override;

private:
    std::vector<Item> items_;
    std::string message_;
};

} // namespace quillmere
