#include "QuillmereUI/Transfers/QueuePane.h"
#include "QuillmereUI/Transfers/TransferListModel.h"
#include "QuillmereUI/Transfers/TransferListView.h"
#include "QuillmereUI/Transfers/TransferRowEditor.h"
#include "QuillmereUI/Transfers/TransferRowMenu.h"
#include "TransferRowFixture.h"
#include "TransferTestQueue.h"
#include "support/ui/RunTask.h"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <algorithm>
#include <gtest/gtest.h>

namespace quillmere {
namespace {

using testing::RowFixture;
using testing::waitUntil;
using Strings = std::vector<std::string>;
// A control or a menu item as a person meets it: its name and whether it can be used.
using Offer = std::pair<std::string, bool>;
using Offers = std::vector<Offer>;

// Rows in the states whose controls differ, in one connection's pane; only the keyboard drives it.
struct KeyboardFixture : RowFixture {
    KeyboardFixture() {
        const UUID a = queue.instance("A");
        queue.job("running", a, TransferState::transferring(UUID::random()));
        queue.job("queued", a);
        queue.job("paused", a, TransferState::paused());
        queue.job("waiting", a,
                  TransferState::waitingToRetry(Date::now().addingSeconds(60), RetryReason::stalled));
        queue.job("pausing", a, TransferState::pausing(UUID::random()));
        queue.job("removing", a, TransferState::removing(UUID::random()));
        queue.job("done", a, TransferState::completed(URL::fileURL("/downloads/done (1).zip")));
        queue.job("lost folder", a, TransferState::needsAttention(TransferIssue::destinationUnavailable));
        queue.job("refused", a, TransferState::needsAttention(TransferIssue::credentialsRejected));
        queue.job("stuck removal", a, TransferState::needsAttention(TransferIssue::interruptedRemoval));
        open(a, {560, 1400});
        pane->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(pane.get()));
    }

    TransferListView& view() const { return pane->listView(); }
    // Where a key goes: the open menu, else the widget with the keyboard focus.
    static void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QWidget* target = QApplication::activePopupWidget();
        if (target == nullptr) {
            target = QApplication::focusWidget();
        }
        ASSERT_NE(target, nullptr) << "nothing has the keyboard focus";
        QTest::keyClick(target, key, modifiers);
        // A person's keys come one at a time: what the window system makes of each (a menu taking the
        // keyboard, the window taking it back) is done before the next.
        testing::runPosted();
    }
    // Tab until `wanted` has the focus, as a person would.
    static void tabTo(const QWidget* wanted) {
        for (int step = 0; step < 40 && QApplication::focusWidget() != wanted; ++step) {
            press(Qt::Key_Tab);
        }
        ASSERT_EQ(QApplication::focusWidget(), wanted) << "Tab does not reach it";
    }
    // Focuses the list from the header and walks its rows to `name`'s.
    void goToRow(const std::string& name) {
        pane->findChild<QWidget*>(QStringLiteral("transfers-scope"))->setFocus(Qt::MouseFocusReason);
        tabTo(&view());
        press(Qt::Key_Home);
        const int row = *pane->listModel().row(queue.id(name));
        for (int step = 0; step < row; ++step) {
            press(Qt::Key_Down);
        }
        ASSERT_EQ(view().currentIndex().row(), row);
    }
    TransferRowMenu* openMenu(Qt::Key key = Qt::Key_Menu,
                              Qt::KeyboardModifiers modifiers = Qt::NoModifier) const {
        press(key, modifiers);
        return qobject_cast<TransferRowMenu*>(QApplication::activePopupWidget());
    }
    // An item's title as the menu shows it ("&&" is how a menu writes "&").
    static std::string shown(const QAction& item) {
        return QString(item.text()).replace(QStringLiteral("&&"), QStringLiteral("&")).toStdString();
    }
    // What the open menu offers, separators aside.
    static Offers offered(const QMenu& menu) {
        Offers offers;
        for (const QAction* item : menu.actions()) {
            if (!item->isSeparator() && item->isVisible()) {
                offers.emplace_back(shown(*item), item->isEnabled());
            }
        }
        return offers;
    }
    // What the row's controls on screen offer, by their accessible names or titles.
    Offers controls(const std::string& name) const {
        Offers offers;
        for (const QAbstractButton* button : editor(name)->findChildren<QAbstractButton*>()) {
            if (button->isVisibleTo(editor(name))) {
                const QString shown =
                    button->accessibleName().isEmpty() ? button->text() : button->accessibleName();
                offers.emplace_back(shown.toStdString(), button->isEnabled());
            }
        }
        return offers;
    }
    // Walks the open menu down to the item titled `title` and chooses it.
    static void choose(const QMenu& menu, const std::string& title) {
        for (int step = 0; step <= menu.actions().size() &&
                           (menu.activeAction() == nullptr || shown(*menu.activeAction()) != title);
             ++step) {
            press(Qt::Key_Down);
        }
        ASSERT_NE(menu.activeAction(), nullptr) << "the keyboard reaches no item";
        ASSERT_EQ(shown(*menu.activeAction()), title) << "the keyboard does not reach it";
        press(Qt::Key_Return);
    }
    // What the pane's collaborators were asked, in one list.
    Strings effects() const {
        Strings all = actions->calls();
        for (const std::string& item : fileManager->shown) {
            all.push_back("show " + item);
        }
        for (const std::string& folder : fileManager->opened) {
            all.push_back("open " + folder);
        }
        for (const UUID& instance : openedWindows) {
            all.push_back("window " + queue.name(instance));
        }
        if (pane->restarting()) {
            all.push_back("asks to restart " + queue.name(pane->restarting()->id));
        }
        return all;
    }
    void forgetEffects() {
        if (auto* alert = pane->findChild<QMessageBox*>(QStringLiteral("transfers-restart-alert"));
            alert != nullptr && alert->isVisible()) {
            press(Qt::Key_Escape);
            EXPECT_FALSE(alert->isVisible());
            // A window manager gives the window back the keyboard once its alert is gone; the offscreen
            // platform leaves that to the test.
            pane->activateWindow();
            EXPECT_TRUE(QTest::qWaitForWindowActive(pane.get()));
        }
        actions->clear();
        fileManager->shown.clear();
        fileManager->opened.clear();
        openedWindows.clear();
    }
};

