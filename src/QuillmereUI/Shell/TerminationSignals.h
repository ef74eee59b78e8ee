#pragma once

#include "QuillmereCore/FileDescriptor.h"

#include <QObject>
#include <csignal>

class QSocketNotifier;

namespace quillmere {

// Brings SIGTERM and SIGINT to the main thread's event loop, where the quit path can act on them: the handler
// does the one thing a handler may do, write the signal's number to one end of a socket pair, and a
// QSocketNotifier on the other end reads it. The handler finds the socket through one process-wide
// descriptor, so one instance exists at a time. Main thread.
class TerminationSignals final : public QObject {
    Q_OBJECT

public:
    // Installs the handlers. Throws std::system_error when the socket pair or a handler cannot be made, and
    // std::logic_error while another instance exists.
    explicit TerminationSignals(QObject* parent = nullptr);
    // Puts back the handlers that were there before.
    ~TerminationSignals() override;

Q_SIGNALS:
    void received(int signalNumber);

private:
    void drain();

    FileDescriptor readEnd_;
    FileDescriptor writeEnd_;
    QSocketNotifier* notifier_ = nullptr;
    struct sigaction previousTerm_ {};
    struct sigaction previousInt_ {};
};

} // namespace quillmere
