#pragma once

#include "QuillmereTransfers/Job/TransferJob.h"
#include "QuillmereTransfers/Job/URL.h"

#include <string>
#include <vector>

namespace quillmere {

// The one desktop notification of a finished busy period: what it says and the completed downloads that
// opening it reveals, in the order they completed.
struct FinishedTransfersNotice {
    std::string title;
    std::string body;
    std::vector<URL> destinations;

    // Words the notice of a finished set: completed downloads by the name they were published under (and
    // their folder's name when they share one), stopped ones by the name they were to have. Only jobs of
    // `completed` that are in the completed state count as completed; every job of `stopped` is named.
    // Names are plain text, inserted as visibleServerText shows them.
    static FinishedTransfersNotice make(const std::vector<TransferJob>& completed,
                                        const std::vector<TransferJob>& stopped);
    // “a”; “a” and “b”; “a”, “b” and N more. `names` is not empty.
    static std::string nameList(const std::vector<std::string>& names);

    friend bool operator==(const FinishedTransfersNotice&, const FinishedTransfersNotice&) = default;
};

} // namespace quillmere
