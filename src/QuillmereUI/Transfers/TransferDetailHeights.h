#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>

namespace quillmere {

struct TransferRowFonts;

// Heights of wrapped status details, by text, at one width, in the fonts of one list: a long list repeats a
// few details over many rows, and measuring wrapped text is the dearest part of a row's height. Forgets
// everything when the width changes or it holds `capacity` texts. Main thread.
class TransferDetailHeights {
public:
    static constexpr std::size_t capacity = 1024;

    explicit TransferDetailHeights(const TransferRowFonts& fonts) : fonts_(fonts) {}

    // The detail's height, wrapped at `width`: in the callout font when `selectable`, else the caption font.
    int height(const std::string& detail, bool selectable, int width);

private:
    const TransferRowFonts& fonts_;
    int width_ = -1;
    std::unordered_map<std::string, int> heights_[2];
};

} // namespace quillmere
