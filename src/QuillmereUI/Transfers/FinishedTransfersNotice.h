#pragma once

#include "QuillmereTransfers/URL.h"

#include <string>
#include <vector>

namespace quillmere {

// The one desktop notification of a finished busy period: what it says and the completed downloads that
// opening it reveals, in the order they completed.
struct FinishedTransfersNotice {
    std::string title;
    std::string body;
    std::vector<URL> destinations;

    friend bool operator==(const FinishedTransfersNotice&, const FinishedTransfersNotice&) = default;
};

} // namespace quillmere