// Every state's menu lists exactly the controls its row shows, under their own names, usable exactly when
// they are, and assistive tools read the same actions on the row.
TEST(TransferRowKeyboard, TheMenuOffersWhatTheRowsControlsOffer) {
    struct Case {
        const char* row;
        Strings titles; // in menu order
    };
    const std::string folder = "Open download folder: /downloads";
    const Case cases[] = {
        {"running", {"Pause download", folder, "Remove transfer"}},
        {"queued", {"Pause download", folder, "Remove transfer"}},
        {"paused", {"Resume download", folder, "Remove transfer"}},
        {"waiting", {"Resume download", folder, "Remove transfer"}},
        {"pausing", {folder, "Remove transfer"}},
        {"removing", {folder, "Remove transfer"}},
        {"done", {"Show in File Manager", folder, "Remove transfer"}},
        {"lost folder",
         {"Resume download", folder, "Open Connection", "Restart\u2026", "Locate Folder\u2026",
          "Remove transfer"}},
        {"refused", {"Resume download", folder, "Open Connection", "Restart\u2026", "Remove transfer"}},
        {"stuck removal", {folder, "Locate Folder\u2026", "Remove transfer"}},
    };
    KeyboardFixture fixture;
    for (const Case& each : cases) {
        SCOPED_TRACE(each.row);
        fixture.goToRow(each.row);
        TransferRowMenu* menu = fixture.openMenu();
        ASSERT_NE(menu, nullptr) << "the Menu key opens no menu";
        const Offers offers = KeyboardFixture::offered(*menu);
        Strings titles;
        for (const Offer& offer : offers) {
            titles.push_back(offer.first);
        }
        EXPECT_EQ(titles, each.titles);
        Offers sortedOffers = offers;
        Offers shown = fixture.controls(each.row);
        std::sort(sortedOffers.begin(), sortedOffers.end());
        std::sort(shown.begin(), shown.end());
        EXPECT_EQ(sortedOffers, shown) << "the menu and the row's controls differ";

        QAccessibleInterface* row = QAccessible::queryAccessibleInterface(&fixture.view())
                                        ->child(fixture.view().currentIndex().row());
        ASSERT_NE(row, nullptr);
        ASSERT_NE(row->actionInterface(), nullptr);
        Strings read;
        for (const QString& name : row->actionInterface()->actionNames()) {
            read.push_back(name.toStdString());
        }
        EXPECT_EQ(read, each.titles) << "assistive tools read other actions";

        KeyboardFixture::press(Qt::Key_Escape);
        EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
        EXPECT_EQ(QApplication::focusWidget(), &fixture.view()) << "the focus is back on the list";
    }
}

