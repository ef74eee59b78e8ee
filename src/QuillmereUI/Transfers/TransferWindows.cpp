/*
 * Connects the transfer panes, the All Transfers window and the menus to the application's model
 * and window manager. The pieces get callbacks instead of finding these objects themselves.
 * Registration stores a window factory and a menu contributor, and their bodies run when the
 * window manager calls them. Most callbacks hold plain references, so the model and the opener
 * must outlive them.
 */
#include "QuillmereUI/Transfers/TransferWindows.h"

#include "QuillmereUI/AppModel/QuillmereModel.h"
#include "QuillmereUI/Shell/WindowManager.h"
#include "QuillmereUI/Transfers/AllTransfersWindow.h"
#include "QuillmereUI/Transfers/ModelTransferActions.h"
#include "QuillmereUI/Transfers/TransferCommands.h"
#include "QuillmereUI/Trust/SharedErrorAlert.h"

#include <QPointer>
#include <string>

namespace quillmere {

namespace {

// The pointer is taken by value, so the coroutine keeps its own copy while suspended. When the
// model is already gone, the answer is an empty RestoredWindows.
QCoro::Task<RestoredWindows> takeWindowsToRestore(QPointer<QuillmereModel> model) {
    if (!model) {
        co_return RestoredWindows();
    }
    // The name the model logs for this request.
    std::string requester = "All Transfers window";
    QCoro::Task<RestoredWindows> taking = model->takeWindowsToRestore(std::move(requester));
    co_return co_await std::move(taking);
}

} // namespace

QueuePane::Services queuePaneServices(QuillmereModel& model, WindowOpener& opener) {
    QueuePane::Services services;
    services.actions = std::make_shared<ModelTransferActions>(model);
    services.fileManager = FileManagerReveal::desktop();
    // Both are captured by reference and used at each call, long after this function has returned.
    services.openConnectionWindow = [&model, &opener](const UUID& instanceID) {
        // A window already open connects again, so that what stopped the download shows there; a window
        // opened now connects anyway.
        model.requestReconnection(instanceID);
        opener.openConnectionWindow(instanceID);
    };
    return services;
}

QueuePaneFactory queuePaneFactory(QuillmereModel& model, WindowOpener& opener) {
    return [&model, &opener](const UUID& instanceID) -> QWidget* {
        // A new pane with services of its own at each call; the factory keeps no pointer to it, so
        // it is the caller's to place and delete.
        return new QueuePane(model, instanceID, queuePaneServices(model, opener));
    };
}

void registerTransferWindows(WindowManager& windows, QuillmereModel& model) {
    windows.setAllTransfersFactory([&windows, &model]() -> QWidget* {
        AllTransfersWindow::Services services;
        services.pane = queuePaneServices(model, windows);
        // A QPointer becomes null when its object is destroyed, so a claim or release that arrives
        // after the model's end does nothing, where a plain reference would dangle.
        const QPointer<QuillmereModel> owner(&model);
        services.claim = [owner] {
            if (owner) {
                owner->claimAllTransfers();
            }
        };
        services.release = [owner] {
            if (owner) {
                owner->releaseAllTransfers();
            }
        };
        services.takeWindowsToRestore = [owner] {
            return takeWindowsToRestore(owner);
        };
        services.openConnectionWindow = [&windows](const UUID& instanceID) {
            windows.openConnectionWindow(instanceID);
        };
        auto* window = new AllTransfersWindow(model, std::move(services));
        // Attached before the window is handed out, so the alert is in place by the time the
        // caller can show it.
        SharedErrorAlert::attach(window, model);
        return window;
    });
    // The commands are made anew for each set of menus passed in, so every window's menus get
    // their own.
    windows.addMenuContributor([&windows](const WindowMenus& menus) {
        TransferCommands commands;
        commands.openConnectionWindow = [&windows](const UUID& id) {
            windows.openConnectionWindow(id);
        };
        commands.openAllTransfers = [&windows] {
            windows.openAllTransfers();
        };
        installTransferCommands(menus.file, menus.windowMenu, commands);
    });
}

} // namespace quillmere
