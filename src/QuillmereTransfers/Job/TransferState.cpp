/*
 * Gives retry reasons, issues and job states their stored names, and converts a TransferState to
 * and from JSON. The reading functions compare a stored text with the names that the writing
 * functions produce, so each spelling stands in one place. In JSON, a state's case name is the key
 * and an object with that case's fields is the value; the reader finds the key first and then
 * decodes what that case needs. Changing a name here changes the stored form, and texts stored
 * under the former name no longer decode.
 */
#include "QuillmereTransfers/Job/TransferState.h"

#include <string>

namespace quillmere {

namespace {

// Reverses rawValue by trying it on each value of the list, with the overload chosen by Enum. A
// value missing from the list can therefore be written but not read back. The comparison is exact:
// "stalled" is found, "Stalled" gives nullopt.
template <typename Enum, std::size_t count>
std::optional<Enum> fromRawValue(const std::array<Enum, count>& all, std::string_view raw) {
    for (Enum value : all) {
        if (rawValue(value) == raw) {
            return value;
        }
    }
    return std::nullopt;
}

// The cases that transferStateFromJson looks for; one left out would be written by toJson and
// refused on reading. The length must match the entries: a larger one would fill the rest with the
// zero value, and a case repeated that way would have its key counted twice.
constexpr std::array<TransferState::Case, 8> allCases{
    TransferState::Case::queued,         TransferState::Case::transferring,
    TransferState::Case::waitingToRetry, TransferState::Case::pausing,
    TransferState::Case::paused,         TransferState::Case::removing,
    TransferState::Case::needsAttention, TransferState::Case::completed};

} // namespace

std::string_view rawValue(RetryReason reason) {
    switch (reason) {
    case RetryReason::connectionLost:
        return "connectionLost";
    case RetryReason::connectionTimedOut:
        return "connectionTimedOut";
    case RetryReason::stalled:
        return "stalled";
    case RetryReason::serverUnavailable:
        return "serverUnavailable";
    case RetryReason::credentialsUnavailable:
        return "credentialsUnavailable";
    }
    // Only a value outside the enumeration gets here. With no default label, a compiler can point
    // out a new reason that lacks a name; the switches below are built the same way.
    return "";
}

std::optional<RetryReason> retryReasonFromRawValue(std::string_view raw) {
    return fromRawValue(allRetryReasons, raw);
}

std::string_view rawValue(TransferIssue issue) {
    switch (issue) {
    case TransferIssue::credentialsRejected:
        return "credentialsRejected";
    case TransferIssue::hostKeyChanged:
        return "hostKeyChanged";
    case TransferIssue::secureConnectionFailed:
        return "secureConnectionFailed";
    case TransferIssue::serverUnsupported:
        return "serverUnsupported";
    case TransferIssue::resumeUnsupported:
        return "resumeUnsupported";
    case TransferIssue::permissionDenied:
        return "permissionDenied";
    case TransferIssue::sourceChanged:
        return "sourceChanged";
    case TransferIssue::destinationUnavailable:
        return "destinationUnavailable";
    case TransferIssue::diskFull:
        return "diskFull";
    case TransferIssue::folderTooLarge:
        return "folderTooLarge";
    case TransferIssue::localIO:
        return "localIO";
    case TransferIssue::interruptedRemoval:
        return "interruptedRemoval";
    case TransferIssue::unexpectedFailure:
        return "unexpectedFailure";
    case TransferIssue::unrequestableName:
        return "unrequestableName";
    }
    return "";
}

std::optional<TransferIssue> transferIssueFromRawValue(std::string_view raw) {
    return fromRawValue(allTransferIssues, raw);
}

std::string_view TransferState::caseName(Case stateCase) {
    switch (stateCase) {
    case Case::queued:
        return "queued";
    case Case::transferring:
        return "transferring";
    case Case::waitingToRetry:
        return "waitingToRetry";
    case Case::pausing:
        return "pausing";
    case Case::paused:
        return "paused";
    case Case::removing:
        return "removing";
    case Case::needsAttention:
        return "needsAttention";
    case Case::completed:
        return "completed";
    }
    return "";
}

std::optional<UUID> TransferState::activeAttemptID() const {
    // The case is tested first because std::get throws when the payload holds another type. It
    // also means that a state of these three cases must be built with an attempt identifier.
    if (case_ != Case::transferring && case_ != Case::pausing && case_ != Case::removing) {
        return std::nullopt;
    }
    return std::get<UUID>(payload_);
}

std::optional<TransferIssue> TransferState::issue() const {
    // Asks the payload and not the case, so a state has an issue exactly when a TransferIssue is
    // stored in it.
    if (const auto* issue = std::get_if<TransferIssue>(&payload_)) {
        return *issue;
    }
    return std::nullopt;
}

Json toJson(const TransferState& state) {
    const std::string_view name = TransferState::caseName(state.stateCase());
    Json fields = Json::object();
    // The accessors double as the test of the case: the first one that returns something decides
    // which fields are written. A state that none of them matches, such as paused, keeps `fields`
    // empty, and its name alone tells it apart.
    if (auto attemptID = state.activeAttemptID()) {
        fields["attemptID"] = json::encodeUUID(*attemptID);
    } else if (const auto* retry = state.retry()) {
        fields["at"] = json::encodeDate(retry->at);
        fields["reason"] = std::string(rawValue(retry->reason));
    } else if (auto issue = state.issue()) {
        // transferStateFromJson asks for this same key, so the two must change together.
        fields["_0"] = std::string(rawValue(*issue));
    } else if (const auto* destination = state.completedDestination()) {
        fields["destination"] = json::encodeURL(*destination);
    }
    return json::encodeCaseFields(name, std::move(fields));
}

namespace {

RetryReason decodeRetryReason(const Json& value, std::string_view context) {
    auto reason = retryReasonFromRawValue(json::decodeString(value, context));
    // An unknown reason is an error that names its place in the document; no default reason stands
    // in for it.
    if (!reason) {
        throw JsonDecodingError("unknown RetryReason at " + std::string(context));
    }
    return *reason;
}

TransferIssue decodeTransferIssue(const Json& value, std::string_view context) {
    auto issue = transferIssueFromRawValue(json::decodeString(value, context));
    if (!issue) {
        throw JsonDecodingError("unknown TransferIssue at " + std::string(context));
    }
    return *issue;
}

} // namespace

TransferState transferStateFromJson(const Json& value, std::string_view context) {
    json::expectObject(value, context);
    std::optional<TransferState::Case> found;
    // Counts every case key instead of stopping at the first. An object with both "queued" and
    // "paused" gives 2 and is refused, not read as whichever comes first in allCases. Keys that
    // name no case are not counted: beside "queued" such a key is ignored, while alone it leaves
    // the count at 0, which is refused too.
    int caseKeys = 0;
    for (TransferState::Case candidate : allCases) {
        if (value.contains(TransferState::caseName(candidate))) {
            found = candidate;
            ++caseKeys;
        }
    }
    if (caseKeys != 1) {
        throw JsonDecodingError("Invalid number of keys found, expected one. (TransferState at " +
                                std::string(context) + ")");
    }
    // `found` holds a value here, because the count is 1 only after an assignment to it.
    const std::string_view name = TransferState::caseName(*found);
    // The value under the key goes through expectObject for each case, even for queued and paused,
    // which read no field from it. The context passed on is now the case name, not the caller's.
    const Json& fields = json::expectObject(value.at(name), name);
    using Case = TransferState::Case;
    switch (*found) {
    case Case::queued:
        return TransferState::queued();
    case Case::transferring:
        return TransferState::transferring(json::field(fields, "attemptID", json::decodeUUID));
    case Case::waitingToRetry:
        // C++ leaves the order of these two arguments open, so when both fields are bad, either
        // may be the one reported.
        return TransferState::waitingToRetry(json::field(fields, "at", json::decodeDate),
                                             json::field(fields, "reason", decodeRetryReason));
    case Case::pausing:
        return TransferState::pausing(json::field(fields, "attemptID", json::decodeUUID));
    case Case::paused:
        return TransferState::paused();
    case Case::removing:
        return TransferState::removing(json::field(fields, "attemptID", json::decodeUUID));
    case Case::needsAttention:
        return TransferState::needsAttention(json::field(fields, "_0", decodeTransferIssue));
    case Case::completed:
        return TransferState::completed(json::field(fields, "destination", json::decodeURL));
    }
    // Each case in allCases returns above, so this is reached only if one is added to the list
    // without a branch here.
    throw JsonDecodingError("unknown TransferState");
}

} // namespace quillmere
