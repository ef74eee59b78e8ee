#pragma once

#include "QuillmereLogging/AppLogger.h"
#include "QuillmereTransfers/Coordinator/KeepAwake.h"

#include <atomic>
#include <memory>
#include <string>

namespace quillmere {

// Keeps the computer awake through a logind inhibitor lock ("sleep:idle", mode "block") on the system bus.
// The lock lasts as long as the descriptor logind hands out; the activity closes it, which releases the lock.
// Where logind cannot be reached the activity holds nothing: this is logged once and downloads go on.
class LogindKeepAwake final : public KeepAwake {
public:
    explicit LogindKeepAwake(std::string who = "Quillmere");

    std::unique_ptr<KeepAwakeActivity> begin(std::string_view reason) override;

private:
    std::string who_;
    std::atomic<bool> reportedUnavailable_{false};
    AppLogger logger_{"transfers"};
};

} // namespace quillmere
