/*
 * Merges a server's listing of one folder into the download's manifest and plans the final name
 * once every entry is complete. mergeListing gathers its results in local lists and changes the
 * manifest only after the last check, so a listing that throws leaves it as it was. It does not
 * save: addListing does that, then passes the new entries on to materializeRange.
 * planPublicationWhenComplete also changes the manifest in memory alone, for a later save to
 * write.
 */
#include "QuillmereCore/Unicode.h"
#include "QuillmereTransfers/Disk/DestinationPublicationError.h"
#include "QuillmereTransfers/Disk/KeepBothPublisher.h"
#include "QuillmereTransfers/Disk/WorkArea/DownloadWorkArea.h"
#include "QuillmereTransfers/Job/DownloadError.h"

#include <algorithm>
#include <cerrno>
#include <numeric>
#include <unordered_set>

namespace quillmere {

namespace {

// Matches direct children only: for the parent {a}, {a, b} matches and {a, b, c} does not. The
// size is compared first, so that std::equal never reads past the end of a shorter path.
bool isChildOf(const DownloadManifest::Entry& entry, const std::vector<std::string>& parent) {
    const std::vector<std::string>& components = entry.localComponents;
    return components.size() == parent.size() + 1 &&
           std::equal(parent.begin(), parent.end(), components.begin());
}

// A file without a byte count gets no version at all; an approximate date is dropped and the size
// stands alone, so that no inexact date is recorded as the file's.
std::optional<RemoteFileVersion> listedVersion(const RemoteEntry& child) {
    if (child.kind != RemoteEntryKind::file || !child.byteCount) {
        return std::nullopt;
    }
    return RemoteFileVersion{*child.byteCount,
                             child.dateIsApproximate ? std::nullopt : child.modificationDate};
}

} // namespace

void DownloadWorkArea::addListing(const std::vector<RemoteEntry>& children, std::size_t parentIndex) {
    const std::size_t firstAdded = mergeListing(children, parentIndex);
    save();
    // When the listing brought nothing new, both bounds are equal and the range is empty.
    materializeRange(firstAdded, manifest_.entries.size());
}

std::size_t DownloadWorkArea::mergeListing(const std::vector<RemoteEntry>& children, std::size_t parentIndex,
                                           std::size_t unreadable,
                                           const std::function<bool(const std::string& path)>& requestable) {
    const DownloadManifest::Entry& parent = manifest_.entries.at(parentIndex);
    // A parent one level short of the limit still passes, as its children then lie exactly at
    // maximumDepth. An empty listing of a deeper folder throws too.
    if (parent.localComponents.size() > DownloadLimits::maximumDepth - 1) {
        throw DownloadError::folderTooDeep();
    }

    // Local names compare folded (canonical composition, case folded), so that two children never share a
    // name on a file system that ignores case or normalisation. Remote paths compare byte for byte: two
    // server items whose names differ only in normalisation are two files.
    std::unordered_set<std::string> usedNames;
    // Covers the whole manifest, while usedNames holds only this folder's children: a path may
    // occur once per download, a local name once per folder.
    std::unordered_set<std::string> knownPaths;
    knownPaths.reserve(manifest_.entries.size() + children.size());
    for (const DownloadManifest::Entry& entry : manifest_.entries) {
        knownPaths.insert(entry.remotePath);
        if (isChildOf(entry, parent.localComponents)) {
            usedNames.insert(unicode::foldedForComparison(entry.localComponents.back()));
        }
    }
    std::unordered_set<std::string> skippedPaths(manifest_.skipped.begin(), manifest_.skipped.end());
    std::unordered_set<std::string> unreadablePaths(manifest_.unreadable.begin(), manifest_.unreadable.end());
    std::unordered_set<std::string> unrequestablePaths(manifest_.unrequestable.begin(),
                                                       manifest_.unrequestable.end());
    const std::size_t baseLength = localURL(parentIndex).path().size() + 1;

    // By canonical composition, scalar by scalar (UTF-8 byte order is scalar order); stable, so equivalent
    // names keep the server's order.
    std::vector<std::string> sortKeys;
    sortKeys.reserve(children.size());
    for (const RemoteEntry& child : children) {
        sortKeys.push_back(unicode::nfc(child.name));
    }
    // Indices are sorted instead of the children, so that each index still finds both its child
    // and its sort key.
    std::vector<std::size_t> order(children.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return sortKeys[a] < sortKeys[b]; });

