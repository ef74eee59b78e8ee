/*
 * Completes a copy of the services, replacing only what is empty, so whatever the caller has set
 * stays. The account and its pane remain empty when the model has no account model, and a null
 * `updates` stays null; the other callables can be called afterwards without a test.
 */
#include "QuillmereUI/Settings/SettingsServices.h"

#include "QuillmereUI/Account/AccountSettingsView.h"
#include "QuillmereUI/AppModel/QuillmereModel.h"

#include <QDesktopServices>
#include <QProcess>
#include <QUrl>

namespace quillmere {

namespace {

// Ends at once, so callers can await a missing service like a real one.
QCoro::Task<> nothingToDo() {
    co_return;
}

// Opens the folder (a file's own folder) in the file manager.
void openContainingFolder(const std::filesystem::path& item) {
    // A path that does not exist is not a directory either, so its parent is opened.
    const std::filesystem::path folder = std::filesystem::is_directory(item) ? item : item.parent_path();
    QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(folder.string())));
}

} // namespace

SettingsServices SettingsServices::withDefaults(QuillmereModel& model) const {
    SettingsServices services = *this;
    if (AccountModel* account = model.account()) {
        if (services.account == nullptr) {
            services.account = account;
        }
        if (!services.accountPane) {
            // Captures the account model's pointer, so that model must still exist when the pane
            // is created.
            services.accountPane = [account](QWidget* parent) {
                return new AccountSettingsView(*account, parent);
            };
        }
    }
    if (!services.syncNow) {
        services.syncNow = nothingToDo;
    }
    if (!services.refreshNotificationStatus) {
        services.refreshNotificationStatus = nothingToDo;
    }
    if (!services.reveal) {
        services.reveal = openContainingFolder;
    }
    if (!services.availableSounds) {
        services.availableSounds = [] {
            return std::vector<AlertSound>();
        };
    }
    if (!services.startProgram) {
        services.startProgram = [](const QString& program, const QStringList& arguments) {
            return QProcess::startDetached(program, arguments);
        };
    }
    return services;
}

} // namespace quillmere
