/*
 * Computes two transfer rates: a running average updated sample by sample, and a rate over a
 * sliding window of reports, which add() maintains and the two getters read from its ends.
 */
#include "QuillmereTransfers/Download/SmoothedRate.h"

#include <algorithm>
#include <cmath>

namespace quillmere {

void SmoothedRate::update(std::uint64_t bytes, double seconds) {
    if (!std::isfinite(seconds) || seconds <= 0) {
        return;
    }
    measured += seconds;
    // The first sample has a share of 1 and sets the rate outright. With samples of 1 s, the plain
    // average rules until about 10.5 s, then the fixed share of about 0.095.
    const double alpha = std::max(1 - std::exp(-seconds / timeConstantSeconds), seconds / measured);
    bytesPerSecond += (static_cast<double>(bytes) / seconds - bytesPerSecond) * alpha;
}

bool RateWindow::add(std::uint64_t bytes, std::chrono::nanoseconds at) {
    if (!startBytes_) {
        startBytes_ = bytes;
        return false;
    }
    if (samples_.empty()) {
        if (bytes > *startBytes_) {
            samples_.emplace_back(bytes, at);
        }
        return false;
    }
    samples_.emplace_back(bytes, at);
    // Drops the oldest report only while the next one still reaches back the full span, so
    // trimming never leaves less than 10 s.
    while (samples_.size() > 2 && at - samples_[1].second >= span) {
        samples_.pop_front();
    }
    return true;
}

std::optional<double> RateWindow::bytesPerSecond() const {
    if (samples_.size() < 2) {
        return std::nullopt;
    }
    const auto& [firstBytes, firstAt] = samples_.front();
    const auto& [lastBytes, lastAt] = samples_.back();
    // A count that fell would wrap around in the unsigned subtraction below.
    if (lastAt - firstAt < minimumSpan || lastBytes < firstBytes) {
        return std::nullopt;
    }
    return static_cast<double>(lastBytes - firstBytes) /
           std::chrono::duration<double>(lastAt - firstAt).count();
}

std::chrono::nanoseconds RateWindow::reportInterval() const {
    if (samples_.size() < 2) {
        return {};
    }
    return (samples_.back().second - samples_.front().second) /
           static_cast<std::int64_t>(samples_.size() - 1);
}

} // namespace quillmere
