/*
 * Puts each pane into a scrolling tab and keeps the selection in step with the application model
 * in both directions. tabs_ runs parallel to the tab indexes and translates between an index and a
 * SettingsTab. A change in the model arrives through showModelTab(), and a change by the user goes
 * back through currentChanged.
 */
#include "QuillmereUI/Settings/SettingsWindow.h"

#include "QuillmereUI/AppModel/QuillmereModel.h"
#include "QuillmereUI/Settings/GeneralSettingsView.h"
#include "QuillmereUI/Settings/LoggingSettingsView.h"
#include "QuillmereUI/Settings/NotificationSettingsView.h"
#include "QuillmereUI/Settings/SettingsStyle.h"

#include <QScrollArea>
#include <QSignalBlocker>
#include <QTabBar>
#include <algorithm>

namespace quillmere {

SettingsWindow::SettingsWindow(QuillmereModel& model, SettingsServices services, QWidget* parent)
    : QTabWidget(parent), model_(model) {
    setObjectName(QStringLiteral("settings-window"));
    setWindowTitle(QStringLiteral("Settings"));
    setDocumentMode(true);
    // Done before any pane is created, because the panes receive these completed services.
    services = services.withDefaults(model);

    addPane(SettingsTab::general, new GeneralSettingsView(model, services), QStringLiteral("General"),
            settings::themeIcon("preferences-system", QStyle::SP_ComputerIcon));
    addPane(SettingsTab::notifications, new NotificationSettingsView(model, services),
            QStringLiteral("Notifications"),
            settings::themeIcon("preferences-desktop-notification", QStyle::SP_MessageBoxInformation));
    if (services.accountPane) {
        addPane(SettingsTab::account, services.accountPane(nullptr), QStringLiteral("Account"),
                settings::themeIcon("avatar-default", QStyle::SP_DirHomeIcon));
    }
    addPane(SettingsTab::logging, new LoggingSettingsView(model, services), QStringLiteral("Logging"),
            settings::themeIcon("text-x-generic", QStyle::SP_FileDialogDetailedView));

    // The first addTab() already makes General current, so the handler for currentChanged is
    // connected only after the model's tab is shown; earlier, it would overwrite the stored
    // choice.
    showModelTab();
    connect(&model_, &QuillmereModel::settingsTabChanged, this, &SettingsWindow::showModelTab);
    connect(this, &QTabWidget::currentChanged, this, [this](int index) {
        // The index is -1 when no tab is current.
        if (index >= 0 && static_cast<std::size_t>(index) < tabs_.size()) {
            model_.setSettingsTab(tabs_[static_cast<std::size_t>(index)]);
        }
    });
    // contentHeight leaves out the tab bar: with a bar 36 pixels high the window is 646 high.
    const int tabBarHeight = tabBar()->sizeHint().height();
    setFixedSize(contentWidth, contentHeight + tabBarHeight);
}

void SettingsWindow::addPane(SettingsTab tab, QWidget* pane, const QString& title, const QIcon& icon) {
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The scroll area takes ownership of the pane, which is why panes are created without a
    // parent.
    scroll->setWidget(pane);
    addTab(scroll, icon, title);
    // One entry per addTab(), in the same order. Without an account pane, logging is at index 2,
    // not 3, so the enum's value cannot serve as the index.
    tabs_.push_back(tab);
}

// A tab the window does not have (the account's, without an account model) shows General and leaves the
// model's choice as it was.
void SettingsWindow::showModelTab() {
    const auto position = std::find(tabs_.begin(), tabs_.end(), model_.settingsTab());
    const int index = position == tabs_.end() ? 0 : static_cast<int>(position - tabs_.begin());
    if (index != currentIndex()) {
        // Without the blocker, falling back to General would emit currentChanged and store General
        // in the model.
        const QSignalBlocker blocker(this);
        setCurrentIndex(index);
    }
}

} // namespace quillmere
