/*
 * Stores a set of paths in two parts, marks over a listing's entries and loose strings, behind one
 * shared block of data. Lookups ask the listing first and fall back to the strings, and iteration
 * walks the marks and then the strings. Later changes go through changeable(), which detaches from
 * other holders before anything is altered. A path must sit in just one of the two parts, because
 * size() adds their counts.
 */
#include "QuillmereUI/ConnectionWindow/PathSet.h"

#include "QuillmereUI/ConnectionWindow/RemoteListing.h"

#include <algorithm>
#include <utility>

namespace quillmere {

namespace {

// A set without data takes both its begin() and end() string iterators from this one container, so
// that they belong together and compare equal.
const PathSet::Set& noPaths() {
    static const PathSet::Set none;
    return none;
}

} // namespace

PathSet::PathSet(Set paths) {
    if (!paths.empty()) {
        data_ = std::make_shared<Data>();
        data_->others = std::move(paths);
    }
}

PathSet::PathSet(std::shared_ptr<const RemoteListing> listing, const std::vector<std::uint32_t>& indices) {
    if (indices.empty() || !listing) {
        return;
    }
    data_ = std::make_shared<Data>();
    data_->marks.assign(listing->size(), false);
    for (const std::uint32_t index : indices) {
        const std::uint32_t first = listing->firstWithSamePath(index);
        // Indices of one path lead to the same first entry: if entries 2 and 5 share a path, {2,
        // 5} raises markCount to 1, not 2.
        if (!data_->marks[first]) {
            data_->marks[first] = true;
            ++data_->markCount;
        }
    }
    data_->listing = std::move(listing);
}

bool PathSet::contains(std::string_view path) const {
    if (!data_) {
        return false;
    }
    if (data_->listing) {
        if (const auto index = data_->listing->indexOf(path); index != RemoteListing::noEntry) {
            // For a listed path the mark alone decides, since the strings hold no path that the
            // listing has.
            return data_->marks[index];
        }
    }
    return data_->others.contains(path);
}

const std::shared_ptr<const RemoteListing>& PathSet::listing() const {
    static const std::shared_ptr<const RemoteListing> none;
    return data_ ? data_->listing : none;
}

PathSet PathSet::over(std::shared_ptr<const RemoteListing> listing) const {
    if (empty() || !listing || this->listing() == listing) {
        return *this;
    }
    std::vector<std::uint32_t> indices;
    Set others;
    for (const auto& path : *this) {
        if (const auto index = listing->indexOf(path); index != RemoteListing::noEntry) {
            indices.push_back(index);
        } else {
            others.insert(path);
        }
    }
    PathSet result(std::move(listing), indices);
    if (!others.empty()) {
        result.changeable().others = std::move(others);
    }
    return result;
}

PathSet PathSet::within(std::shared_ptr<const RemoteListing> listing) const {
    if (empty() || !listing) {
        return {};
    }
    if (this->listing() == listing && data_->others.empty()) {
        return *this;
    }
    std::vector<std::uint32_t> indices;
    for (const auto& path : *this) {
        if (const auto index = listing->indexOf(path); index != RemoteListing::noEntry) {
            indices.push_back(index);
        }
    }
    return PathSet(std::move(listing), indices);
}

// Returns data that no other value shares: new if there was none, a copy if another value holds it
// too. Writing without this step would change the other holders' sets as well.
PathSet::Data& PathSet::changeable() {
    if (!data_) {
        data_ = std::make_shared<Data>();
    } else if (data_.use_count() > 1) {
        data_ = std::make_shared<Data>(*data_);
    }
    return *data_;
}

void PathSet::insert(std::string path) {
    // Leaving early for a path already present keeps markCount from counting it twice and spares a
    // copy of shared data.
    if (contains(path)) {
        return;
    }
    Data& data = changeable();
    if (data.listing) {
        if (const auto index = data.listing->indexOf(path); index != RemoteListing::noEntry) {
            data.marks[index] = true;
            ++data.markCount;
            return;
        }
    }
    data.others.insert(std::move(path));
}

bool operator==(const PathSet& a, const PathSet& b) {
    if (a.data_ == b.data_) {
        return true;
    }
    if (a.size() != b.size()) {
        return false;
    }
    if (a.empty()) {
        return true;
    }
    if (a.listing() == b.listing()) {
        return a.data_->marks == b.data_->marks && a.data_->others == b.data_->others;
    }
    // The sizes are equal by now, so once b has all of a's paths it can hold no further one.
    return std::all_of(a.begin(), a.end(), [&](const std::string& path) { return b.contains(path); });
}

// --- Iteration --------------------------------------------------------------------------------------------

PathSet::const_iterator PathSet::begin() const {
    return {this, 0, data_ ? data_->others.begin() : noPaths().begin()};
}

PathSet::const_iterator PathSet::end() const {
    return {this, data_ ? data_->marks.size() : 0, data_ ? data_->others.end() : noPaths().end()};
}

// With marks {no, yes, no} and one string, begin() lands on mark 1. The next step runs to 3, the
// end of the marks, with other_ still at the string; the step after that moves other_, and the
// iterator equals end().
PathSet::const_iterator::const_iterator(const PathSet* set, std::size_t mark, Set::const_iterator other)
    : set_(set), mark_(mark), other_(other) {
    skipUnmarked();
}

void PathSet::const_iterator::skipUnmarked() {
    const auto& data = set_->data_;
    if (!data) {
        return;
    }
    while (mark_ < data->marks.size() && !data->marks[mark_]) {
        ++mark_;
    }
}

PathSet::const_iterator::reference PathSet::const_iterator::operator*() const {
    const auto& data = *set_->data_;
    if (mark_ < data.marks.size()) {
        return data.listing->entries()[mark_].path;
    }
    return *other_;
}

PathSet::const_iterator& PathSet::const_iterator::operator++() {
    const auto& data = *set_->data_;
    if (mark_ < data.marks.size()) {
        ++mark_;
        skipUnmarked();
    } else {
        ++other_;
    }
    return *this;
}

} // namespace quillmere
