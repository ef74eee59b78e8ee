/*
 * Runs an X11 direct-save drag, in which the source puts a file name into a window property and
 * the target replaces it with the URI to save to. The hook creates a drag object for each gesture
 * and runs Qt's drag loop, inside which the first file's name is published. A native event filter
 * takes the target's request before Qt sees it; answer then reads the destination and starts the
 * writers, and reply reports the outcome. A reply, an ignored drop or an expired grace period
 * leads to end, which takes effect once and schedules the object's deletion.
 */
#include "QuillmereUI/ConnectionWindow/DirectSaveDrag.h"

#include "QuillmereUI/AppModel/QuillmereModel.h"
#include "QuillmereUI/ConnectionWindow/DirectSaveURI.h"

#include <QDrag>
#include <QGuiApplication>
#include <QMimeData>
#include <cstdlib>
#include <cstring>
#include <string>
#include <xcb/xcb.h>

namespace quillmere {

namespace {

xcb_connection_t* x11Connection() {
    // The native interface is null when Qt runs on a platform other than X11, and the hook then
    // refuses the drag.
    auto* x11 = qGuiApp == nullptr ? nullptr : qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 == nullptr ? nullptr : x11->connection();
}

xcb_atom_t internAtom(xcb_connection_t* connection, const char* name) {
    // The 0 lets the server create an atom that doesn't exist yet. Replies are allocated by xcb
    // and freed by the caller; a null reply gives XCB_ATOM_NONE, and free() accepts it.
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
        nullptr);
    const xcb_atom_t atom = reply != nullptr ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    std::free(reply);
    return atom;
}

// The property's bytes when it has exactly `type`.
std::optional<std::string> readProperty(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t name,
                                        xcb_atom_t type) {
    // The length is counted in units of four bytes, so this reads at most 256 KiB.
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, window, name, type, 0, 64 * 1024), nullptr);
    std::optional<std::string> value;
    if (reply != nullptr && reply->type == type && reply->format == 8) {
        value.emplace(static_cast<const char*>(xcb_get_property_value(reply)),
                      static_cast<std::size_t>(xcb_get_property_value_length(reply)));
    }
    std::free(reply);
    return value;
}

// A promise's failure in the application's alert; the user's own cancellation shows nothing.
void showPromiseFailure(QuillmereModel* model, const std::exception_ptr& error) {
    try {
        // The pointer must not be null here; the callers pass a caught exception or one they have
        // tested.
        std::rethrow_exception(error);
    } catch (const UserCancelledError&) {
    } catch (const std::exception& failure) {
        if (model != nullptr) {
            model->setErrorMessage(std::string(failure.what()));
        }
    }
}

} // namespace

RemoteTable::DragHook DirectSaveDrag::hook(QuillmereModel* model, UUID instanceID) {
    QPointer<QuillmereModel> owner(model);
    // Shared by the calls and copies of the hook, so that a new drag finds the one before it. The
    // guarded pointer turns null when that drag has deleted itself.
    auto latest = std::make_shared<QPointer<DirectSaveDrag>>();
    return [owner, instanceID, latest](const std::vector<RemoteEntry>& entries, QWidget* source) {
        // The constructor needs the X11 connection and nameFirstFile takes the first writer, so
        // neither may be missing beyond this point.
        if (!owner || entries.empty() || x11Connection() == nullptr) {
            return Qt::IgnoreAction;
        }
        // One pointer, one drag: a drag that still waits for a late request gives up the shared property.
        if (*latest) {
            (*latest)->end(true);
        }
        QPointer<DirectSaveDrag> drag = new DirectSaveDrag(entries, instanceID, owner.data());
        *latest = drag;
        auto* qdrag = new QDrag(source);
        qdrag->setMimeData(makeMimeData());
        // The drag owns XdndSelection only once exec runs; this fires inside its loop.
        QTimer::singleShot(0, drag.data(), &DirectSaveDrag::nameFirstFile);
        // Copy: Qt has no direct-save action, and direct-save targets take a copy.
        const Qt::DropAction action = qdrag->exec(Qt::CopyAction, Qt::CopyAction);
        // The drag can end and be deleted while exec runs its own event loop.
        if (drag) {
            drag->dragEnded(action);
        }
        return action;
    };
}

