#pragma once

#include "QuillmereCore/Date.h"
#include "QuillmereTransfers/Coordinator/TransferViewState.h"
#include "QuillmereTransfers/Job/TransferJob.h"

#include <QString>
#include <optional>
#include <vector>

namespace quillmere {

// Everything one row of the transfer list shows, as text and choices, made once whenever the job, its
// activity or the clock's second changes, and then painted as often as needed.
struct TransferRowContent {
    enum class Tint { accent, secondary, orange, green };
    enum class StateButton { pause, resume, reveal, spinner, none };
    enum class NoteButton { openConnection, restart, locateFolder };

    bool isFolder = false;
    // The name the download is published under; also its tool tip.
    QString title;
    // Only where the list shows several connections.
    std::optional<QString> connectionName;
    // A symbol name as the icon lookup knows it.
    QString stateSymbol;
    Tint tint = Tint::secondary;
    QString status;
    // 0 to 1; absent without a known size.
    std::optional<double> progress;
    // Empty when there is nothing to say.
    QString bytes;
    QString rate;
    // The folder the download goes to or went to, as a path, and shortened with "~" for the home folder.
    QString folderPath;
    QString folderText;
    StateButton stateButton = StateButton::none;
    // The job's status detail under a job that needs attention (selectable) or a completed one (small).
    QString detail;
    bool detailSelectable = false;
    std::vector<NoteButton> noteButtons;
    // Whether the status line counts down to a retry that lies ahead.
    bool awaitsRetry = false;
};

// What decides a row's height: the parts it has. Read from the job alone, without formatting any text.
struct TransferRowShape {
    bool connectionLine = false;
    bool progressBar = false;
    bool progressLine = false;
    // The detail shown under the row (rowDetail), and whether it is the selectable kind.
    std::optional<std::string> detail;
    bool detailSelectable = false;
    std::size_t noteButtons = 0;
};

TransferRowShape transferRowShape(const TransferJob& job, bool connectionLine);

// What the row says under its progress: the status detail of a job that needs attention or completed, and
// in every state the earlier item the download started beside, which is still in its folder.
std::optional<std::string> rowDetail(const TransferJob& job);

// The row of `job`. `activity` is the job's live progress, if any; `connectionName` is given only where the
// list shows the jobs of several connections; `now` is the wall clock; `home` the user's home folder.
TransferRowContent transferRowContent(const TransferJob& job, const TransferActivity* activity,
                                      const std::optional<QString>& connectionName, Date now,
                                      const QString& home);

// The one-line sentence about the job's state.
QString transferStatusText(const TransferJob& job, const TransferActivity* activity, Date now);
// "<done> of <listed> files · " for a folder whose attempt counts its files, "<durable> of <total>", the
// running attempt's count when it has one, and the time left while the job transfers with a known estimate.
QString byteProgressText(const TransferJob& job, std::uint64_t total, const TransferActivity* activity);
// Seconds below a minute; otherwise whole minutes and up, rounded up. Empty for no time.
QString remainingTimeText(double seconds);
// "<done> of <total> files".
QString fileCountText(const DownloadFileCounts& files);

} // namespace quillmere
