#pragma once

#include <memory>
#include <mutex>
#include <unordered_map>

namespace quillmere {

class FTPSRequest;

// The live requests of one FTPS session and its abort switch. Abort stops every registered request at once
// and refuses every later registration.
class FTPSControl {
public:
    FTPSControl() = default;
    FTPSControl(const FTPSControl&) = delete;
    FTPSControl& operator=(const FTPSControl&) = delete;
    ~FTPSControl();

    // Throws CancellationError (after stopping the request) once the control was aborted.
    void registerRequest(const std::shared_ptr<FTPSRequest>& request);
    void unregister(const FTPSRequest* request);
    // Any thread, any time; never waits.
    void abort() noexcept;
    // Aborts, then closes every registered request in turn, waiting until each is idle.
    void close() noexcept;

    bool isAborted() const;
    std::size_t registeredCount() const;

private:
    std::unordered_map<const FTPSRequest*, std::shared_ptr<FTPSRequest>> snapshot() const;

    mutable std::mutex mutex_;
    std::unordered_map<const FTPSRequest*, std::shared_ptr<FTPSRequest>> requests_;
    bool aborted_ = false;
};

} // namespace quillmere
