#pragma once

#include "QuillmereUI/Settings/SettingsServices.h"
#include "QuillmereUI/Toolkit/Async.h"

#include <QString>
#include <QStringList>
#include <QWidget>
#include <optional>
#include <vector>

class QCheckBox;
class QComboBox;

namespace quillmere {

class QuillmereModel;

// The Notifications tab: whether the last finished download posts a notification and plays a sound, which
// sound, and a warning with a way to the desktop's settings when notifications are turned off there. Every
// control is bound to the application model; the permission is read again each time the tab shows and
// whenever the application becomes active while it is shown.
class NotificationSettingsView final : public QWidget {
    Q_OBJECT

public:
    // `services` as filled by SettingsServices::withDefaults(model).
    NotificationSettingsView(QuillmereModel& model, SettingsServices services, QWidget* parent = nullptr);
    ~NotificationSettingsView() override;

    // The program that opens the desktop's notification settings, by XDG_CURRENT_DESKTOP (a list separated by
    // colons); none on other desktops.
    struct Command {
        QString program;
        QStringList arguments;
        friend bool operator==(const Command&, const Command&) = default;
    };
    static std::optional<Command> notificationSettingsCommand(const QString& currentDesktop);

    // The sounds offered: the desktop's, then the chosen one when it is not among them.
    static std::vector<AlertSound> soundChoices(std::vector<AlertSound> available, const AlertSound& chosen);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void render();
    void refreshStatus();
    void openSystemSettings();

    QuillmereModel& model_;
    const SettingsServices services_;
    TaskHandle refresh_;
    // The desktop's sounds, read again each time the tab shows, and what the picker offers.
    std::vector<AlertSound> available_;
    std::vector<AlertSound> choices_;

    QCheckBox* notify_ = nullptr;
    QWidget* deniedRow_ = nullptr;
    QCheckBox* play_ = nullptr;
    QWidget* soundRow_ = nullptr;
    QComboBox* sound_ = nullptr;
};

} // namespace quillmere
