#pragma once

#include "QuillmereUI/Settings/SettingsServices.h"
#include "QuillmereUI/Settings/SettingsTab.h"

#include <QTabWidget>
#include <vector>

namespace quillmere {

class QuillmereModel;

// The settings window: General, Notifications, Account (only with an account model) and Logging, as a
// top-level tab widget whose selection is the application model's settingsTab, so a reopened window shows
// the tab last chosen. It keeps no settings of its own.
class SettingsWindow final : public QTabWidget {
    Q_OBJECT

public:
    static constexpr int contentWidth = 560;
    static constexpr int contentHeight = 610;

    SettingsWindow(QuillmereModel& model, SettingsServices services, QWidget* parent = nullptr);

    // The tabs in their order.
    const std::vector<SettingsTab>& tabs() const { return tabs_; }

private:
    void addPane(SettingsTab tab, QWidget* pane, const QString& title, const QIcon& icon);
    void showModelTab();

    QuillmereModel& model_;
    std::vector<SettingsTab> tabs_;
};

} // namespace quillmere
