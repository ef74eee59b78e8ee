/*
 * Asks logind over the system bus to block sleep and idle, and hands the result out as an activity
 * object that lasts as long as the inhibition. begin passes the name and reason to inhibit, which
 * returns either a descriptor or an invalid one with the failure described. Failure does not reach
 * the caller: begin still returns an activity, which then holds no lock.
 */
#include "QuillmerePlatform/LogindKeepAwake.h"

#include "QuillmereCore/FileDescriptor.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <systemd/sd-bus.h>

namespace quillmere {
namespace {

struct BusUnref {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
struct ErrorFree {
    void operator()(sd_bus_error* error) const { sd_bus_error_free(error); }
};

class InhibitorLock final : public KeepAwakeActivity {
public:
    explicit InhibitorLock(FileDescriptor descriptor) : descriptor_(std::move(descriptor)) {}

private:
    FileDescriptor descriptor_; // closing it ends the inhibition
};

// The inhibitor's descriptor, or the reason it could not be taken.
FileDescriptor inhibit(const std::string& who, const std::string& why, std::string& failure) {
    sd_bus* rawBus = nullptr;
    // sd-bus calls return a negative errno value, hence the negated result in the messages; fcntl
    // further down reports through errno itself.
    if (const int result = sd_bus_open_system(&rawBus); result < 0) {
        failure = std::string("system bus: ") + std::strerror(-result);
        return FileDescriptor();
    }
    const std::unique_ptr<sd_bus, BusUnref> bus(rawBus);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // Frees what the call stored in the error, not the struct, which lives on the stack.
    const std::unique_ptr<sd_bus_error, ErrorFree> errorGuard(&error);
    sd_bus_message* rawReply = nullptr;
    const int result = sd_bus_call_method(bus.get(), "org.freedesktop.login1", "/org/freedesktop/login1",
                                          "org.freedesktop.login1.Manager", "Inhibit", &error, &rawReply,
                                          "ssss", "sleep:idle", who.c_str(), why.c_str(), "block");
    const std::unique_ptr<sd_bus_message, MessageUnref> reply(rawReply);
    if (result < 0) {
        // Prefers the D-Bus error name from the reply, copied into a string before errorGuard
        // frees it; a failure without one falls back to the errno text.
        failure = error.name ? std::string(error.name) : std::string(std::strerror(-result));
        return FileDescriptor();
    }
    int descriptor = -1;
    if (const int read = sd_bus_message_read(reply.get(), "h", &descriptor); read < 0) {
        failure = std::string("reply: ") + std::strerror(-read);
        return FileDescriptor();
    }
    // The message owns its descriptor; keep a copy of our own.
    const int owned = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 3);
    if (owned < 0) {
        failure = std::string("descriptor: ") + std::strerror(errno);
        return FileDescriptor();
    }
    return FileDescriptor(owned);
}

} // namespace

LogindKeepAwake::LogindKeepAwake(std::string who) : who_(std::move(who)) {}

std::unique_ptr<KeepAwakeActivity> LogindKeepAwake::begin(std::string_view reason) {
    std::string failure;
    FileDescriptor descriptor = inhibit(who_, std::string(reason), failure);
    // The exchange lets one failure per object be logged, even with concurrent calls. A success
    // skips it and leaves the flag as it was.
    if (!descriptor.valid() && !reportedUnavailable_.exchange(true)) {
        logger_.warning("Keep-awake unavailable: logind inhibitor lock not taken reason=" + failure);
    }
    return std::make_unique<InhibitorLock>(std::move(descriptor));
}

} // namespace quillmere
