/*
 * Builds the download, locate and private key panels and checks their texts, modes and starting
 * folders, then shows panels and answers them as a user would. The factories return panels without
 * a parent, so a test either owns one through a unique_ptr or passes it to presentPanel, after
 * which the panel deletes itself once answered. That deletion is deferred, so the tests flush it
 * by hand and watch the panel through a QPointer. The path cases work on a temporary folder tree,
 * while the texts are compared with literal English strings.
 */
#include "QuillmereUI/Toolkit/FilePanels.h"
#include "support/TemporaryDirectory.h"

#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <pwd.h>
#include <unistd.h>

namespace quillmere {
namespace {

// Deferred deletions normally wait for the event loop, which these tests do not run. The null
// receiver makes Qt deliver them for every object of this thread.
void deleteLaterNow() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// A panel without the label gives an empty string, so the comparison fails with a readable message
// instead of a null pointer being followed.
QString shownMessage(const QFileDialog& panel) {
    const auto* label = panel.findChild<QLabel*>(QStringLiteral("panel-message"));
    return label == nullptr ? QString() : label->text();
}

TEST(FilePanels, EachPanelCarriesItsTextsAndSettings) {
    struct Case {
        const char* name;
        std::unique_ptr<QFileDialog> panel;
        QString title;
        QString message;
        QString prompt;
        QFileDialog::FileMode mode;
    };
    // One item is named in the message, any other number is counted, zero included. The order of
    // the rows matters: the checks after the loop pick rows 0 and 4 by index.
    Case cases[] = {
        {"one item", std::unique_ptr<QFileDialog>(downloadFolderPanel({"report <final>.pdf"})),
         "Download to Folder", "Choose where to save report <final>.pdf.", "Download Here",
         QFileDialog::Directory},
        {"three items", std::unique_ptr<QFileDialog>(downloadFolderPanel({"a", "b", "c"})),
         "Download to Folder", "Choose where to save these 3 items.", "Download Here",
         QFileDialog::Directory},
        {"no items", std::unique_ptr<QFileDialog>(downloadFolderPanel({})), "Download to Folder",
         "Choose where to save these 0 items.", "Download Here", QFileDialog::Directory},
        {"locate", std::unique_ptr<QFileDialog>(locateFolderPanel()), "Locate Original Download Folder",
         QString::fromUtf8("Choose the original folder containing this download\u2019s partial files."),
         "Use Folder", QFileDialog::Directory},
        {"key", std::unique_ptr<QFileDialog>(privateKeyPanel()), "Choose SSH Private Key",
         "Choose an OpenSSH Ed25519 or PEM ECDSA private key.", "Use Key", QFileDialog::ExistingFile},
        // A server's name whose characters would act shows them written out.
        {"one item whose name holds controls",
         std::unique_ptr<QFileDialog>(downloadFolderPanel({"invoice\u202Efdp.exe\n"})), "Download to Folder",
         "Choose where to save invoice\\u{202E}fdp.exe\\u{000A}.", "Download Here", QFileDialog::Directory},
        {"locate on another disk",
         std::unique_ptr<QFileDialog>(locateFolderPanel(LocateFolderPurpose::anotherDisk)),
         "Choose Another Download Folder",
         "The disk or folder this download goes to refuses it. Choose a folder on another disk to download "
         "it to.",
         "Use Folder", QFileDialog::Directory},
    };
    for (auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        QFileDialog& panel = *testCase.panel;
        EXPECT_EQ(panel.windowTitle(), testCase.title);
        // The message is checked twice, once as panelMessage() reports it and once as the label in
        // the dialog shows it.
        EXPECT_EQ(panelMessage(&panel), testCase.message);
        EXPECT_EQ(panel.labelText(QFileDialog::Accept), testCase.prompt);
        EXPECT_EQ(panel.fileMode(), testCase.mode);
        // Qt's own dialog shows the message in a row of its own, as plain text.
        EXPECT_EQ(shownMessage(panel), testCase.message);
        EXPECT_EQ(panel.findChild<QLabel*>(QStringLiteral("panel-message"))->textFormat(), Qt::PlainText);
        // Into the build folder, for people to look at.
        panel.resize(720, 440);
        // Spaces in the case's name become hyphens, so "one item" is saved as
        // file-panel-one-item.png in the current directory.
        panel.grab().save(QDir::current().filePath(QStringLiteral("file-panel-") +
                                                   QString::fromLatin1(testCase.name).replace(' ', '-') +
                                                   QStringLiteral(".png")));
    }
    EXPECT_TRUE(cases[0].panel->testOption(QFileDialog::ShowDirsOnly));
    EXPECT_FALSE(cases[0].panel->testOption(QFileDialog::ReadOnly)) << "new folders can be made";

    // Row 4 is the private key panel. It must list hidden entries, as the .ssh folder's own name
    // begins with a dot.
    QFileDialog& key = *cases[4].panel;
    EXPECT_TRUE(key.filter().testFlag(QDir::Hidden));
    // The home folder comes from the user database and not from the HOME variable, which a test
    // run may have changed.
    const QString ssh = QString::fromLocal8Bit(::getpwuid(::getuid())->pw_dir) + QStringLiteral("/.ssh");
    // An account without this folder skips the check, since the panel then has to start elsewhere.
    if (QDir(ssh).exists()) {
        EXPECT_EQ(key.directory().absolutePath(), QDir(ssh).absolutePath());
    }
}

// A folder that was renamed or whose stick was ejected leads to the nearest folder above it that is still
// there; the root alone leads nowhere, and the next candidate is tried.
TEST(FilePanels, APanelStartsAtTheNearestExistingFolderOfTheFirstCandidateThatHasOne) {
    testing::TemporaryDirectory folder("panel-start-");
    const std::filesystem::path stick = folder.path() / "STICK";
    std::filesystem::create_directories(stick / "Downloads");
    using Paths = std::vector<std::filesystem::path>;
    struct Case {
        const char* name;
        Paths candidates;
        std::optional<std::filesystem::path> start;
    };
    // The search climbs one parent at a time: from gone/deeper to gone, neither of which exists,
    // then to the stick folder, which does. A path that climbs as far as the root counts as having
    // no start, and so does a relative one.
    const Case cases[] = {
        {"there", {stick / "Downloads"}, stick / "Downloads"},
        {"renamed", {stick / "Downloads-old"}, stick},
        {"folder and its parent gone", {stick / "gone" / "deeper"}, stick},
        {"a file is no folder", {stick / "Downloads" / "file.txt"}, stick / "Downloads"},
        {"only the root is left", {"/quillmere-no-such-disk/Downloads"}, std::nullopt},
        {"the next candidate", {"/quillmere-no-such-disk/Downloads", stick}, stick},
        {"relative", {"Downloads"}, std::nullopt},
        {"none", {}, std::nullopt},
    };
    // The file must exist before the loop: its case shows that a path which exists but is no
    // folder still leads to its parent.
    std::ofstream(stick / "Downloads" / "file.txt") << "x";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(nearestExistingFolder(c.candidates), c.start);
    }
    // An existing folder given as the start is used as it is.
    const std::unique_ptr<QFileDialog> panel(
        locateFolderPanel(LocateFolderPurpose::original, QString::fromStdString(stick.string())));
    EXPECT_EQ(panel->directory().absolutePath(), QString::fromStdString(stick.string()));
}

TEST(FilePanels, APanelOnAWindowIsWindowModalAndCancelIsDeliveredOnce) {
    QWidget window;
    window.resize(640, 480);
    window.show();
    QPointer<QFileDialog> panel = downloadFolderPanel({"a.txt"});
    std::vector<int> results;
    // The callback appends to a vector instead of setting a flag, so a second delivery would show
    // up as a second entry.
    presentPanel(panel, &window, [&](int result) { results.push_back(result); });
    ASSERT_TRUE(panel);
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(panel->parentWidget(), &window);
    EXPECT_EQ(panel->windowModality(), Qt::WindowModal);
    EXPECT_TRUE(panel->isWindow());

    auto* buttons = panel->findChild<QDialogButtonBox*>();
    ASSERT_NE(buttons, nullptr);
    // Clicking the real button takes the path a user's cancel takes through the dialog.
    buttons->button(QDialogButtonBox::Cancel)->click();
    // A second answer (QFileDialog hides done(), QDialog's is the same call) reaches nobody.
    static_cast<QDialog*>(panel.data())->done(QDialog::Rejected);
    EXPECT_EQ(results, std::vector<int>{QDialog::Rejected});
    // The results are checked before and after the deletion, because destroying the panel must not
    // deliver another answer.
    deleteLaterNow();
    EXPECT_FALSE(panel) << "the panel goes once it has answered";
    EXPECT_EQ(results.size(), 1u);
}

// With no window there is no parent to delete the panel, so its own deletion after the answer is
// what frees it.
TEST(FilePanels, APanelWithoutAWindowStandsFree) {
    QPointer<QFileDialog> panel = locateFolderPanel();
    int calls = 0;
    presentPanel(panel, nullptr, [&](int result) {
        ++calls;
        EXPECT_EQ(result, QDialog::Accepted);
    });
    ASSERT_TRUE(panel);
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(panel->parentWidget(), nullptr);
    EXPECT_EQ(panel->windowModality(), Qt::NonModal);
    // Calling done() directly gives the accepted result without going through accept(), so no
    // folder has to be chosen first.
    static_cast<QDialog*>(panel.data())->done(QDialog::Accepted);
    deleteLaterNow();
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(panel);
}

} // namespace
} // namespace quillmere
