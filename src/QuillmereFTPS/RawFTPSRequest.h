#pragma once

#include "QuillmereCore/Bytes.h"
#include "QuillmereFTPS/FTPSCertificateTrust.h"
#include "QuillmereFTPS/FTPSConfiguration.h"
#include "QuillmereLogging/AppLogger.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

struct FTPSCurlRequest;

namespace quillmere {

class FTPRequestError;

// The C layer's transfer modes.
enum class FTPSRequestMode : std::int32_t {
    download = 0,        // the file from an offset
    machineListing = 1,  // MLSD of a folder
    listing = 2,         // LIST of a folder
    commands = 3,        // log in and run the commands
    commandsInFolder = 4 // log in, change into the folder, run the commands
};

// One single-use transfer or command sequence through the C layer. Every C call except cancel is serialised
// by one lock and runs on the thread of its caller, which is always a worker thread that may block; cancel
// only sets the C layer's flag and never waits, so any thread may call it.
class RawFTPSRequest {
public:
    static constexpr std::size_t maximumReadLength = 262144;
    static constexpr std::chrono::milliseconds longestTimeout{300000};

    // Throws RemoteError invalidResponse for an unusable path, offset or command, the URL's
    // ConnectionValidationError, or RemoteError tlsRequired when the C layer cannot make the request.
    RawFTPSRequest(const FTPSConfiguration& configuration, const std::string& path, FTPSRequestMode mode,
                   std::uint64_t offset, const std::vector<std::string>& commands);
    ~RawFTPSRequest();
    RawFTPSRequest(const RawFTPSRequest&) = delete;
    RawFTPSRequest& operator=(const RawFTPSRequest&) = delete;

    // At most `length` bytes (clamped to 1 ... 262144); empty once the transfer has ended. Throws
    // CancellationError or FTPRequestError.
    Bytes read(std::int64_t length, std::stop_token stop = {});
    // Every reply line the server sent so far, invalid UTF-8 repaired.
    std::string headers();
    // Stops the transfer: a blocked read returns within about 100 ms. Returns at once.
    void cancel() noexcept;
    // Cancels and waits until no C call of the request is running; releases its connection.
    void close() noexcept;

    const std::string& context() const { return context_; }
    // The C layer's certificate decision: accepts exactly the DER bytes held by the pins (the context).
    static int verifyCertificate(const unsigned char* der, std::size_t length, void* context);

private:
    struct HandleDeleter {
        void operator()(FTPSCurlRequest* handle) const;
    };

    FTPRequestError failure(int code);

    AppLogger logger_;
    std::string context_;
    std::shared_ptr<const CertificatePins> pins_;
    std::shared_ptr<const FTPSLogins> logins_;
    std::string loginKey_;
    std::mutex callMutex_;
    bool loggedCompletion_ = false;
    std::unique_ptr<FTPSCurlRequest, HandleDeleter> handle_;
};

// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string repairedUTF8(std::string_view text);

} // namespace quillmere
