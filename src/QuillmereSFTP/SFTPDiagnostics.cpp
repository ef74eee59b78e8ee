#include "QuillmereSFTP/SFTPDiagnostics.h"

#include "QuillmereCore/CancellationError.h"
#include "QuillmereCore/Clock.h"
#include "QuillmereCore/ConnectionProfile.h"
#include "QuillmereCore/DiagnosticError.h"
#include "QuillmereSFTP/SFTPError.h"

namespace quillmere {

SFTPDiagnostics::SFTPDiagnostics(const ConnectionProfile& profile, std::shared_ptr<SFTPLogSink> sink)
    : id_(UUID::random()), started_(continuousTimeNow()), sink_(std::move(sink)) {
    info("Connection attempt; " + profile.logDescription());
}

std::string SFTPDiagnostics::prefix() const {
    return "session=" + id_.uuidString() + " ";
}

std::string SFTPDiagnostics::stage() const {
    std::lock_guard lock(mutex_);
    return stage_;
}

bool SFTPDiagnostics::closing() const {
    std::lock_guard lock(mutex_);
    return closing_;
}

void SFTPDiagnostics::enter(std::string_view stage) {
    {
        std::lock_guard lock(mutex_);
        stage_ = std::string(stage);
    }
    info("Stage started: " + std::string(stage));
}

void SFTPDiagnostics::info(std::string_view message) const {
    sink_->write(LogLevel::info, prefix() + std::string(message), std::source_location::current());
}

void SFTPDiagnostics::debug(std::string_view message) const {
    sink_->write(LogLevel::debug, prefix() + std::string(message), std::source_location::current());
}

void SFTPDiagnostics::failure(const std::exception_ptr& error, std::string_view operation) const {
    const std::string stage = this->stage();
    const auto elapsed = continuousTimeNow() - started_;
    const std::string message = "session=" + id_.uuidString() + " operation=" + std::string(operation) +
                                " stage=" + stage + " elapsed=" + durationText(elapsed) +
                                " raw=" + describe(error);
    sink_->write(isCancellation(error) ? LogLevel::debug : LogLevel::error, message,
                 std::source_location::current());
}

bool SFTPDiagnostics::isCancellation(const std::exception_ptr& error) const {
    try {
        if (error) {
            std::rethrow_exception(error);
        }
    } catch (const CancellationError&) {
        return true;
    } catch (const SFTPError& failed) {
        // A request still waiting when the application cut its own connection (a pause, a removal, a
        // quit, the cut after another request's failure) fails with the closed channel. That is the cut's
        // doing, not the server's: whatever cut it is logged for itself.
        return failed.errorCase() == SFTPError::Case::connectionClosed && closing();
    } catch (...) {
    }
    return false;
}

void SFTPDiagnostics::socketClosed() const {
    std::string stage;
    bool closing = false;
    {
        std::lock_guard lock(mutex_);
        stage = stage_;
        closing = closing_;
    }
    if (closing) {
        debug("Socket closed after cancellation/close");
        return;
    }
    sink_->write(LogLevel::warning, "session=" + id_.uuidString() + " Socket closed by peer during " + stage,
                 std::source_location::current());
}

void SFTPDiagnostics::markClosing() {
    std::lock_guard lock(mutex_);
    closing_ = true;
}

std::string SFTPDiagnostics::describe(const std::exception_ptr& error) {
    // Every error of the client's own layers (SFTP, SSH, sockets, name resolution) describes itself in its
    // family's form through its diagnostic text; anything else is written as its diagnostic text too.
    return diagnosticText(error);
}

} // namespace quillmere
