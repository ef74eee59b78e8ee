#pragma once

#include "QuillmereCore/Date.h"
#include "QuillmereCore/Json.h"
#include "QuillmereCore/UUID.h"
#include "QuillmereTransfers/Job/URL.h"

#include <array>
#include <optional>
#include <string_view>
#include <variant>

namespace quillmere {

// Why a job waits to run again. Stored as the case name.
enum class RetryReason {
    connectionLost,
    connectionTimedOut,
    stalled,
    serverUnavailable,
    credentialsUnavailable
};

inline constexpr std::array<RetryReason, 5> allRetryReasons{
    RetryReason::connectionLost, RetryReason::connectionTimedOut, RetryReason::stalled,
    RetryReason::serverUnavailable, RetryReason::credentialsUnavailable};

std::string_view rawValue(RetryReason reason);
std::optional<RetryReason> retryReasonFromRawValue(std::string_view raw);

// Why a job stopped until the user acts. Stored as the case name.
enum class TransferIssue {
    credentialsRejected,
    hostKeyChanged,
    secureConnectionFailed,
    serverUnsupported,
    resumeUnsupported,
    permissionDenied,
    sourceChanged,
    destinationUnavailable,
    diskFull,
    folderTooLarge,
    localIO,
    interruptedRemoval,
    unexpectedFailure,
    // The item's own name cannot be put into a request (an FTP name holding a control character): no attempt
    // can ever fetch it under that name.
    unrequestableName,
};

inline constexpr std::array<TransferIssue, 14> allTransferIssues{TransferIssue::credentialsRejected,
                                                                 TransferIssue::hostKeyChanged,
                                                                 TransferIssue::secureConnectionFailed,
                                                                 TransferIssue::serverUnsupported,
                                                                 TransferIssue::resumeUnsupported,
                                                                 TransferIssue::permissionDenied,
                                                                 TransferIssue::sourceChanged,
                                                                 TransferIssue::destinationUnavailable,
                                                                 TransferIssue::diskFull,
                                                                 TransferIssue::folderTooLarge,
                                                                 TransferIssue::localIO,
                                                                 TransferIssue::interruptedRemoval,
                                                                 TransferIssue::unexpectedFailure,
                                                                 TransferIssue::unrequestableName};

std::string_view rawValue(TransferIssue issue);
std::optional<TransferIssue> transferIssueFromRawValue(std::string_view raw);

// Where a download job stands. Three cases carry the attempt that is running for the job (transferring,
// pausing, removing; a job removed while no attempt ran is removing with an identifier of the removal's own
// until its staging folder is gone); the job's other fields live in TransferJob.
class TransferState {
public:
    enum class Case {
        queued,
        transferring,
        waitingToRetry,
        pausing,
        paused,
        removing,
        needsAttention,
        completed
    };
    static std::string_view caseName(Case stateCase);

    struct Retry {
        Date at;
        RetryReason reason = RetryReason::connectionLost;
        friend bool operator==(const Retry&, const Retry&) = default;
    };

    // Queued.
    TransferState() = default;

    static TransferState queued() { return TransferState(); }
    static TransferState transferring(UUID attemptID) { return TransferState(Case::transferring, attemptID); }
    static TransferState waitingToRetry(Date at, RetryReason reason) {
        return TransferState(Case::waitingToRetry, Retry{at, reason});
    }
    static TransferState pausing(UUID attemptID) { return TransferState(Case::pausing, attemptID); }
    static TransferState paused() { return TransferState(Case::paused, std::monostate()); }
    static TransferState removing(UUID attemptID) { return TransferState(Case::removing, attemptID); }
    static TransferState needsAttention(TransferIssue issue) {
        return TransferState(Case::needsAttention, issue);
    }
    static TransferState completed(URL destination) {
        return TransferState(Case::completed, std::move(destination));
    }

    Case stateCase() const { return case_; }
    bool is(Case stateCase) const { return case_ == stateCase; }

    // The running attempt of transferring, pausing and removing; nullopt in every other state.
    std::optional<UUID> activeAttemptID() const;
    bool hasActiveAttempt() const { return activeAttemptID().has_value(); }

    // Payloads; nullptr or nullopt when the state is another case.
    const Retry* retry() const { return std::get_if<Retry>(&payload_); }
    std::optional<TransferIssue> issue() const;
    const URL* completedDestination() const { return std::get_if<URL>(&payload_); }

    // needsAttention(interruptedRemoval): a removal whose clean-up failed and is still owed.
    bool isInterruptedRemoval() const { return issue() == TransferIssue::interruptedRemoval; }
    // needsAttention for a cause no retry can mend: resuming would only fail the same way again.
    bool isBeyondRetry() const { return issue() == TransferIssue::unrequestableName; }

    // Work is still owed: anything but completed, needsAttention and paused. One rule for keeping the
    // computer awake, closing a busy period and how often the views are refreshed.
    bool isOutstanding() const {
        return case_ != Case::completed && case_ != Case::needsAttention && case_ != Case::paused;
    }

    // Same case and equal payload; dates compare exactly.
    friend bool operator==(const TransferState&, const TransferState&) = default;

private:
    using Payload = std::variant<std::monostate, UUID, Retry, TransferIssue, URL>;
    TransferState(Case stateCase, Payload payload) : case_(stateCase), payload_(std::move(payload)) {}

    Case case_ = Case::queued;
    Payload payload_;
};

// {"<case>": {payload}}: "attemptID" for the attempt cases, "at" and "reason" for waitingToRetry, "_0" for
// needsAttention's issue, "destination" for completed, an empty object otherwise. Reading counts only keys
// that name a case and requires exactly one.
Json toJson(const TransferState& state);
TransferState transferStateFromJson(const Json& value, std::string_view context = "");

} // namespace quillmere
