#pragma once

#include "QuillmereCore/UUID.h"
#include "QuillmereUI/Transfers/TransferRowContent.h"

#include <cstddef>
#include <list>
#include <unordered_map>

namespace quillmere {

// The texts of the rows shown last, by job: a list paints a screenful or a few at a time, so the texts of
// a bounded number of rows are kept, whatever the queue holds, and the longest unused go first. Main thread.
class TransferRowContentCache {
public:
    explicit TransferRowContentCache(std::size_t capacity) : capacity_(capacity) {}

    // The job's texts if kept; a hit makes them the last used.
    const TransferRowContent* find(const UUID& jobID);
    // Keeps `content` as the job's texts, letting go of the longest unused beyond the capacity.
    const TransferRowContent& insert(const UUID& jobID, TransferRowContent content);
    void erase(const UUID& jobID);
    void clear();
    std::size_t size() const { return entries_.size(); }

private:
    struct Entry {
        TransferRowContent content;
        std::list<UUID>::iterator use;
    };

    std::size_t capacity_;
    std::unordered_map<UUID, Entry> entries_;
    // Least recently used first.
    std::list<UUID> uses_;
};

} // namespace quillmere