DirectSaveDrag::DirectSaveDrag(const std::vector<RemoteEntry>& entries, UUID instanceID,
                               QuillmereModel* model)
    : model_(model), connection_(x11Connection()) {
    auto* connection = static_cast<xcb_connection_t*>(connection_);
    atoms_.directSave = internAtom(connection, directSaveFormat);
    atoms_.textPlain = internAtom(connection, "text/plain");
    atoms_.selection = internAtom(connection, "XdndSelection");
    atoms_.finished = internAtom(connection, "XdndFinished");
    writers_.reserve(entries.size());
    for (const RemoteEntry& entry : entries) {
        auto writer = std::make_shared<FilePromiseWriter>(entry, instanceID, model);
        writer->prepare();
        writers_.push_back(std::move(writer));
    }
    // A target may accept the drop and ask for the file only afterwards. The timer limits that
    // wait and leaves a request that has arrived alone.
    grace_.setSingleShot(true);
    grace_.setInterval(requestGraceMilliseconds);
    connect(&grace_, &QTimer::timeout, this, [this] {
        if (!request_) {
            end();
        }
    });
    // Until nameFirstFile has found the source window, the filter lets all events pass.
    qGuiApp->installNativeEventFilter(this);
}

DirectSaveDrag::~DirectSaveDrag() {
    if (qGuiApp != nullptr) {
        // end() normally removes the filter already, and removing it again does nothing. The
        // application object may be gone at shutdown.
        qGuiApp->removeNativeEventFilter(this);
    }
}

QMimeData* DirectSaveDrag::makeMimeData() {
    // No file exists yet: no URI list and no contents, only the offer to save directly.
    auto* data = new QMimeData();
    data->setData(QString::fromLatin1(directSaveFormat), QByteArray());
    return data;
}

void DirectSaveDrag::dragEnded(Qt::DropAction action) {
    // A request in hand is finished by reply, so the outcome of the drop no longer matters.
    if (request_) {
        return;
    }
    if (action == Qt::IgnoreAction) {
        end();
    } else {
        grace_.start();
    }
}

void DirectSaveDrag::nameFirstFile() {
    auto* connection = static_cast<xcb_connection_t*>(connection_);
    if (ended_ || connection == nullptr) {
        return;
    }
    xcb_get_selection_owner_reply_t* owner = xcb_get_selection_owner_reply(
        connection, xcb_get_selection_owner(connection, atoms_.selection), nullptr);
    source_ = owner != nullptr ? owner->owner : static_cast<xcb_window_t>(XCB_NONE);
    std::free(owner);
    // Without an owner nothing is published, and the filter stays passive because source_ is
    // XCB_NONE.
    if (source_ == XCB_NONE) {
        return;
    }
    // The property holds a single name, so the first entry stands for the whole drag; answer
    // places the others.
    const std::string name = writers_.front()->promisedFileName();
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, source_, atoms_.directSave, atoms_.textPlain, 8,
                        static_cast<std::uint32_t>(name.size()), name.data());
    xcb_flush(connection);
}

bool DirectSaveDrag::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    if (ended_ || source_ == XCB_NONE || eventType != "xcb_generic_event_t") {
        return false;
    }
    auto* event = static_cast<xcb_generic_event_t*>(message);
    // The top bit only marks events sent by another client, so it is masked off: 161 becomes 33, a
    // client message.
    switch (event->response_type & 0x7f) {
    case XCB_SELECTION_REQUEST: {
        const auto* asked = reinterpret_cast<const xcb_selection_request_event_t*>(event);
        // The first direct-save request on the source window is taken. Requests for other formats,
        // and a second one for this, go on to Qt.
        if (asked->owner != source_ || asked->selection != atoms_.selection ||
            asked->target != atoms_.directSave || request_) {
            return false;
        }
        // Taken before Qt answers it: the reply waits until the downloads are queued.
        request_ = Request{asked->time, asked->requestor, asked->selection, asked->target, asked->property};
        // Queued, so that the downloads start after the filter has returned and not inside event
        // dispatch.
        QMetaObject::invokeMethod(this, &DirectSaveDrag::answer, Qt::QueuedConnection);
        return true;
    }
    case XCB_CLIENT_MESSAGE: {
        const auto* client = reinterpret_cast<const xcb_client_message_event_t*>(event);
        // The target has finished without asking for the file, so nothing more will come. Once
        // there is a request, reply ends the drag instead. Qt still gets the message, as its own
        // drag waits for it.
        if (client->window == source_ && client->type == atoms_.finished && !request_) {
            QMetaObject::invokeMethod(
                this, [this] { end(); }, Qt::QueuedConnection);
        }
        return false;
    }
    default:
        return false;
    }
}