// From the keyboard alone each control's action runs on the row the keyboard is on: through the row's menu
// (the Menu key or Shift+F10), or with Delete as its remove button does, also from one of its buttons.
TEST(TransferRowKeyboard, EachActionRunsFromTheKeyboard) {
    enum class Way { menuKey, shiftF10, deleteKey, deleteInTheMenu, deleteOnItsButton };
    struct Case {
        const char* row;
        Way way;
        const char* item; // the menu item chosen
        Strings effects;
    };
    const Case cases[] = {
        {"running", Way::menuKey, "Pause download", {"pause running"}},
        {"paused", Way::shiftF10, "Resume download", {"resume paused"}},
        {"lost folder", Way::menuKey, "Resume download", {"resume lost folder"}},
        {"done", Way::menuKey, "Show in File Manager", {"show file:///downloads/done%20(1).zip"}},
        {"done", Way::shiftF10, "Open download folder: /downloads", {"open file:///downloads/"}},
        {"queued", Way::menuKey, "Remove transfer", {"remove queued"}},
        {"lost folder", Way::menuKey, "Open Connection", {"window A"}},
        {"lost folder", Way::menuKey, "Restart\u2026", {"asks to restart lost folder"}},
        {"stuck removal", Way::menuKey, "Locate Folder\u2026", {"locate stuck removal"}},
        {"waiting", Way::deleteKey, nullptr, {"remove waiting"}},
        {"removing", Way::deleteKey, nullptr, {"remove removing"}},
        {"paused", Way::deleteInTheMenu, nullptr, {"remove paused"}},
        {"refused", Way::deleteOnItsButton, nullptr, {"remove refused"}},
    };
    KeyboardFixture fixture;
    for (const Case& each : cases) {
        SCOPED_TRACE(std::string(each.row) + " " + (each.item != nullptr ? each.item : "Delete"));
        fixture.forgetEffects();
        switch (each.way) {
        case Way::menuKey:
        case Way::shiftF10: {
            fixture.goToRow(each.row);
            TransferRowMenu* menu = each.way == Way::menuKey
                                        ? fixture.openMenu()
                                        : fixture.openMenu(Qt::Key_F10, Qt::ShiftModifier);
            ASSERT_NE(menu, nullptr) << "no menu opens";
            KeyboardFixture::choose(*menu, each.item);
            EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
            break;
        }
        case Way::deleteKey:
            fixture.goToRow(each.row);
            KeyboardFixture::press(Qt::Key_Delete);
            break;
        case Way::deleteInTheMenu:
            // The key the menu shows beside its Remove item.
            fixture.goToRow(each.row);
            ASSERT_NE(fixture.openMenu(), nullptr);
            KeyboardFixture::press(Qt::Key_Delete);
            EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
            break;
        case Way::deleteOnItsButton:
            // The list's current row is another: the key acts on the row whose button has the focus.
            fixture.goToRow("running");
            KeyboardFixture::tabTo(
                fixture.editor(each.row)->findChild<QPushButton*>("transfer-open-connection"));
            KeyboardFixture::press(Qt::Key_Delete);
            break;
        }
        ASSERT_TRUE(waitUntil([&] { return !fixture.effects().empty(); })) << "nothing happened";
        testing::runPosted();
        EXPECT_EQ(fixture.effects(), each.effects);
    }
    EXPECT_EQ(fixture.actions->lastWindow, fixture.pane->window());
}

// A right click opens the menu of the row under the pointer, whichever row is current.
TEST(TransferRowKeyboard, ARightClickOpensTheMenuOfTheRowUnderThePointer) {
    KeyboardFixture fixture;
    fixture.goToRow("running");
    TransferListView& view = fixture.view();
    const QRect done = view.visualRect(
        fixture.pane->listModel().index(*fixture.pane->listModel().row(fixture.queue.id("done"))));
    const QPoint at(done.left() + 60, done.top() + 8);
    QContextMenuEvent click(QContextMenuEvent::Mouse, at, view.viewport()->mapToGlobal(at));
    QApplication::sendEvent(view.viewport(), &click);
    auto* menu = qobject_cast<TransferRowMenu*>(QApplication::activePopupWidget());
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->job(), fixture.queue.id("done"));
    KeyboardFixture::choose(*menu, "Show in File Manager");
    ASSERT_TRUE(waitUntil([&] { return !fixture.effects().empty(); }));
    EXPECT_EQ(fixture.effects(), Strings{"show file:///downloads/done%20(1).zip"});
}

