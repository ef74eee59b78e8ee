/*
 * Applies the same random edits to a TransferRowOffsets and to a plain vector of heights, which
 * serves as the reference. Each round picks one of four edits, makes it on both sides, then walks
 * the vector with a running sum to check sizes, heights, tops and lookups. Both sides carry over
 * from round to round, so an edit must reach both before the checks run.
 */
#include "QuillmereUI/Transfers/TransferRowOffsets.h"

#include <gtest/gtest.h>
#include <numeric>
#include <random>

namespace quillmere {
namespace {

// Random changes, arrivals, departures and moves, each checked against plain sums: every row's top, and the
// row found at every height (the first, the last and one inside each row, and below the list).
TEST(TransferRowOffsets, AgreeWithPlainSumsThroughRandomChanges) {
    std::mt19937 random(31);
    // Both ends are inclusive and low must not exceed high; for an empty list `size() - 1` would
    // wrap round, hence the guards on the row count below.
    const auto pick = [&](std::size_t low, std::size_t high) {
        return std::uniform_int_distribution<std::size_t>(low, high)(random);
    };
    // At least 20, so each row covers some heights of its own and a lookup has one right answer.
    const auto height = [&] {
        return static_cast<int>(pick(20, 140));
    };
    std::vector<int> plain(7);
    for (int& each : plain) {
        each = height();
    }
    TransferRowOffsets offsets;
    offsets.assign(plain);
    for (int round = 0; round < 500; ++round) {
        switch (pick(0, 3)) {
        case 0:
            if (!plain.empty()) {
                const std::size_t row = pick(0, plain.size() - 1);
                // About half the rounds set the height already there, to exercise the false
                // result; the comparison needs the old value, so `plain` changes last.
                const int changed = pick(0, 1) == 0 ? plain[row] : height();
                EXPECT_EQ(offsets.set(row, changed), changed != plain[row]);
                plain[row] = changed;
            }
            break;
        case 1: {
            const std::size_t row = pick(0, plain.size());
            std::vector<int> arriving(pick(1, 4));
            for (int& each : arriving) {
                each = height();
            }
            offsets.insert(row, arriving);
            plain.insert(plain.begin() + static_cast<std::ptrdiff_t>(row), arriving.begin(), arriving.end());
            break;
        }
        case 2:
            // Up to three rows go, so a list of three can become empty and the checks then run on
            // no rows.
            if (plain.size() > 2) {
                const std::size_t first = pick(0, plain.size() - 1);
                const std::size_t last = std::min(plain.size() - 1, first + pick(0, 2));
                offsets.erase(first, last);
                plain.erase(plain.begin() + static_cast<std::ptrdiff_t>(first),
                            plain.begin() + static_cast<std::ptrdiff_t>(last) + 1);
            }
            break;
        default:
            if (plain.size() > 2) {
                const std::size_t first = pick(0, plain.size() - 2);
                const std::size_t last = std::min(plain.size() - 1, first + pick(0, 1));
                std::size_t destination = pick(0, plain.size());
                // These destinations would leave the order as it is. With five rows and block [1,
                // 2], destination 3 becomes 0; a block starting at 0 goes to the end instead.
                if (destination >= first && destination <= last + 1) {
                    destination = 0;
                    if (first == 0) {
                        destination = plain.size();
                    }
                }
                offsets.move(first, last, destination);
                // As the model moves rows: [first, last] end up before the row that was at `destination`.
                std::vector<int> block(plain.begin() + static_cast<std::ptrdiff_t>(first),
                                       plain.begin() + static_cast<std::ptrdiff_t>(last) + 1);
                std::vector<int> rest;
                // `destination` counts rows before the move, and the extra pass at `size()` allows
                // a move to the end. Moving [0, 1] of A B C D to 3 gives C A B D.
                for (std::size_t row = 0; row <= plain.size(); ++row) {
                    if (row == destination) {
                        rest.insert(rest.end(), block.begin(), block.end());
                    }
                    if (row < plain.size() && (row < first || row > last)) {
                        rest.push_back(plain[row]);
                    }
                }
                plain = rest;
            }
            break;
        }

        ASSERT_EQ(offsets.size(), plain.size()) << "round " << round;
        int top = 0;
        for (std::size_t row = 0; row < plain.size(); ++row) {
            ASSERT_EQ(offsets.height(row), plain[row]) << "round " << round << ", row " << row;
            ASSERT_EQ(offsets.top(row), top) << "round " << round << ", row " << row;
            // A row with top 100 and height 20 is probed at 100, 110 and 119; 120 belongs to the
            // next.
            for (const int y : {top, top + plain[row] / 2, top + plain[row] - 1}) {
                ASSERT_EQ(offsets.rowAt(y), row) << "round " << round << ", y " << y;
            }
            top += plain[row];
        }
        ASSERT_EQ(offsets.total(), top) << "round " << round;
        ASSERT_EQ(offsets.rowAt(top), plain.size()) << "round " << round;
    }
}

} // namespace
} // namespace quillmere
