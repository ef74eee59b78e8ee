/*
 * Answers from one of two maps, one for each font, and measures only on a miss.
 */
#include "QuillmereUI/Transfers/TransferDetailHeights.h"

#include "QuillmereUI/Transfers/TransferRowLayout.h"

namespace quillmere {

int TransferDetailHeights::height(const std::string& detail, bool selectable, int width) {
    auto& heights = heights_[selectable ? 1 : 0];
    // Checked before the lookup, so a full map is emptied even for a text it holds. Both maps go
    // together because they share `width_`.
    if (width != width_ || heights.size() >= capacity) {
        heights_[0].clear();
        heights_[1].clear();
        width_ = width;
    }
    if (const auto found = heights.find(detail); found != heights.end()) {
        return found->second;
    }
    const int measured = TransferRowLayout::wrappedHeight(
        QString::fromStdString(detail), selectable ? fonts_.callout : fonts_.caption, width);
    heights.emplace(detail, measured);
    return measured;
}

} // namespace quillmere