    std::vector<DownloadManifest::Entry> added;
    std::vector<std::string> newlySkipped;
    std::vector<std::string> newlyUnreadable;
    std::vector<std::string> newlyUnrequestable;
    // An item without a readable name has no path: it is counted under one of the folder's own, the same at
    // every listing of the folder.
    for (std::size_t n = 1; n <= unreadable; ++n) {
        // Numbered from 1 each time: if an earlier listing counted two and this one three, only
        // the third is new.
        std::string stand = unreadableStandIn(parent.remotePath, n);
        if (unreadablePaths.insert(stand).second) {
            newlyUnreadable.push_back(std::move(stand));
        }
    }
    for (const std::size_t index : order) {
        const RemoteEntry& child = children[index];
        const bool downloadable =
            child.kind == RemoteEntryKind::file || child.kind == RemoteEntryKind::directory;
        // Without a predicate every child passes. Kinds that are not downloadable are never asked
        // about and go on to the skipped list below.
        if (downloadable && requestable && !requestable(child.path)) {
            // Neither read nor listed, and nothing local is made for it: its name is no concern here.
            if (unrequestablePaths.insert(child.path).second) {
                newlyUnrequestable.push_back(child.path);
            }
            continue;
        }
        try {
            // Runs before the checks for known and skipped items, so one invalid name fails the
            // whole listing, even on an item that would add no entry.
            KeepBothPublisher::validateFileName(child.name);
        } catch (const DestinationPublicationError& error) {
            throw error.forItem(child.path, parent.remotePath);
        }
        // The insertion also catches a path that occurs twice within this listing: the first in
        // sorted order wins.
        if (!knownPaths.insert(child.path).second) {
            continue;
        }
        if (!downloadable) {
            if (skippedPaths.insert(child.path).second) {
                newlySkipped.push_back(child.path);
            }
            continue;
        }
        if (manifest_.entries.size() + added.size() >= DownloadLimits::maximumEntries) {
            throw DownloadError::tooManyEntries();
        }
        std::string localName = child.name;
        std::string folded = unicode::foldedForComparison(localName);
        // With A.txt and a.txt in one listing, A.txt sorts first and keeps its name; a.txt folds
        // to the same and takes variant 2, or the next free one. Each variant starts from the
        // server's name, so suffixes do not pile up.
        for (std::uint64_t n = 2; usedNames.contains(folded); ++n) {
            localName = KeepBothPublisher::candidateName(child.name, n);
            folded = unicode::foldedForComparison(localName);
        }
        // Measured in bytes after the variant is chosen, since a suffix can lengthen the name.
        if (baseLength + localName.size() > DownloadLimits::maximumPathBytes) {
            throw DownloadError::pathTooLong();
        }
        usedNames.insert(std::move(folded));

        DownloadManifest::Entry entry;
        entry.remotePath = child.path;
        entry.localComponents = parent.localComponents;
        entry.localComponents.push_back(std::move(localName));
        entry.kind = child.kind;
        entry.version = listedVersion(child);
        added.push_back(std::move(entry));
    }

    const std::size_t firstAdded = manifest_.entries.size();
    // This reference, like parent, points into the vector that is about to grow: both flags must
    // be set before the append, which may reallocate it.
    DownloadManifest::Entry& listedParent = manifest_.entries[parentIndex];
    listedParent.listed = true;
    listedParent.complete = true;
    std::move(added.begin(), added.end(), std::back_inserter(manifest_.entries));
    std::move(newlySkipped.begin(), newlySkipped.end(), std::back_inserter(manifest_.skipped));
    std::move(newlyUnreadable.begin(), newlyUnreadable.end(), std::back_inserter(manifest_.unreadable));
    std::move(newlyUnrequestable.begin(), newlyUnrequestable.end(),
              std::back_inserter(manifest_.unrequestable));
    return firstAdded;
}

// Leaves an existing plan alone, since publish() may have moved on to a higher variant.
void DownloadWorkArea::planPublicationWhenComplete() {
    if (manifest_.publishedDestination || manifest_.plannedDestination) {
        return;
    }
    const bool allComplete = std::all_of(manifest_.entries.begin(), manifest_.entries.end(),
                                         [](const DownloadManifest::Entry& entry) { return entry.complete; });
    if (!allComplete) {
        return;
    }
    try {
        KeepBothPublisher::validateFileName(preferredFileName_);
    } catch (const std::exception&) {
        return; // publish() reports it
    }
    // Variant 1 is also what publish() tries first, so with the same preferred name its own save
    // can find the plan already written.
    const std::string candidate = KeepBothPublisher::candidateName(preferredFileName_, 1);
    // A name that reads as a staging folder's gets no plan; publish() passes over it to the next
    // variant.
    if (!stagingJobID(candidate)) {
        manifest_.plannedDestination = destinationURL_.appendingPathComponent(candidate);
    }
}

} // namespace quillmere
