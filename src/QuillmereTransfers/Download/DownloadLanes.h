#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <vector>

namespace quillmere {

// The first failure among the lanes of one attempt. Once one lane fails and cuts the shared session, the
// others fail too, with errors that only echo the first; only the first is reported.
class FirstFailure {
public:
    // Records `error` unless a failure is recorded already; true when it was the first.
    bool record(std::exception_ptr error);
    bool hasFailed() const;
    std::exception_ptr error() const;

private:
    mutable std::mutex mutex_;
    std::exception_ptr error_;
};

// Runs `body` once for each of `indices`, claimed in order by up to `lanes` threads (the calling thread is
// one of them; one lane runs everything on it). After a failure no lane claims another index; once every
// lane has returned, the first failure is thrown.
void runInLanes(const std::vector<std::size_t>& indices, std::size_t lanes, FirstFailure& failures,
                const std::function<void(std::size_t)>& body);

} // namespace quillmere
