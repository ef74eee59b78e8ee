/*
 * Drives the folder picker's two questions, download and locate, through real QFileDialog panels
 * and checks the path each answer ends with. A test starts the question, finds the visible panel
 * among the window's children, finishes it by hand and only then runs the answer to its end, since
 * the answer depends on how the panel was closed. Each pass has its own window and picker and runs
 * the posted events while both still exist.
 */
#include "QuillmereUI/AppModel/PanelFolderPicker.h"
#include "support/TemporaryDirectory.h"
#include "support/ui/RunTask.h"

#include <QApplication>
#include <QFileDialog>
#include <QPointer>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <vector>

namespace quillmere {
namespace {

using testing::runPosted;

// The panel shown for `window`, window-modal on it.
QFileDialog* shownPanel(QWidget& window) {
    // A closed panel can stay a child of the window until it is deleted, so being visible is what
    // marks the current one. Null means that no panel is up, which lets a caller poll.
    for (auto* panel : window.findChildren<QFileDialog*>()) {
        if (panel->isVisible()) {
            return panel;
        }
    }
    return nullptr;
}

// Both panels end with the folder chosen, a name outside ASCII included, or with nothing when cancelled.
TEST(PanelFolderPicker, EndsWithTheChosenFolderOrNothing) {
    testing::TemporaryDirectory folder("panel-picker-");
    const std::filesystem::path chosen = folder.path() / "Überweisungen";
    std::filesystem::create_directory(chosen);
    struct Row {
        const char* name;
        bool locate;
        bool accept;
    };
    for (const Row& row : {Row{"download, chosen", false, true}, Row{"download, cancelled", false, false},
                           Row{"locate, chosen", true, true}, Row{"locate, cancelled", true, false}}) {
        SCOPED_TRACE(row.name);
        QWidget window;
        window.resize(800, 600);
        window.show();
        PanelFolderPicker picker;
        auto answer = row.locate ? picker.chooseLocateFolder(&window, LocateFolderPurpose::original, {})
                                 : picker.chooseDownloadFolder({"report.pdf"}, &window, {});
        // With no starts given, the panel has to be up when the call returns: nothing here runs
        // the event loop before this lookup. The next test passes starts and has to wait.
        QPointer<QFileDialog> panel = shownPanel(window);
        ASSERT_TRUE(panel);
        EXPECT_EQ(panel->windowModality(), Qt::WindowModal);
        if (row.accept) {
            panel->setDirectory(QString::fromStdString(folder.path().string()));
            // The panel shows the parent while the child is selected, so an answer taken from the
            // folder on display would be wrong.
            panel->selectFile(QString::fromStdString(chosen.string()));
        }
        // QFileDialog declares done() protected. The cast reaches the public one in QDialog, and
        // the virtual call still runs QFileDialog's own.
        static_cast<QDialog*>(panel.data())->done(row.accept ? QDialog::Accepted : QDialog::Rejected);
        const std::optional<std::filesystem::path> result = testing::runToEnd(std::move(answer));
        if (row.accept) {
            ASSERT_TRUE(result);
            EXPECT_EQ(std::filesystem::weakly_canonical(*result), std::filesystem::weakly_canonical(chosen));
        } else {
            EXPECT_EQ(result, std::nullopt);
        }
        runPosted();
    }
}

// The panel opens at the nearest folder that is there of the first start that has one; the folder is looked
// for off the main thread, and a window closed meanwhile gets no panel.
TEST(PanelFolderPicker, OpensAtTheNearestExistingFolderOfItsStarts) {
    testing::TemporaryDirectory folder("panel-picker-");
    const std::filesystem::path stick = folder.path() / "STICK";
    std::filesystem::create_directory(stick);
    for (const bool locate : {false, true}) {
        SCOPED_TRACE(locate ? "locate" : "download");
        QWidget window;
        window.resize(800, 600);
        window.show();
        PanelFolderPicker picker;
        // The first start has nothing but the root above it, which must not count as found. The
        // second lacks only its last part, so its parent STICK is expected.
        const std::vector<std::filesystem::path> starts{"/quillmere-no-such-disk/Downloads",
                                                        stick / "renamed"};
        auto answer = locate ? picker.chooseLocateFolder(&window, LocateFolderPurpose::original, starts)
                             : picker.chooseDownloadFolder({"report.pdf"}, &window, starts);
        ASSERT_TRUE(testing::waitUntil([&] { return shownPanel(window) != nullptr; }));
        QPointer<QFileDialog> panel = shownPanel(window);
        EXPECT_EQ(panel->directory().absolutePath(), QString::fromStdString(stick.string()));
        static_cast<QDialog*>(panel.data())->done(QDialog::Rejected);
        EXPECT_EQ(testing::runToEnd(std::move(answer)), std::nullopt);
        runPosted();
    }
    {
        SCOPED_TRACE("window closed first");
        auto window = std::make_unique<QWidget>();
        window->show();
        PanelFolderPicker picker;
        auto answer = picker.chooseDownloadFolder({"report.pdf"}, window.get(), {stick});
        // The window goes before the event loop has run here. The start folder exists, so an empty
        // answer can only come from the missing window.
        window.reset();
        EXPECT_EQ(testing::runToEnd(std::move(answer)), std::nullopt);
        runPosted();
    }
}

} // namespace
} // namespace quillmere