void DirectSaveDrag::answer() {
    auto* connection = static_cast<xcb_connection_t*>(connection_);
    // By now the target has replaced the published name in this property with the full URI.
    const std::string uri =
        readProperty(connection, source_, atoms_.directSave, atoms_.textPlain).value_or(std::string());
    URL destination;
    try {
        destination = directSaveDestination(uri, localHostName());
    } catch (...) {
        showPromiseFailure(model_.data(), std::current_exception());
        reply('E');
        return;
    }
    if (!model_) {
        reply('E');
        return;
    }
    // The target named one file; every other entry goes beside it under its own name.
    const URL folder = destination.deletingLastPathComponent();
    // Set to the full count before any writer starts, so an early signal can't bring it to zero
    // too soon. Three writers count 3, 2, 1, 0, and S goes out at the last.
    waitingForQueue_ = writers_.size();
    for (std::size_t index = 0; index < writers_.size(); ++index) {
        const std::shared_ptr<FilePromiseWriter>& writer = writers_[index];
        const URL place =
            index == 0 ? destination : folder.appendingPathComponent(writer->promisedFileName());
        // Connected before writePromise is called, so the signal can't be missed.
        connect(writer.get(), &FilePromiseWriter::queued, this, [this] {
            if (waitingForQueue_ > 0 && --waitingForQueue_ == 0) {
                reply('S');
            }
        });
        // The delivery may outlast both the drag and the model, so the callback holds guarded
        // pointers. A late failure still shows its alert if the model exists.
        writer->writePromise(place, [self = QPointer(this), model = model_](std::exception_ptr error) {
            if (!error) {
                return;
            }
            showPromiseFailure(model.data(), error);
            // Failed before its download was queued: the target learns of it now.
            if (self && self->waitingForQueue_ > 0) {
                // Zero stops the remaining writers from counting down to a success, and lets later
                // failures show only their alert.
                self->waitingForQueue_ = 0;
                self->reply('E');
            }
        });
    }
}

void DirectSaveDrag::reply(char byte) {
    auto* connection = static_cast<xcb_connection_t*>(connection_);
    // One answer for one request: later calls change nothing.
    if (replied_ || !request_ || connection == nullptr) {
        return;
    }
    replied_ = true;
    const Request& request = *request_;
    // An old client may leave the property empty; the convention for selections is then to use the
    // target atom in its place.
    const xcb_atom_t property = request.property != XCB_NONE ? request.property : request.target;
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, request.requestor, property, atoms_.directSave, 8,
                        1, &byte);
    xcb_selection_notify_event_t notify{};
    notify.response_type = XCB_SELECTION_NOTIFY;
    notify.time = request.time;
    notify.requestor = request.requestor;
    notify.selection = request.selection;
    notify.target = request.target;
    notify.property = property;
    xcb_send_event(connection, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char*>(&notify));
    xcb_flush(connection);
    end();
}

void DirectSaveDrag::end(bool keepProperty) {
    // The timer, the filter, reply and a newer drag can all lead here, and only the first call
    // counts.
    if (ended_) {
        return;
    }
    ended_ = true;
    grace_.stop();
    auto* connection = static_cast<xcb_connection_t*>(connection_);
    // A newer drag asks to keep the property, which it goes on to use itself. Otherwise the name
    // is taken off the source window.
    if (!keepProperty && connection != nullptr && source_ != XCB_NONE) {
        xcb_delete_property(connection, source_, atoms_.directSave);
        xcb_flush(connection);
    }
    qGuiApp->removeNativeEventFilter(this);
    // The writers live on in their deliveries; their answers no longer reach this drag.
    deleteLater();
}

} // namespace quillmere
