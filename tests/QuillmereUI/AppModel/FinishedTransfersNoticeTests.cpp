/*
 * Checks how a finished set of downloads is put into words: two lists of jobs go in, completed and
 * stopped, and a title, a body and the destinations come out. Small builders make jobs in the
 * needed state, a table runs the wording through its cases, and a second test covers jobs whose
 * state does not fit the list they are in.
 */
#include "QuillmereTransfers/Job/TransferTestFixtures.h"
#include "QuillmereUI/Transfers/FinishedTransfersNotice.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace quillmere {
namespace {

// A job published as `path` (a folder when it ends in "/").
TransferJob completedAs(const std::string& path) {
    TransferJob job = testing::makeJob(UUID::random());
    job.state = TransferState::completed(URL::fileURL(path, path.ends_with('/')));
    return job;
}

// The preferred name is what the notice quotes; the "/srv/" source path never appears in an
// expected body.
TransferJob stoppedAs(const std::string& preferredName) {
    TransferJob job = testing::makeJob(UUID::random(), "/srv/" + preferredName, preferredName);
    job.state = TransferState::needsAttention(TransferIssue::sourceChanged);
    return job;
}

std::vector<TransferJob> stoppedJobs(const std::vector<std::string>& names) {
    std::vector<TransferJob> jobs;
    for (const auto& name : names) {
        jobs.push_back(stoppedAs(name));
    }
    return jobs;
}

// Each row is turned into jobs and the whole notice is compared. The destinations are expected to
// be those of the completed jobs alone, in the order given.
TEST(FinishedTransfersNotice, WordsEachFinishedSetAsItsWorkedExamplesSay) {
    struct Case {
        std::vector<std::string> completed; // published paths
        std::vector<std::string> stopped;   // preferred names
        std::string title;
        std::string body;
    };
    // At most two names are quoted and the rest are counted: a, b and c give two names "and 1
    // more". With one completed and one stopped job the title is the singular "Download Finished",
    // so stopped jobs do not add to its number. /Work/Downloads and /Home/Downloads are different
    // folders, yet the body says "are in Downloads", because the folder's name is what counts
    // there.
    const Case cases[] = {
        {{"/h/Downloads/report.pdf"}, {}, "Download Finished", "\u201Creport.pdf\u201D is in Downloads."},
        {{"/h/Downloads/a.zip", "/h/Downloads/b.zip"},
         {},
         "Downloads Finished",
         "\u201Ca.zip\u201D and \u201Cb.zip\u201D are in Downloads."},
        {{"/h/Downloads/a.zip", "/h/Desktop/b.zip", "/h/Desktop/c.zip"},
         {},
         "Downloads Finished",
         "\u201Ca.zip\u201D, \u201Cb.zip\u201D and 1 more finished."},
        {{"/Work/Downloads/a.zip", "/Home/Downloads/b.zip"},
         {},
         "Downloads Finished",
         "\u201Ca.zip\u201D and \u201Cb.zip\u201D are in Downloads."},
        {{"/h/Downloads/report.pdf"},
         {"disk.iso"},
         "Download Finished",
         "\u201Creport.pdf\u201D is in Downloads. \u201Cdisk.iso\u201D needs attention."},
        {{}, {"disk.iso"}, "Download Stopped", "\u201Cdisk.iso\u201D needs attention."},
        {{},
         {"a.iso", "b.iso", "c.iso", "d.iso"},
         "Downloads Stopped",
         "\u201Ca.iso\u201D, \u201Cb.iso\u201D and 2 more need attention."},
        // Published under a numbered name, a folder download by its own name, and names as they are.
        {{"/h/Downloads/report (2).pdf", "/h/Downloads/Photos/"},
         {},
         "Downloads Finished",
         "\u201Creport (2).pdf\u201D and \u201CPhotos\u201D are in Downloads."},
        {{}, {"x", "x"}, "Downloads Stopped", "\u201Cx\u201D and \u201Cx\u201D need attention."},
        // A server's control characters show written out, in the names and in the folder's name.
        {{"/h/Down\nloads/invoice\u202Efdp.exe"},
         {"two\nlines"},
         "Download Finished",
         "\u201Cinvoice\\u{202E}fdp.exe\u201D is in Down\\u{000A}loads. \u201Ctwo\\u{000A}lines\u201D needs "
         "attention."},
        {{}, {}, "Downloads Stopped", ""},
    };
    for (const auto& c : cases) {
        // The body labels a failing row; for the last row, with both lists empty, the label is
        // empty too.
        SCOPED_TRACE(c.body);
        std::vector<TransferJob> completed;
        std::vector<URL> destinations;
        for (const auto& path : c.completed) {
            completed.push_back(completedAs(path));
            // Dereferencing is fine here because completedAs has just put the job into the
            // completed state.
            destinations.push_back(*completed.back().state.completedDestination());
        }
        const FinishedTransfersNotice notice =
            FinishedTransfersNotice::make(completed, stoppedJobs(c.stopped));
        EXPECT_EQ(notice.title, c.title);
        EXPECT_EQ(notice.body, c.body);
        EXPECT_EQ(notice.destinations, destinations);
    }
}

TEST(FinishedTransfersNotice, CountsOnlyCompletedJobsAsCompletedAndNamesEveryStoppedJob) {
    // A job of the completed list that is not completed contributes nothing; a stopped job's state is not
    // read.
    TransferJob notCompleted = completedAs("/h/Downloads/a.zip");
    // The destination set by completedAs goes away with the old state, so neither a name nor a
    // destination may turn up in the notice.
    notCompleted.state = TransferState::paused();
    TransferJob stoppedButQueued = stoppedAs("b.iso");
    stoppedButQueued.state = TransferState::queued();

    const auto onlyStopped = FinishedTransfersNotice::make({notCompleted}, {stoppedButQueued});
    EXPECT_EQ(onlyStopped,
              (FinishedTransfersNotice{"Download Stopped", "\u201Cb.iso\u201D needs attention.", {}}));
    // With its only job ignored, this gives the same result as two empty lists: the plural title
    // and no body.
    EXPECT_EQ(FinishedTransfersNotice::make({notCompleted}, {}),
              (FinishedTransfersNotice{"Downloads Stopped", "", {}}));

    // Fourteen names, n0 to n13: two are quoted, which leaves 14 - 2 = 12 to be counted.
    std::vector<std::string> fourteen;
    for (int index = 0; index < 14; ++index) {
        fourteen.push_back("n" + std::to_string(index));
    }
    EXPECT_EQ(FinishedTransfersNotice::nameList(fourteen), "\u201Cn0\u201D, \u201Cn1\u201D and 12 more");
}

} // namespace
} // namespace quillmere
