#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace quillmere {

class RemoteListing;

// The paths of selected entries: an entry's path is its identity in lists and tables. Paths of one
// listing's entries are held as marks on those entries and other paths as strings, so selecting all of a
// 100,000-entry folder makes no string. Copies share what they hold until one of them is changed, so handing
// a selection from the table to the browser model and on to its views copies nothing. Main thread, like
// every value that shares its paths with it.
class PathSet {
public:
    // Looked up by string_view too, without making a string.
    struct PathHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view path) const { return std::hash<std::string_view>()(path); }
    };
    using Set = std::unordered_set<std::string, PathHash, std::equal_to<>>;

    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = std::string;
        using difference_type = std::ptrdiff_t;
        using pointer = const std::string*;
        using reference = const std::string&;

        const_iterator() = default;
        reference operator*() const;
        pointer operator->() const { return &**this; }
        const_iterator& operator++();
        const_iterator operator++(int) {
            const_iterator before = *this;
            ++*this;
            return before;
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) {
            return a.mark_ == b.mark_ && a.other_ == b.other_;
        }

    private:
        friend class PathSet;
        const_iterator(const PathSet* set, std::size_t mark, Set::const_iterator other);
        void skipUnmarked();

        const PathSet* set_ = nullptr;
        // The next marked entry, else the number of entries, then the other paths.
        std::size_t mark_ = 0;
        Set::const_iterator other_;
    };
    using iterator = const_iterator;
    using value_type = std::string;

    PathSet() = default;
    PathSet(std::initializer_list<std::string> paths) : PathSet(Set(paths)) {}
    explicit PathSet(Set paths);
    // The paths of the listing's entries at `indices` (any order; repeats count once).
    PathSet(std::shared_ptr<const RemoteListing> listing, const std::vector<std::uint32_t>& indices);

    std::size_t size() const { return data_ ? data_->markCount + data_->others.size() : 0; }
    bool empty() const { return size() == 0; }
    bool contains(std::string_view path) const;
    const_iterator begin() const;
    const_iterator end() const;

    // The listing whose entries this set marks, if any; the same paths marked on `listing` (each of its
    // entries whose path is in the set, the rest as strings).
    const std::shared_ptr<const RemoteListing>& listing() const;
    PathSet over(std::shared_ptr<const RemoteListing> listing) const;
    // Only the paths that entries of `listing` have, marked on it.
    PathSet within(std::shared_ptr<const RemoteListing> listing) const;
    // Whether the path of entry `index` of listing() is in the set.
    bool marks(std::uint32_t index) const { return data_ && data_->marks[index]; }

    // Copies what it holds first when another value shares it.
    void insert(std::string path);

    // By content; values that share what they hold are equal at once.
    friend bool operator==(const PathSet& a, const PathSet& b);

private:
    struct Data {
        std::shared_ptr<const RemoteListing> listing;
        // Per entry of `listing`; for a path listed twice, only its first entry is marked.
        std::vector<bool> marks;
        std::size_t markCount = 0;
        // Paths that no entry of `listing` has.
        Set others;
    };

    Data& changeable();

    // Null when empty.
    std::shared_ptr<Data> data_;
};

} // namespace quillmere
