/*
 * Turns a refusal by the transfer queue into text: a sentence for the user, fixed when the error
 * is built, and a short diagnostic form made on request. The one-argument constructor and
 * unsupportedVersion both end in the private constructor, which hands case and version to
 * messageFor and keeps the result. The version reaches the text only for unsupportedVersion.
 */
#include "QuillmereTransfers/Queue/TransferQueueError.h"

#include "QuillmereCore/ConnectionProfile.h"

namespace quillmere {

namespace {

std::string messageFor(TransferQueueError::Case errorCase, std::int64_t version) {
    using Case = TransferQueueError::Case;
    // There is no default label, so a value outside the enumerators falls through to the empty
    // string below. A new case needs its sentence here, its name in caseName and its place in
    // allCases.
    switch (errorCase) {
    case Case::unsupportedVersion:
        return "Quillmere could not apply the change because it does not recognize version " +
               std::to_string(version) + " of the saved transfer queue. Your transfers are unaffected.";
    case Case::invalidSnapshot:
        return "Quillmere could not apply the change because the transfer queue would no longer make sense. "
               "Your transfers are unaffected.";
    case Case::duplicateID:
        return "Quillmere could not apply the change because that item is already in the queue. Nothing was "
               "added, and your transfers are unaffected.";
    case Case::instanceNotFound:
        return "That connection is no longer open in Quillmere. Open the connection again and try once more.";
    case Case::instanceInUse:
        return "That connection window still has transfers in the queue, so Quillmere kept it. Its downloads "
               "are unaffected.";
    case Case::jobNotFound:
        return "That transfer is no longer in the queue. It may have finished or been removed already.";
    case Case::invalidConcurrencyLimit:
        // The bounds come from ConcurrencyLimit, so the sentence follows them when they change.
        return "The number of simultaneous downloads must be between " +
               std::to_string(ConcurrencyLimit::lowerBound) + " and " +
               std::to_string(ConcurrencyLimit::upperBound) + ".";
    case Case::invalidProgress:
        return "Quillmere could not record the download's progress, because more was reported than the file "
               "holds. The download itself is unaffected.";
    case Case::sourceChanged:
        return "The file on the server changed during the download. Use Restart to download the new version "
               "safely.";
    case Case::incompleteTransfer:
        return "The download cannot be marked as finished, because not all of the file has arrived yet. "
               "Quillmere will keep working on it.";
    case Case::cancellationInProgress:
        return "An earlier pause or removal has not finished yet. Wait for it to finish, then try again.";
    case Case::differentInstances:
        return "Transfers can only be reordered within the same connection.";
    }
    return {};
}

} // namespace

// Version 0 is a filler that messageFor ignores for the cases this constructor is meant for.
TransferQueueError::TransferQueueError(Case errorCase) : TransferQueueError(errorCase, 0) {}

// The sentence is built from the parameters rather than from case_ and version_, so it does not
// depend on the order of the members. Having it ready lets what(), which must not throw, return a
// pointer into message_; that pointer lives as long as the error.
TransferQueueError::TransferQueueError(Case errorCase, std::int64_t version)
    : case_(errorCase), version_(version), message_(messageFor(errorCase, version)) {}

TransferQueueError TransferQueueError::unsupportedVersion(std::int64_t version) {
    return TransferQueueError(Case::unsupportedVersion, version);
}

// The views point at string literals, so a caller may keep them after the error is gone.
std::string_view TransferQueueError::caseName(Case errorCase) {
    switch (errorCase) {
    case Case::unsupportedVersion:
        return "unsupportedVersion";
    case Case::invalidSnapshot:
        return "invalidSnapshot";
    case Case::duplicateID:
        return "duplicateID";
    case Case::instanceNotFound:
        return "instanceNotFound";
    case Case::instanceInUse:
        return "instanceInUse";
    case Case::jobNotFound:
        return "jobNotFound";
    case Case::invalidConcurrencyLimit:
        return "invalidConcurrencyLimit";
    case Case::invalidProgress:
        return "invalidProgress";
    case Case::sourceChanged:
        return "sourceChanged";
    case Case::incompleteTransfer:
        return "incompleteTransfer";
    case Case::cancellationInProgress:
        return "cancellationInProgress";
    case Case::differentInstances:
        return "differentInstances";
    }
    return "unknown";
}

std::string TransferQueueError::diagnosticText() const {
    // A view cannot be added to a literal, hence the std::string. With version 3 the result is
    // TransferQueueError.unsupportedVersion(3).
    std::string text = "TransferQueueError." + std::string(caseName(case_));
    if (case_ == Case::unsupportedVersion) {
        text += "(" + std::to_string(version_) + ")";
    }
    return text;
}

} // namespace quillmere
