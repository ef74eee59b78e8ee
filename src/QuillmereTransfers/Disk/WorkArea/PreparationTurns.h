#pragma once

#include "QuillmereCore/UUID.h"

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <unordered_set>

namespace quillmere {

// One preparation of a job's staging folder at a time: the enqueue's, which shows the partial item at once,
// and an attempt's, which a pass may claim while the enqueue still prepares. Two at once each take the
// other's payload for a leftover of their own. A turn is waited for, never held across anything but the
// preparation. Safe to use from several threads.
class PreparationTurns {
public:
    // Held while the job's staging folder is prepared; the next preparation of the job waits for its end.
    class Turn {
    public:
        Turn(Turn&& other) noexcept : turns_(other.turns_), jobID_(other.jobID_) { other.turns_ = nullptr; }
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        Turn& operator=(Turn&&) = delete;
        ~Turn();

    private:
        friend class PreparationTurns;
        Turn(PreparationTurns* turns, UUID jobID) : turns_(turns), jobID_(jobID) {}
        PreparationTurns* turns_;
        UUID jobID_;
    };

    // The job's turn, once no other preparation of it holds one; CancellationError where `stop` comes first.
    Turn take(const UUID& jobID, const std::stop_token& stop = {});

private:
    void giveBack(const UUID& jobID);

    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::unordered_set<UUID> taken_;
};

} // namespace quillmere
