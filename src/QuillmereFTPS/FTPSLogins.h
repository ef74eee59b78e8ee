#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct FTPSCurlRequest;

namespace quillmere {

class FTPSConnectionShare;
struct FTPSConfiguration;

// The open FTPS sessions of one connector, by server and credentials, and through them the control
// connections on which that server accepted those credentials and that still stand. A login the server
// refuses while such a connection of another request is logged in cannot prove the credentials wrong: the
// server limits how many sessions a user may hold. Once no other connection is logged in, the same refusal
// can mean nothing but refused credentials: the password was changed, the account locked or expired.
class FTPSLogins {
public:
    // Lists a session's connections among those of its credentials while the session is open.
    class Presence {
    public:
        Presence(std::shared_ptr<FTPSLogins> logins, std::string key,
                 std::shared_ptr<FTPSConnectionShare> share);
        ~Presence();
        Presence(const Presence&) = delete;
        Presence& operator=(const Presence&) = delete;

    private:
        std::shared_ptr<FTPSLogins> logins_;
        std::string key_;
        std::shared_ptr<FTPSConnectionShare> share_;
    };

    // Server, user and a digest of the password: never logged.
    static std::string key(const FTPSConfiguration& configuration);

    // Whether a connection of the open sessions with these credentials is logged in now, other than the one
    // `refused` (a request of any session) tried: a request's own reconnection never counts itself.
    bool othersLoggedIn(const std::string& key, const FTPSCurlRequest* refused) const;

private:
    void enter(const std::string& key, const std::shared_ptr<FTPSConnectionShare>& share);
    void leave(const std::string& key, const std::shared_ptr<FTPSConnectionShare>& share);

    mutable std::mutex mutex_;
    std::map<std::string, std::vector<std::shared_ptr<FTPSConnectionShare>>, std::less<>> shares_;
};

} // namespace quillmere
