#include "QuillmereUI/AppModel/QuillmereModel.h"
#include "QuillmereUI/Toolkit/VisibleServerText.h"

#include <charconv>

namespace quillmere {

namespace {

std::string boolText(bool value) {
    return value ? "true" : "false";
}

// The shortest text that reads back as the same number.
std::string numberText(double value) {
    char buffer[32];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    return std::string(buffer, end);
}

// The case name, then what the case carries in parentheses.
std::string stateText(const TransferState& state) {
    std::string text(TransferState::caseName(state.stateCase()));
    if (const auto attempt = state.activeAttemptID()) {
        return text + "(attemptID: " + attempt->uuidString() + ")";
    }
    if (const auto* retry = state.retry()) {
        return text + "(at: " + numberText(retry->at.timeIntervalSinceReferenceDate) +
               ", reason: " + std::string(rawValue(retry->reason)) + ")";
    }
    if (const auto issue = state.issue()) {
        return text + "(" + std::string(rawValue(*issue)) + ")";
    }
    if (const auto* destination = state.completedDestination()) {
        return text + "(destination: " + destination->absoluteString() + ")";
    }
    return text;
}

std::string jobLine(const TransferJob& job) {
    const URL destination =
        job.destination.directory.appendingPathComponent(job.destination.preferredFileName);
    return "job=" + job.id.uuidString() + " instance=" + job.connectionInstanceID.uuidString() +
           " state=" + stateText(job.state) + " durableBytes=" + std::to_string(job.durableByteCount) +
           " failures=" + std::to_string(job.consecutiveFailureCount) + " destination=" + destination.path();
}

// A line that carries text from outside the application (a file name from a server, a host, an account from
// the maker's service), written as the application shows such text and then as a log line is: the report is
// read in terminals and editors, where a control character would act, and each written name must read back to
// one original (unescapedLogMessage, then serverTextFromVisible).
std::string reportLine(std::string_view line) {
    return sanitizedLogMessage(visibleServerText(line).toStdString());
}

} // namespace

std::string QuillmereModel::diagnosticSummary() const {
    std::vector<std::string> lines{
        "Saved profiles: " + std::to_string(profiles_.size()),
        "Instances: " + std::to_string(transfers_->instances.size()) +
            ", jobs: " + std::to_string(transfers_->jobs.size()),
        "Keep awake: " + boolText(keepAwake_),
        "Finish alerts: notification=" + boolText(notifyWhenFinished_) +
            " sound=" + (playSoundWhenFinished_ ? finishSound_.name : std::string("off")) +
            " authorization=" + std::to_string(static_cast<int>(notificationStatus_)),
    };
    if (const AccountModel* account = services_.account.get()) {
        for (const std::string& line : account->diagnosticSummary()) {
            lines.push_back(reportLine(line));
        }
    }
    for (const ConnectionProfile& profile : profiles_) {
        lines.push_back(reportLine(profile.logDescription() +
                                   " concurrencyLimit=" + std::to_string(profile.concurrencyLimit.value())));
    }
    for (const TransferJob& job : transfers_->jobs) {
        lines.push_back(reportLine(jobLine(job)));
    }
    std::string summary;
    for (const std::string& line : lines) {
        if (!summary.empty()) {
            summary += '\n';
        }
        summary += line;
    }
    return summary;
}

} // namespace quillmere
