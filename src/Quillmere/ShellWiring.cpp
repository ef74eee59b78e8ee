/*
 * Connects the settings window and the process arguments to the application model. The service
 * callbacks hold a guarded pointer to the model, while the window factory holds a plain reference,
 * so the model must outlive any call to that factory.
 */
#include "Quillmere/ShellWiring.h"

#include "QuillmereUI/Settings/SettingsWindow.h"
#include "QuillmereUI/Shell/InstanceMessage.h"
#include "QuillmereUI/Toolkit/FileManagerReveal.h"
#include "QuillmereUI/Transfers/TransferAlerts.h"

#include <QPointer>

namespace quillmere {

namespace {

// A task that ends at once, so a caller can await the callbacks below in the same way when the
// model is gone.
QCoro::Task<> nothing() {
    co_return;
}

} // namespace

SettingsServices settingsServices(QuillmereModel& model) {
    SettingsServices services;
    // QPointer turns null when the model is destroyed, and each callback tests it when called.
    const QPointer<QuillmereModel> guarded(&model);
    services.syncNow = [guarded] {
        return guarded ? guarded->syncNow() : nothing();
    };
    services.refreshNotificationStatus = [guarded] {
        return guarded ? guarded->refreshNotificationStatus() : nothing();
    };
    services.reveal = revealInFileManager;
    services.availableSounds = [] {
        return AlertSound::available();
    };
    return services;
}

void registerModelWindows(WindowManager& windows, QuillmereModel& model) {
    windows.setSettingsFactory(
        [&model]() -> QWidget* { return new SettingsWindow(model, settingsServices(model)); });
}

std::optional<QString> startupURL(const std::vector<std::string>& arguments) {
    const InstanceMessage message = InstanceMessage::fromArguments(arguments);
    if (!message.url) {
        return std::nullopt;
    }
    return QString::fromStdString(*message.url);
}

} // namespace quillmere
