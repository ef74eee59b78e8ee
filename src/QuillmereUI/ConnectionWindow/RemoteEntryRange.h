#pragma once

#include "QuillmereCore/RemoteEntry.h"

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

namespace quillmere {

// Some entries of a listing, in the listing's order, without copying them: all of them, or those at a list of
// indices. Valid as long as the listing it was taken from.
class RemoteEntryRange {
public:
    class Iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = RemoteEntry;
        using difference_type = std::ptrdiff_t;
        using pointer = const RemoteEntry*;
        using reference = const RemoteEntry&;

        Iterator() = default;
        Iterator(const RemoteEntryRange* range, std::size_t position) : range_(range), position_(position) {}
        reference operator*() const { return (*range_)[position_]; }
        pointer operator->() const { return &(*range_)[position_]; }
        Iterator& operator++() {
            ++position_;
            return *this;
        }
        Iterator operator++(int) {
            Iterator before = *this;
            ++position_;
            return before;
        }
        friend bool operator==(const Iterator& a, const Iterator& b) { return a.position_ == b.position_; }

    private:
        const RemoteEntryRange* range_ = nullptr;
        std::size_t position_ = 0;
    };

    // Every entry.
    explicit RemoteEntryRange(const std::vector<RemoteEntry>& entries) : entries_(&entries) {}
    // The entries at `indices`, which outlive the range.
    RemoteEntryRange(const std::vector<RemoteEntry>& entries, const std::vector<std::uint32_t>& indices)
        : entries_(&entries), indices_(&indices) {}

    std::size_t size() const { return indices_ != nullptr ? indices_->size() : entries_->size(); }
    bool empty() const { return size() == 0; }
    const RemoteEntry& operator[](std::size_t position) const {
        return (*entries_)[indices_ != nullptr ? (*indices_)[position] : position];
    }
    const RemoteEntry& front() const { return (*this)[0]; }
    Iterator begin() const { return {this, 0}; }
    Iterator end() const { return {this, size()}; }

private:
    const std::vector<RemoteEntry>* entries_;
    const std::vector<std::uint32_t>* indices_ = nullptr;
};

} // namespace quillmere
