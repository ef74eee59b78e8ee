#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace quillmere {

struct FTPSConfiguration;

// The FTPS sessions that are logged in, counted by server and credentials, for the sessions one connector
// makes. A login the server refuses while another session with the same credentials is logged in cannot
// prove those credentials wrong: the server limits how many sessions a user may hold.
class FTPSLogins {
public:
    // Counts a session as logged in for as long as it lives.
    class Presence {
    public:
        Presence(std::shared_ptr<FTPSLogins> logins, std::string key);
        ~Presence();
        Presence(const Presence&) = delete;
        Presence& operator=(const Presence&) = delete;

    private:
        std::shared_ptr<FTPSLogins> logins_;
        std::string key_;
    };

    // Server, user and a digest of the password: never logged.
    static std::string key(const FTPSConfiguration& configuration);

    bool anyLoggedIn(const std::string& key) const;

private:
    void enter(const std::string& key);
    void leave(const std::string& key);

    mutable std::mutex mutex_;
    std::map<std::string, int, std::less<>> counts_;
};

} // namespace quillmere
