/*
 * Supplies the application's real editor and transfer list for a connection window, as factories
 * that the window calls when it needs a sheet or a pane.
 */
#include "QuillmereUI/AppModel/QuillmereModel.h"
#include "QuillmereUI/ConnectionWindow/ConnectionWindow.h"
#include "QuillmereUI/Transfers/TransferWindows.h"
#include "QuillmereUI/Trust/ConnectionEditorDialog.h"

namespace quillmere {

ConnectionWindow::Parts ConnectionWindow::modelParts(QuillmereModel& model, WindowOpener& opener) {
    Parts parts;
    // The model is captured by reference, here and in the saver, so it must outlive these parts
    // and each editor made from them.
    parts.editor = [&model](std::optional<ConnectionProfile> existing, QWidget* window) -> QDialog* {
        ProfileSaver saver = [&model](ConnectionProfile profile,
                                      std::optional<ConnectionCredential> credential,
                                      std::optional<UUID> retired) {
            return model.saveProfile(std::move(profile), std::move(credential), std::move(retired));
        };
        return new ConnectionEditorDialog(model, std::move(existing), std::move(saver), window);
    };
    parts.queuePane = queuePaneFactory(model, opener);
    return parts;
}

} // namespace quillmere
