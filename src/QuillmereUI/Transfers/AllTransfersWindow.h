#pragma once

#include "QuillmereCore/UUID.h"
#include "QuillmereUI/AppModel/WindowLayout.h"
#include "QuillmereUI/Toolkit/Async.h"
#include "QuillmereUI/Transfers/QueuePane.h"

#include <QCoro/QCoroTask>
#include <QMainWindow>
#include <functional>

namespace quillmere {

class QuillmereModel;

// The one window that lists the transfers of every connection. While it is open the model counts it as open
// (the saved window layout records it); when it is the first window shown in a process, it reopens the
// connection windows of the saved layout. Deleted when closed. Main thread.
class AllTransfersWindow final : public QMainWindow {
    Q_OBJECT

public:
    struct Services {
        // The pane's engine calls and file manager; its Open Connection opens `openConnectionWindow`.
        QueuePane::Services pane;
        // The model's count of open All Transfers windows.
        std::function<void()> claim;
        std::function<void()> release;
        // The saved layout, handed to the first window of the process that asks; empty afterwards.
        std::function<QCoro::Task<RestoredWindows>()> takeWindowsToRestore;
        // Raises the connection window of an instance, or opens one for it.
        std::function<void(const UUID& instanceID)> openConnectionWindow;
    };

    static constexpr QSize minimumContentSize{460, 400};

    AllTransfersWindow(QuillmereModel& model, Services services, QWidget* parent = nullptr);
    ~AllTransfersWindow() override;

    QueuePane& pane() const { return *pane_; }
    bool isClaimed() const { return claimed_; }

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void claim();
    void release();
    void restoreWindows();

    Services services_;
    QueuePane* pane_;
    bool claimed_ = false;
    TaskHandle restoring_;
};

} // namespace quillmere
