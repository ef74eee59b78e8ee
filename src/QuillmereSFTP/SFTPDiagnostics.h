#pragma once

#include "QuillmereCore/UUID.h"
#include "QuillmereSFTP/SFTPLogSink.h"

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace quillmere {

struct ConnectionProfile;

// The log voice of one connection attempt and of the session it becomes. Every line starts with
// "session=<attempt id> ", so support can follow one connection through the log; failures are written as
// one line with the operation, the stage reached, the time since the attempt began and the raw error.
// Shared by the connect routine, the session, its open files and the I/O loop; safe on any thread.
class SFTPDiagnostics {
public:
    // Starts the attempt: new identifier, stage "validation", and the "Connection attempt; " line.
    SFTPDiagnostics(const ConnectionProfile& profile, std::shared_ptr<SFTPLogSink> sink);

    const UUID& id() const { return id_; }
    std::chrono::nanoseconds started() const { return started_; }
    std::string stage() const;
    bool closing() const;

    void enter(std::string_view stage);
    void info(std::string_view message) const;
    void debug(std::string_view message) const;
    // The failure line; at DEBUG level for a cancellation, and for a request that the application's own
    // cut of the connection failed; at ERROR otherwise.
    void failure(const std::exception_ptr& error, std::string_view operation) const;
    // The socket of the connection has closed: expected after markClosing(), a loss otherwise.
    void socketClosed() const;
    // The application itself is closing the connection from now on.
    void markClosing();

    // The raw text of an error for a failure line: the library family and case, never a secret.
    static std::string describe(const std::exception_ptr& error);

private:
    std::string prefix() const;
    bool isCancellation(const std::exception_ptr& error) const;

    const UUID id_;
    const std::chrono::nanoseconds started_;
    const std::shared_ptr<SFTPLogSink> sink_;
    mutable std::mutex mutex_;
    std::string stage_ = "validation";
    bool closing_ = false;
};

} // namespace quillmere
