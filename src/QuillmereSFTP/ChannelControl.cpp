/*
 * Pairs an abort flag with the connection's channel. attach() and abort() each write their half
 * and read the other under one mutex, so whichever comes second sees both and cuts the channel.
 * Cutting and waiting use a shared_ptr copy outside the lock, which also keeps the channel alive
 * meanwhile.
 */
#include "QuillmereSFTP/ChannelControl.h"

#include "QuillmereSFTP/ConnectionChannel.h"
#include "QuillmereSFTP/SFTPDiagnostics.h"

namespace quillmere {

ChannelControl::ChannelControl(std::shared_ptr<SFTPDiagnostics> diagnostics)
    : diagnostics_(std::move(diagnostics)) {}

void ChannelControl::attach(std::shared_ptr<ConnectionChannel> channel) {
    bool wasAborted = false;
    {
        std::lock_guard lock(mutex_);
        channel_ = channel;
        wasAborted = aborted_;
    }
    if (wasAborted && channel) {
        channel->cut();
    }
}

void ChannelControl::abort() noexcept {
    // The closing flag goes first, so the socket's closing is logged as expected, never as a loss.
    if (diagnostics_) {
        diagnostics_->markClosing();
    }
    std::shared_ptr<ConnectionChannel> channel;
    {
        std::lock_guard lock(mutex_);
        aborted_ = true;
        channel = channel_;
    }
    if (channel) {
        channel->cut();
    }
}

void ChannelControl::waitUntilClosed() const {
    // Taking a copy leaves mutex_ free during the wait, so abort() can still get in.
    auto channel = this->channel();
    if (channel) {
        channel->waitUntilClosed();
    }
}

bool ChannelControl::aborted() const {
    std::lock_guard lock(mutex_);
    return aborted_;
}

std::shared_ptr<ConnectionChannel> ChannelControl::channel() const {
    std::lock_guard lock(mutex_);
    return channel_;
}

} // namespace quillmere
