/*
 * Ties libssh pointers to the functions that free them, so that a unique_ptr releases each object
 * once.
 */
#pragma once

#include <libssh/libssh.h>
#include <memory>

namespace quillmere {

// Owners of libssh objects.
struct SSHSessionDeleter {
    void operator()(ssh_session session) const { ssh_free(session); }
};
// ssh_free() also frees the channels of its session, so a channel handle must be destroyed before
// the session's handle.
struct SSHChannelDeleter {
    void operator()(ssh_channel channel) const { ssh_channel_free(channel); }
};
struct SSHKeyDeleter {
    void operator()(ssh_key key) const { ssh_key_free(key); }
};
struct SSHStringDeleter {
    void operator()(char* text) const { ssh_string_free_char(text); }
};

using SSHSessionHandle = std::unique_ptr<ssh_session_struct, SSHSessionDeleter>;
using SSHChannelHandle = std::unique_ptr<ssh_channel_struct, SSHChannelDeleter>;
using SSHKeyHandle = std::unique_ptr<ssh_key_struct, SSHKeyDeleter>;
using SSHStringHandle = std::unique_ptr<char, SSHStringDeleter>;

} // namespace quillmere
