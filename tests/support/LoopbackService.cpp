/*
 * Runs an HTTP server on a free loopback port in its own thread, giving the answers a test has set
 * up and keeping the requests. A route handler turns a request into a record, nextAnswer picks the
 * answer, and handle stores the record, waits if the answer stalls, and fills the response. One
 * mutex guards the scripts, responders, records and stall flag, which the test and the server's
 * threads share.
 */
#include "support/LoopbackService.h"

#include "QuillmereCore/Crypto.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <httplib.h>
#include <stdexcept>

namespace quillmere::testing {

namespace {

// Ignores case, as HTTP header names do. Names of different length are unequal, and the casts
// matter because std::tolower is undefined for negative char values.
bool sameName(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

LoopbackService::Request recordOf(const httplib::Request& request) {
    LoopbackService::Request record;
    record.method = request.method;
    record.target = request.target;
    for (const auto& [name, value] : request.headers) {
        record.headers.emplace_back(name, value);
    }
    return record;
}

} // namespace

// Gives the first match when a header is repeated.
std::optional<std::string> LoopbackService::Request::header(std::string_view name) const {
    const auto found = std::find_if(headers.begin(), headers.end(),
                                    [&](const auto& header) { return sameName(header.first, name); });
    if (found == headers.end()) {
        return std::nullopt;
    }
    return found->second;
}

LoopbackService::LoopbackService() : server_(std::make_unique<httplib::Server>()) {
    // One request per connection, as the client never reuses one.
    server_->set_keep_alive_max_count(1);
    auto withBody = [this](const httplib::Request& request, httplib::Response& response,
                           const httplib::ContentReader& reader) {
        Request record = recordOf(request);
        SHA256Hasher hasher;
        reader([&](const char* data, size_t length) {
            hasher.update(data, length);
            record.bodyBytes += length;
            // Only the first keptBodyBytes bytes are kept, while the count and the digest cover
            // the whole body. If the limit were 10 with 8 bytes kept, a chunk of 5 would add 2.
            const std::size_t room = keptBodyBytes - std::min(keptBodyBytes, record.body.size());
            record.body.append(data, std::min(room, length));
            return true;
        });
        record.bodySHA256 = hexString(hasher.finish());
        const Answer answer = nextAnswer(record);
        handle(std::move(record), answer, response);
    };
    auto withoutBody = [this](const httplib::Request& request, httplib::Response& response) {
        Request record = recordOf(request);
        // The digest of no bytes, so these records fill the field just as an empty body would.
        record.bodySHA256 = hexString(SHA256Hasher().finish());
        const Answer answer = nextAnswer(record);
        handle(std::move(record), answer, response);
    };
    const std::string everything = ".*";
    server_->Get(everything, withoutBody);
    server_->Post(everything, withBody);
    server_->Put(everything, withBody);
    server_->Patch(everything, withBody);
    server_->Delete(everything, withBody);
    // Binding before the thread starts makes the port known, and baseURL() usable, once the
    // constructor returns.
    const int port = server_->bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        throw std::runtime_error("the loopback service could not listen on 127.0.0.1");
    }
    port_ = static_cast<std::uint16_t>(port);
    thread_ = std::thread([server = server_.get()] { server->listen_after_bind(); });
    // A stop before the server runs would be lost, and its thread would never end.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!server_->is_running() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!server_->is_running()) {
        // The thread may still use the server: both are left behind rather than pulled from under it.
        (void)server_.release();
        // Destroying a thread that is still joinable would end the process, and the throw below
        // destroys this member.
        thread_.detach();
        throw std::runtime_error("the loopback service did not start");
    }
}

LoopbackService::~LoopbackService() {
    // Stalled handlers must be let go first: they wait on released_, and the join would otherwise
    // wait for them without end.
    releaseStalled();
    server_->stop();
    thread_.join();
}

std::string LoopbackService::baseURL() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

void LoopbackService::answer(const std::string& method, const std::string& target,
                             std::vector<Answer> answers) {
    std::lock_guard lock(mutex_);
    // Replaces what was left of an earlier script for the same method and target.
    scripts_[{method, target}] = std::move(answers);
}

std::vector<LoopbackService::Request> LoopbackService::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<LoopbackService::Request> LoopbackService::requests(std::string_view method,
                                                                std::string_view target) const {
    std::vector<Request> matching;
    // requests() returns a copy, so moving entries out of it leaves the stored records whole.
    for (auto& request : requests()) {
        if (request.method == method && request.target == target) {
            matching.push_back(std::move(request));
        }
    }
    return matching;
}

void LoopbackService::releaseStalled() {
    {
        std::lock_guard lock(mutex_);
        // Nothing here sets this back, so answers that stall after this call go out at once.
        stallsReleased_ = true;
    }
    released_.notify_all();
}

void LoopbackService::respond(const std::string& method, const std::string& path, Responder responder) {
    std::lock_guard lock(mutex_);
    responders_[{method, path}] = std::move(responder);
}

LoopbackService::Answer LoopbackService::nextAnswer(const Request& request) {
    std::unique_lock lock(mutex_);
    // Responders are looked up without the query string, so "/a?x=1" finds the one for "/a";
    // scripts below need the full target. A responder wins over a script.
    const auto responder =
        responders_.find({request.method, request.target.substr(0, request.target.find('?'))});
    if (responder != responders_.end()) {
        // Copied and called without the lock, so a responder may call this service's methods or
        // even replace itself. The request it is answering is not yet in requests().
        const Responder respond = responder->second;
        lock.unlock();
        return respond(request);
    }
    const auto script = scripts_.find({request.method, request.target});
    if (script == scripts_.end() || script->second.empty()) {
        return Answer::json(404, R"({"error":"not scripted"})");
    }
    Answer next = script->second.front();
    // The last answer stays and repeats: a script of A and B gives A, B, B and so on.
    if (script->second.size() > 1) {
        script->second.erase(script->second.begin());
    }
    return next;
}

void LoopbackService::handle(Request request, const Answer& answer, httplib::Response& response) {
    {
        std::unique_lock lock(mutex_);
        // Stored before the wait, so a test can see a request arrive while its answer is still
        // held back.
        requests_.push_back(std::move(request));
        if (answer.stall) {
            released_.wait(lock, [&] { return stallsReleased_; });
        }
    }
    response.status = answer.status;
    for (const auto& [name, value] : answer.headers) {
        response.set_header(name, value);
    }
    if (!answer.body.empty()) {
        response.set_content(answer.body, answer.contentType);
    }
}

} // namespace quillmere::testing
