#pragma once

#include "QuillmereCore/Json.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
struct Response;
} // namespace httplib

namespace quillmere::testing {

// A scripted HTTP service on 127.0.0.1, on a port of its own, standing in for the maker's web service in
// tests of its client. Answers are scripted per method and target (the request line's target as sent,
// percent-encoding and query included), used in order, the last one repeating; anything unscripted gets 404.
// Every request is logged with its headers and its body. Stalled answers are held until releaseStalled() or
// the service's end, so a test can leave a client waiting for an answer that never comes.
class LoopbackService {
public:
    struct Answer {
        int status = 200;
        std::string body;
        std::string contentType = "application/json";
        std::vector<std::pair<std::string, std::string>> headers;
        bool stall = false;

        static Answer json(int status, std::string body) {
            Answer answer;
            answer.status = status;
            answer.body = std::move(body);
            return answer;
        }
        static Answer stalled() {
            Answer answer;
            answer.stall = true;
            return answer;
        }
    };

    struct Request {
        std::string method;
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers;
        // The body's first bytes (up to keptBodyBytes); its size and hash are always complete.
        std::string body;
        std::uint64_t bodyBytes = 0;
        std::string bodySHA256;

        // The named header's value (letter case aside), none when the request has no such header.
        std::optional<std::string> header(std::string_view name) const;
        Json json() const { return json::parse(body); }
    };

    static constexpr std::size_t keptBodyBytes = 64 * 1024;

    LoopbackService();
    ~LoopbackService();
    LoopbackService(const LoopbackService&) = delete;
    LoopbackService& operator=(const LoopbackService&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>".
    std::string baseURL() const;

    void answer(const std::string& method, const std::string& target, std::vector<Answer> answers);
    // Answers every request of `method` whose path (the target without its query) is `path` by calling
    // `responder`, on the service's thread, ahead of any script: for a peer whose answer depends on the
    // request (values the client made up, a page that redirects to what it was given).
    using Responder = std::function<Answer(const Request& request)>;
    void respond(const std::string& method, const std::string& path, Responder responder);
    std::vector<Request> requests() const;
    std::vector<Request> requests(std::string_view method, std::string_view target) const;
    // Lets every stalled answer, held now or later, go out.
    void releaseStalled();

private:
    Answer nextAnswer(const Request& request);
    void handle(Request request, const Answer& answer, httplib::Response& response);

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    std::uint16_t port_ = 0;

    mutable std::mutex mutex_;
    std::condition_variable released_;
    bool stallsReleased_ = false;
    std::map<std::pair<std::string, std::string>, std::vector<Answer>> scripts_;
    std::map<std::pair<std::string, std::string>, Responder> responders_;
    std::vector<Request> requests_;
};

} // namespace quillmere::testing
