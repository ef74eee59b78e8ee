/*
 * Stores the row heights next to a Fenwick tree of partial sums over them. top() and rowAt() read
 * the tree, and set() corrects just the sums that contain the changed row. Changes to the number
 * or order of rows edit the heights first and then rebuild the tree, so the two agree after each
 * call.
 */
#include "QuillmereUI/Transfers/TransferRowOffsets.h"

#include <algorithm>
#include <bit>

namespace quillmere {

void TransferRowOffsets::assign(std::vector<int> heights) {
    heights_ = std::move(heights);
    rebuild();
}

bool TransferRowOffsets::set(std::size_t row, int height) {
    const int change = height - heights_[row];
    if (change == 0) {
        return false;
    }
    heights_[row] = height;
    // Adding the lowest set bit leads to the next sum containing the row: for row 4 of 8, entries
    // 5, 6 and 8.
    for (std::size_t index = row + 1; index < tree_.size(); index += index & (~index + 1)) {
        tree_[index] += change;
    }
    return true;
}

void TransferRowOffsets::insert(std::size_t row, const std::vector<int>& heights) {
    heights_.insert(heights_.begin() + static_cast<std::ptrdiff_t>(row), heights.begin(), heights.end());
    rebuild();
}

void TransferRowOffsets::erase(std::size_t first, std::size_t last) {
    // `last` is itself removed, hence the + 1 for the iterator's open end.
    heights_.erase(heights_.begin() + static_cast<std::ptrdiff_t>(first),
                   heights_.begin() + static_cast<std::ptrdiff_t>(last) + 1);
    rebuild();
}

void TransferRowOffsets::move(std::size_t first, std::size_t last, std::size_t destination) {
    const auto begin = heights_.begin();
    const auto from = begin + static_cast<std::ptrdiff_t>(first);
    const auto to = begin + static_cast<std::ptrdiff_t>(last) + 1;
    const auto at = begin + static_cast<std::ptrdiff_t>(destination);
    // A destination from first to last + 1 leaves the order as it is. For rows A B C D, move(0, 0,
    // 3) rotates the first three into B C A D.
    if (destination < first) {
        std::rotate(at, from, to);
    } else if (destination > last + 1) {
        std::rotate(from, to, at);
    }
    rebuild();
}

int TransferRowOffsets::top(std::size_t row) const {
    int sum = 0;
    // Removing the lowest set bit steps through adjoining ranges: top(6) adds entry 6 (rows 4 and
    // 5) and entry 4 (rows 0 to 3).
    for (std::size_t index = row; index > 0; index -= index & (~index + 1)) {
        sum += tree_[index];
    }
    return sum;
}

std::size_t TransferRowOffsets::rowAt(int y) const {
    if (y < 0) {
        return 0;
    }
    // The largest count of rows whose heights sum to at most y: the row after them covers y.
    std::size_t rows = 0;
    int remaining = y;
    // Tries halving powers of two. With heights 10, 20, 30 and y = 30, step 2 takes the first two
    // rows and leaves 0, step 1 does not fit, and the result is row 2.
    for (std::size_t step = std::bit_floor(std::max<std::size_t>(heights_.size(), 1)); step > 0; step >>= 1) {
        const std::size_t next = rows + step;
        if (next < tree_.size() && tree_[next] <= remaining) {
            rows = next;
            remaining -= tree_[next];
        }
    }
    return rows;
}

void TransferRowOffsets::rebuild() {
    tree_.assign(heights_.size() + 1, 0);
    for (std::size_t index = 1; index < tree_.size(); ++index) {
        tree_[index] += heights_[index - 1];
        // The parent has a higher index, so each entry is complete by the time it is passed on,
        // and one pass is enough.
        const std::size_t parent = index + (index & (~index + 1));
        if (parent < tree_.size()) {
            tree_[parent] += tree_[index];
        }
    }
}

} // namespace quillmere
