#pragma once

// clang-format off
// Before the engine's headers: moc's own preprocessor fails on <compare> when it is the first standard header
// it meets, as it is through RemoteEntry.h.
#include <QObject>
// clang-format on

#include "QuillmereCore/RemoteEntry.h"
#include "QuillmereCore/UUID.h"
#include "QuillmereUI/ConnectionWindow/FilePromiseWriter.h"
#include "QuillmereUI/ConnectionWindow/RemoteTable.h"

#include <QAbstractNativeEventFilter>
#include <QPointer>
#include <QTimer>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

class QMimeData;

namespace quillmere {

class QuillmereModel;

// Dragging remote files and folders out of a window onto a file manager's folder on X11, through the direct
// save protocol over XDND: the drag offers "XdndDirectSave0" and names the first file in a property of its
// selection window; the file manager writes the file's place there and asks for the selection, and the
// answer ('S' saved, 'E' error) waits until every dragged entry is a queued download into that folder. One
// FilePromiseWriter per entry does the queuing and answers once its download has arrived; its failures show
// in the application's error alert. Main thread.
class DirectSaveDrag final : public QObject, public QAbstractNativeEventFilter {
    Q_OBJECT

public:
    // The format the drag offers (and the property it names the file in).
    static constexpr char directSaveFormat[] = "XdndDirectSave0";
    // How long after a drop a drop target may still ask for the file.
    static constexpr int requestGraceMilliseconds = 10'000;

    // The remote table's drag hook for the window of `instanceID`: runs the drag of the entries from the
    // table (the table starts drags only on "xcb") and returns the action the target took.
    static RemoteTable::DragHook hook(QuillmereModel* model, UUID instanceID);

    ~DirectSaveDrag() override;

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

    // The writers of the dragged entries, in the table's order.
    const std::vector<std::shared_ptr<FilePromiseWriter>>& writers() const { return writers_; }

private:
    struct Atoms {
        std::uint32_t directSave = 0;
        std::uint32_t textPlain = 0;
        std::uint32_t selection = 0;
        std::uint32_t finished = 0;
    };
    struct Request {
        std::uint32_t time = 0;
        std::uint32_t requestor = 0;
        std::uint32_t selection = 0;
        std::uint32_t target = 0;
        std::uint32_t property = 0;
    };

    DirectSaveDrag(const std::vector<RemoteEntry>& entries, UUID instanceID, QuillmereModel* model);
    // The drag's data: one format, no contents.
    static QMimeData* makeMimeData();
    // The drag has ended with `action`: without a drop nothing will ask; after one, the target has a while.
    void dragEnded(Qt::DropAction action);
    void nameFirstFile();
    // The drop target's request: queue every entry into the folder it named, then reply.
    void answer();
    void reply(char byte);
    // Removes the property and the filter and goes away; `keepProperty` when a newer drag owns it now.
    void end(bool keepProperty = false);

    std::vector<std::shared_ptr<FilePromiseWriter>> writers_;
    const QPointer<QuillmereModel> model_;
    void* connection_ = nullptr; // xcb_connection_t
    Atoms atoms_;
    std::uint32_t source_ = 0; // the owner of XdndSelection: the window the drop target talks to
    std::optional<Request> request_;
    std::size_t waitingForQueue_ = 0;
    bool replied_ = false;
    bool ended_ = false;
    QTimer grace_;
};

} // namespace quillmere
