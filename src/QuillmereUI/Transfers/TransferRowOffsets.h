#pragma once

#include <cstddef>
#include <vector>

namespace quillmere {

// The heights of a list's rows and where each row starts, for lists of many rows of different heights: a
// row's top, the row at a height and a changed height each cost a few steps (a Fenwick tree), not a walk over
// the rows above. Rows arriving or leaving rebuild the sums, a pass over integers without asking anyone.
class TransferRowOffsets {
public:
    std::size_t size() const { return heights_.size(); }
    int height(std::size_t row) const { return heights_[row]; }
    // Replaces every height.
    void assign(std::vector<int> heights);
    // Sets one row's height; false when it was that already.
    bool set(std::size_t row, int height);
    // New rows at `row` (0 <= row <= size()).
    void insert(std::size_t row, const std::vector<int>& heights);
    void erase(std::size_t first, std::size_t last);
    // Moves rows [first, last] before the row `destination` (as it is numbered before the move).
    void move(std::size_t first, std::size_t last, std::size_t destination);

    // The sum of the heights of the rows above `row` (0 <= row <= size()).
    int top(std::size_t row) const;
    int total() const { return top(heights_.size()); }
    // The row covering `y` (0 <= y < total()); size() when y lies below the last row.
    std::size_t rowAt(int y) const;

private:
    void rebuild();

    std::vector<int> heights_;
    // tree_[i] holds the sum of heights_[i - (i & -i), i) (1-based).
    std::vector<int> tree_;
};

} // namespace quillmere
