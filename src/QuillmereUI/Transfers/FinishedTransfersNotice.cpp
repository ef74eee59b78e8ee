/*
 * Composes the title and body of one notice from the completed and the stopped jobs. Published
 * destinations are collected first and decide the wording: with none, the notice speaks only of
 * stopped downloads; otherwise the finished ones lead and the stopped sentence is appended. Names
 * pass through the visible-text helpers, while the destinations are kept as they are.
 */
#include "QuillmereUI/Transfers/FinishedTransfersNotice.h"

#include "QuillmereUI/Toolkit/VisibleServerText.h"

#include <set>

namespace quillmere {

namespace {

// The names are the server's: shown in a notification, their controls are written out.
std::string shown(const std::string& name) {
    return visibleServerText(name).toStdString();
}

} // namespace

// At most two names are spelled out: three names a, b and c give “a”, “b” and 1 more.
std::string FinishedTransfersNotice::nameList(const std::vector<std::string>& names) {
    return quotedServerNames(names, 2);
}

FinishedTransfersNotice FinishedTransfersNotice::make(const std::vector<TransferJob>& completed,
                                                      const std::vector<TransferJob>& stopped) {
    FinishedTransfersNotice notice;
    for (const TransferJob& job : completed) {
        // A completed job without a published destination is left out, so the counts and wording
        // below follow the destinations, not the length of `completed`.
        if (const URL* published = job.state.completedDestination()) {
            notice.destinations.push_back(*published);
        }
    }
    std::vector<std::string> stoppedNames;
    for (const TransferJob& job : stopped) {
        stoppedNames.push_back(job.destination.preferredFileName);
    }
    std::string stoppedSentence;
    if (!stoppedNames.empty()) {
        stoppedSentence =
            nameList(stoppedNames) + (stoppedNames.size() == 1 ? " needs attention." : " need attention.");
    }

    if (notice.destinations.empty()) {
        notice.title = stoppedNames.size() == 1 ? "Download Stopped" : "Downloads Stopped";
        notice.body = stoppedSentence;
        return notice;
    }

    const bool one = notice.destinations.size() == 1;
    std::vector<std::string> completedNames;
    // Folders are told apart by name only: two folders called Downloads read as one.
    std::set<std::string> folderNames;
    // Duplicates collapse in the set: /x/Downloads/a and /y/Downloads/b leave one folder name,
    // giving “a” and “b” are in Downloads. With /y/Music/b there are two, and the body ends in
    // "finished." instead.
    for (const URL& published : notice.destinations) {
        completedNames.push_back(published.lastPathComponent());
        folderNames.insert(published.deletingLastPathComponent().lastPathComponent());
    }
    notice.title = one ? "Download Finished" : "Downloads Finished";
    notice.body = nameList(completedNames);
    if (folderNames.size() == 1) {
        notice.body += (one ? " is in " : " are in ") + shown(*folderNames.begin()) + ".";
    } else {
        notice.body += " finished.";
    }
    if (!stoppedSentence.empty()) {
        notice.body += " " + stoppedSentence;
    }
    return notice;
}

} // namespace quillmere