// An open menu follows its job: a new state offers that state's actions; a job that leaves closes it.
TEST(TransferRowKeyboard, AnOpenMenuFollowsItsJob) {
    KeyboardFixture fixture;
    fixture.goToRow("running");
    TransferRowMenu* menu = fixture.openMenu();
    ASSERT_NE(menu, nullptr);
    fixture.queue["running"].state = TransferState::completed(URL::fileURL("/downloads/running"));
    fixture.published.publish(fixture.queue);
    testing::runPosted();
    ASSERT_TRUE(menu->isVisible());
    EXPECT_EQ(KeyboardFixture::offered(*menu).front(), (Offer{"Show in File Manager", true}));
    KeyboardFixture::choose(*menu, "Show in File Manager");
    ASSERT_TRUE(waitUntil([&] { return !fixture.effects().empty(); }));
    EXPECT_EQ(fixture.effects(), Strings{"show file:///downloads/running"});

    fixture.goToRow("queued");
    menu = fixture.openMenu();
    ASSERT_NE(menu, nullptr);
    fixture.queue.remove("queued");
    fixture.published.publish(fixture.queue);
    testing::runPosted();
    EXPECT_FALSE(menu->isVisible());
}

// A folder's name shows as it is, an ampersand too; a deep folder's path is shortened in the middle, and the
// item's tool tip holds the whole title.
TEST(TransferRowKeyboard, TheFolderItemShowsThePathAsItIs) {
    KeyboardFixture fixture;
    fixture.queue["queued"].destination.directory = URL::fileURL("/srv/R&D", true);
    const std::string deep = "/srv/" + std::string(200, 'x') + "/end";
    fixture.queue["paused"].destination.directory = URL::fileURL(deep, true);
    fixture.published.publish(fixture.queue);
    testing::runPosted();

    fixture.goToRow("queued");
    TransferRowMenu* menu = fixture.openMenu();
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(KeyboardFixture::offered(*menu).at(1).first, "Open download folder: /srv/R&D");
    KeyboardFixture::press(Qt::Key_Escape);

    fixture.goToRow("paused");
    menu = fixture.openMenu();
    ASSERT_NE(menu, nullptr);
    const QAction* folder = menu->actions().at(1);
    const std::string title = KeyboardFixture::shown(*folder);
    EXPECT_TRUE(title.starts_with("Open download folder: /srv/")) << title;
    EXPECT_TRUE(title.ends_with("/end")) << title;
    EXPECT_NE(title.find("\u2026"), std::string::npos) << title;
    EXPECT_EQ(folder->toolTip().toStdString(), "Open download folder: " + deep);
    EXPECT_LT(menu->sizeHint().width(), fixture.pane->width()) << "the menu stays narrower than the list";
    KeyboardFixture::press(Qt::Key_Escape);
}

// Assistive tools run a row's actions by the names they read, as the row's controls do.
TEST(TransferRowKeyboard, AssistiveToolsRunARowsActions) {
    KeyboardFixture fixture;
    TransferListView& view = fixture.view();
    QAccessibleInterface* list = QAccessible::queryAccessibleInterface(&view);
    const auto run = [&](const std::string& name, const QString& action) {
        QAccessibleInterface* row = list->child(*fixture.pane->listModel().row(fixture.queue.id(name)));
        row->actionInterface()->doAction(action);
    };
    run("running", "Pause download");
    run("paused", "Pause download"); // not offered there: nothing happens
    run("lost folder", "Locate Folder\u2026");
    run("queued", "Remove transfer");
    ASSERT_TRUE(waitUntil([&] { return fixture.effects().size() == 3; }));
    testing::runPosted();
    EXPECT_EQ(fixture.effects(), (Strings{"pause running", "locate lost folder", "remove queued"}));
    QAccessibleInterface* queued = list->child(*fixture.pane->listModel().row(fixture.queue.id("queued")));
    EXPECT_EQ(queued->actionInterface()->keyBindingsForAction("Remove transfer"),
              QStringList{QKeySequence(Qt::Key_Delete).toString(QKeySequence::NativeText)});
}

} // namespace
} // namespace quillmere
