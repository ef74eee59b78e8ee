#include "QuillmereUI/Transfers/TransferRowContent.h"

#include "QuillmereUI/Toolkit/Formatters.h"
#include "QuillmereUI/Toolkit/VisibleServerText.h"

#include <QCoreApplication>
#include <QLocale>
#include <algorithm>
#include <cmath>
#include <limits>

namespace quillmere {

namespace {

using Case = TransferState::Case;
using Tint = TransferRowContent::Tint;
using StateButton = TransferRowContent::StateButton;
using NoteButton = TransferRowContent::NoteButton;

constexpr double largestByteCount = static_cast<double>(std::numeric_limits<std::int64_t>::max());

QString tr(const char* text) {
    return QCoreApplication::translate("TransferRow", text);
}

QString bytesText(std::uint64_t count) {
    return byteCountFormatter().string(count);
}

// The state the row shows: the queue's, except that a queued job whose attempt already reports (the queue
// and the attempt's reports are read at different moments) shows as transferring from its first report on.
Case shownCase(const TransferJob& job, const TransferActivity* activity) {
    if (job.state.is(Case::queued) && activity != nullptr) {
        return Case::transferring;
    }
    return job.state.stateCase();
}

struct StateLook {
    const char* symbol;
    Tint tint;
    StateButton button;
};

StateLook stateLook(const TransferState& state, Case shown) {
    switch (shown) {
    case Case::transferring:
        return {"arrow.down.circle.fill", Tint::accent, StateButton::pause};
    case Case::queued:
        return {"clock", Tint::secondary, StateButton::pause};
    case Case::waitingToRetry:
        return {"arrow.clockwise", Tint::orange, StateButton::resume};
    case Case::pausing:
        return {"pause.circle", Tint::secondary, StateButton::spinner};
    case Case::paused:
        return {"pause.circle", Tint::secondary, StateButton::resume};
    case Case::removing:
        return {"xmark.circle", Tint::secondary, StateButton::spinner};
    case Case::needsAttention:
        return {"exclamationmark.circle.fill", Tint::orange,
                state.isInterruptedRemoval() || state.isBeyondRetry() ? StateButton::none
                                                                      : StateButton::resume};
    case Case::completed:
        return {"checkmark.circle.fill", Tint::green, StateButton::reveal};
    }
    return {"clock", Tint::secondary, StateButton::none};
}

QString retryText(const TransferState::Retry& retry, Date now) {
    const double ahead = retry.at.secondsSince(now);
    if (ahead <= 0) {
        return tr("Reconnecting\u2026");
    }
    QString prefix = tr("Connection lost");
    if (retry.reason == RetryReason::credentialsUnavailable) {
        prefix = tr("Waiting for credentials");
    } else if (retry.reason == RetryReason::serverUnavailable) {
        // The server refused one more session for this account: nothing was lost.
        prefix = tr("Too many connections open on the server");
    }
    const auto seconds = static_cast<long long>(std::ceil(ahead));
    return prefix + QStringLiteral(" \u00B7 retry in ") + QString::number(std::max(0LL, seconds)) +
           QStringLiteral("s");
}

// A removal cut short whose retry had to leave the partial item, which nothing proved the download's: the
// job names it and stays until it is gone.
bool leftItemToTheUser(const TransferJob& job) {
    return job.state.isInterruptedRemoval() && job.leftItem.has_value();
}

QString issueText(const TransferJob& job) {
    switch (*job.state.issue()) {
    case TransferIssue::credentialsRejected:
        return tr("Authentication failed \u00B7 check connection credentials");
    case TransferIssue::interruptedRemoval:
        return leftItemToTheUser(job)
                   ? tr("Could not delete the partial data \u00B7 left for you to delete")
                   : tr("Could not delete the partial data \u00B7 removing once its folder is available");
    default:
        return tr("Needs attention");
    }
}

QString rateText(const TransferJob& job, const TransferActivity* activity) {
    // Only while bytes may arrive: a pausing attempt that a stalled disk holds moves nothing, whatever its
    // last measure said.
    if (activity == nullptr || !(activity->bytesPerSecond > 0) ||
        shownCase(job, activity) != Case::transferring) {
        return {};
    }
    // The largest count is not exactly a double: compare first, convert only what fits.
    const double rate = std::trunc(activity->bytesPerSecond);
    const std::int64_t bytes =
        rate >= largestByteCount ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(rate);
    return tr("%1/s").arg(byteCountFormatter().string(bytes));
}

// The published item's folder for a completed job, else the folder the download goes to.
URL folderOf(const TransferJob& job) {
    if (const URL* published = job.state.completedDestination()) {
        return published->deletingLastPathComponent();
    }
    return job.destination.directory;
}

QString abbreviatedPath(const QString& path, const QString& home) {
    if (!home.isEmpty() && home != QStringLiteral("/") &&
        (path == home || path.startsWith(home + QLatin1Char('/')))) {
        return QStringLiteral("~") + path.mid(home.size());
    }
    return path;
}

std::vector<NoteButton> noteButtons(const TransferJob& job) {
    const TransferState& state = job.state;
    const auto issue = state.issue();
    if (!issue) {
        return {};
    }
    if (*issue == TransferIssue::interruptedRemoval) {
        // Where an item was left, the folder is there: another would not help.
        return leftItemToTheUser(job) ? std::vector<NoteButton>{} : std::vector{NoteButton::locateFolder};
    }
    if (state.isBeyondRetry()) {
        return {NoteButton::openConnection}; // a restart would fail the same way
    }
    std::vector<NoteButton> buttons{NoteButton::openConnection, NoteButton::restart};
    if (*issue == TransferIssue::destinationUnavailable) {
        buttons.push_back(NoteButton::locateFolder);
    }
    return buttons;
}

// Whether the job's attempt still runs as the row shows it: a paused or stopped job's last report may
// linger until the next publication.
bool attemptShown(const TransferJob& job, const TransferActivity* activity) {
    const Case shown = shownCase(job, activity);
    return activity != nullptr &&
           (shown == Case::transferring || shown == Case::pausing || shown == Case::removing);
}

// The running attempt's latest count when there is one, the bytes received where it counts them (the queue
// records only durable bytes, and only now and then), else the queue's: a stopped job shows what it goes on
// from, never bytes its attempt received and then let go of.
std::uint64_t shownBytes(const TransferJob& job, const TransferActivity* activity) {
    if (!attemptShown(job, activity)) {
        return job.durableByteCount;
    }
    return activity->receivedBytes.value_or(activity->durableBytes.value_or(job.durableByteCount));
}

// What preparing a folder has done so far, while it prepares: the listings' items found, then the items made.
QString preparationText(const DownloadPreparation& preparation) {
    const QLocale locale;
    const QString count = locale.toString(static_cast<qulonglong>(preparation.count));
    if (preparation.step == DownloadPreparation::Step::listing) {
        return preparation.count == 1 ? tr("%1 item found").arg(count) : tr("%1 items found").arg(count);
    }
    const QString total = locale.toString(static_cast<qulonglong>(preparation.total));
    return preparation.total == 1 ? tr("%1 of %2 item made").arg(count, total)
                                  : tr("%1 of %2 items made").arg(count, total);
}

// The counts that lead a folder's byte text: what its preparation does while it prepares, else its files.
QString folderCountText(const TransferActivity& activity) {
    if (const auto& preparation = activity.preparation;
        preparation && (preparation->count > 0 || preparation->step == DownloadPreparation::Step::making)) {
        return preparationText(*preparation);
    }
    return activity.files ? fileCountText(*activity.files) : QString();
}

// While the bytes an earlier attempt kept are read against what the download recorded of them.
QString checkText(const DownloadCheck& check) {
    const std::uint64_t total = std::max<std::uint64_t>(check.total, 1);
    const auto percent = static_cast<int>(std::min(check.checked, total) * 100 / total);
    return tr("Checking what was downloaded \u00B7 %1%").arg(QLocale().toString(percent));
}

bool hasProgressBar(const TransferJob& job) {
    return !job.state.is(Case::completed) && job.remoteVersion && job.remoteVersion->byteCount > 0;
}

} // namespace

TransferRowShape transferRowShape(const TransferJob& job, bool connectionLine) {
    TransferRowShape shape;
    shape.connectionLine = connectionLine;
    shape.progressBar = hasProgressBar(job);
    // A transferring job may get a rate at any publication; its line is kept so the row does not jump.
    shape.progressLine = job.remoteVersion.has_value() || job.state.is(Case::transferring);
    shape.detail = rowDetail(job);
    shape.detailSelectable = shape.detail && job.state.is(Case::needsAttention);
    shape.noteButtons = noteButtons(job).size();
    return shape;
}

std::optional<std::string> rowDetail(const TransferJob& job) {
    std::optional<std::string> detail;
    if (job.statusDetail && (job.state.is(Case::completed) || job.state.is(Case::needsAttention))) {
        detail = job.statusDetail;
    }
    // One paragraph: the row shows every line break in a detail as a visible code.
    const auto append = [&](const QString& note) {
        detail = detail ? *detail + " " + note.toStdString() : note.toStdString();
    };
    if (job.besideItem && job.besideItemChanged) {
        append(tr("The partial download \u201C%1\u201D changed in the download folder: its bytes are no "
                  "longer those that were downloaded, so the download started again beside it and left it "
                  "as it is.")
                   .arg(QString::fromStdString(*job.besideItem)));
    } else if (job.besideItem) {
        append(tr("The earlier item \u201C%1\u201D is still in the download folder: it could "
                  "not be proven this download's own, so the download started again beside "
                  "it.")
                   .arg(QString::fromStdString(*job.besideItem)));
    }
    if (leftItemToTheUser(job)) {
        append(tr("\u201C%1\u201D is still in the download folder: it could not be proven this "
                  "download's own, so it was left for you to delete. Once it is gone, the download "
                  "leaves the list.")
                   .arg(QString::fromStdString(*job.leftItem)));
    }
    return detail;
}

QString remainingTimeText(double seconds) {
    if (!std::isfinite(seconds) || seconds <= 0) {
        return {};
    }
    using Unit = DurationFormatter::Unit;
    const double whole = std::ceil(seconds);
    if (whole < 60) {
        return durationFormatter().string(whole, Unit::seconds);
    }
    return durationFormatter().string(std::ceil(whole / 60) * 60, Unit::days | Unit::hours | Unit::minutes);
}

QString fileCountText(const DownloadFileCounts& files) {
    const QLocale locale;
    const QString done = locale.toString(static_cast<qulonglong>(files.done));
    const QString total = locale.toString(static_cast<qulonglong>(files.total));
    return files.total == 1 ? tr("%1 of %2 file").arg(done, total) : tr("%1 of %2 files").arg(done, total);
}

QString byteProgressText(const TransferJob& job, std::uint64_t total, const TransferActivity* activity) {
    QString text = tr("%1 of %2").arg(bytesText(shownBytes(job, activity)), bytesText(total));
    if (activity != nullptr && !job.state.is(Case::completed)) {
        if (const QString counts = folderCountText(*activity); !counts.isEmpty()) {
            text = counts + QStringLiteral(" \u00B7 ") + text;
        }
    }
    if (shownCase(job, activity) == Case::transferring && activity != nullptr && activity->secondsRemaining) {
        const QString remaining = remainingTimeText(*activity->secondsRemaining);
        if (!remaining.isEmpty()) {
            text += QStringLiteral(" \u00B7 ") + remaining;
        }
    }
    return text;
}

QString transferStatusText(const TransferJob& job, const TransferActivity* activity, Date now) {
    const TransferState& state = job.state;
    switch (shownCase(job, activity)) {
    case Case::transferring:
        if (activity != nullptr && activity->checking) {
            return checkText(*activity->checking);
        }
        if (activity != nullptr) {
            return QString::fromStdString(activity->phase);
        }
        return job.durableByteCount > 0 ? tr("Downloading") : tr("Connecting\u2026");
    case Case::queued:
        return tr("Queued");
    case Case::waitingToRetry:
        return retryText(*state.retry(), now);
    case Case::pausing:
        return tr("Pausing\u2026");
    case Case::paused:
        return tr("Paused");
    case Case::removing:
        return tr("Removing\u2026");
    case Case::needsAttention:
        return issueText(job);
    case Case::completed:
        return tr("Completed");
    }
    return {};
}

TransferRowContent transferRowContent(const TransferJob& job, const TransferActivity* activity,
                                      const std::optional<QString>& connectionName, Date now,
                                      const QString& home) {
    TransferRowContent row;
    const TransferState& state = job.state;
    const bool completed = state.is(Case::completed);
    row.isFolder = job.kind == RemoteEntryKind::directory;
    row.title = visibleServerText(job.destination.preferredFileName);
    row.connectionName = connectionName;
    const StateLook look = stateLook(state, shownCase(job, activity));
    row.stateSymbol = QString::fromLatin1(look.symbol);
    row.tint = look.tint;
    row.stateButton = look.button;
    row.status = transferStatusText(job, activity, now);
    if (job.remoteVersion) {
        const std::uint64_t total = job.remoteVersion->byteCount;
        row.bytes = completed ? bytesText(total) : byteProgressText(job, total, activity);
        if (hasProgressBar(job)) {
            row.progress =
                std::min(1.0, static_cast<double>(shownBytes(job, activity)) / static_cast<double>(total));
        }
    } else if (activity != nullptr && !completed && activity->preparation) {
        // A folder still being listed or made, before its size is known: what its preparation did so far,
        // and the bytes once there are any (a resumed download has some). Before its first listing ends
        // nothing is counted: a count of 0 would read as an empty folder.
        const std::uint64_t bytes = shownBytes(job, activity);
        if (activity->preparation->count > 0 || (activity->files && activity->files->done > 0) ||
            activity->preparation->step == DownloadPreparation::Step::making) {
            row.bytes = folderCountText(*activity);
        }
        if (bytes > 0) {
            row.bytes += (row.bytes.isEmpty() ? QString() : QStringLiteral(" \u00B7 ")) + bytesText(bytes);
        }
    } else if (activity != nullptr && activity->files && !completed) {
        // A folder still being listed: what is done so far, before its size is known.
        row.bytes = fileCountText(*activity->files) + QStringLiteral(" \u00B7 ") +
                    bytesText(shownBytes(job, activity));
    }
    row.rate = rateText(job, activity);
    // Folders named after the server's folders carry their names.
    row.folderPath = visibleServerText(folderOf(job).path());
    row.folderText = abbreviatedPath(row.folderPath, home);
    if (const std::optional<std::string> detail = rowDetail(job)) {
        // The detail may quote the server and the disk: the names left out, the words of refusals.
        row.detail = visibleServerText(*detail);
        row.detailSelectable = state.is(Case::needsAttention);
    }
    row.noteButtons = noteButtons(job);
    if (const auto* retry = state.retry()) {
        row.awaitsRetry = retry->at.secondsSince(now) > 0;
    }
    return row;
}

} // namespace quillmere
