#pragma once

#include "QuillmereCore/UUID.h"
#include "QuillmereTransfers/Job/TransferJob.h"

#include <QCoro/QCoroTask>
#include <cstdint>
#include <memory>
#include <optional>

class QWidget;

namespace quillmere {

class QuillmereModel;

// What a transfer list asks of the download engine. Every call reports its own failure (logged, and shown
// in the application-wide alert) and ends normally; on success the application model publishes the new
// queue at once. Main thread.
class TransferActions {
public:
    virtual ~TransferActions() = default;

    virtual QCoro::Task<> pause(UUID jobID) = 0;
    virtual QCoro::Task<> resume(UUID jobID) = 0;
    virtual QCoro::Task<> remove(UUID jobID) = 0;
    virtual QCoro::Task<> restart(UUID jobID) = 0;
    // Puts the job right before `before`, or after the last job of its connection without one.
    virtual QCoro::Task<> move(UUID jobID, std::optional<UUID> before) = 0;
    virtual QCoro::Task<> setConcurrencyLimit(std::int64_t limit, UUID instanceID) = 0;
    // Asks the user for the job's download folder, as a sheet on `window` (free-standing without one).
    virtual QCoro::Task<> locateDestination(TransferJob job, QWidget* window) = 0;
};

} // namespace quillmere
