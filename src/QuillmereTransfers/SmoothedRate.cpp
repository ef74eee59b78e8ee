/*
 * Blends transfer samples into one running rate, weighting each by its length against all measured
 * time or the time constant, whichever weighs more.
 */
#include "QuillmereTransfers/SmoothedRate.h"

#include <algorithm>
#include <cmath>

namespace quillmere {

void SmoothedRate::update(std::uint64_t bytes, double seconds) {
    if (!std::isfinite(seconds) || seconds <= 0) {
        return;
    }
    measured += seconds;
    // The first sample gets weight 1 and sets the rate outright. One second at 100 and one at 200
    // give max(0.095, 0.5) = 0.5, so 150.
    const double alpha = std::max(1 - std::exp(-seconds / timeConstantSeconds), seconds / measured);
    bytesPerSecond += (static_cast<double>(bytes) / seconds - bytesPerSecond) * alpha;
}

} // namespace quillmere
