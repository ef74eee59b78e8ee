#pragma once

#include "QuillmereBackend/BackendConfiguration.h"
#include "QuillmereBackend/BackendLoggers.h"
#include "QuillmereBackend/BackendModels.h"
#include "QuillmereBackend/BackendRequest.h"
#include "QuillmereLogging/AppLogger.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere {

struct DeviceDescription;

// The client of the maker's web service: a value of where the service is, who the client is and how each
// request's transfer is made. Every operation blocks its caller until its requests have been answered (never
// call one on a UI thread) and takes a stop token: a stop ends the request under way as one that got no
// answer. Requests share nothing; the logger is the one object they all use, and it never receives a body,
// a header value, a token or the host.
class BackendClient {
public:
    using TransportOptionsFactory = std::function<TransportOptions()>;

    static constexpr std::chrono::seconds standardTimeLimit{30};
    static constexpr std::chrono::seconds uploadTimeLimit{300};
    // Archive sizes the service accepts, both included.
    static constexpr std::uint64_t minimumArchiveSize = 22;
    static constexpr std::uint64_t maximumArchiveSize = 52'428'800;

    BackendClient(BackendConfiguration configuration, ClientIdentity identity,
                  TransportOptionsFactory transportOptions, AppLogger logger = backendLogger());

    // The application's client: the standard configuration (or the given one), the running application's
    // identity, and transfers limited to the configuration's scheme.
    static BackendClient standard();
    static BackendClient standard(BackendConfiguration configuration);
    // Transport options that allow the configuration's scheme and nothing else.
    static TransportOptionsFactory transportFor(const BackendConfiguration& configuration);

    const BackendConfiguration& configuration() const { return configuration_; }
    const ClientIdentity& identity() const { return identity_; }

    // The base address with the path's segments appended (each percent-encoded as one segment), the method,
    // the 30-second limit, "Accept", the four client headers and, whenever a token is given (an empty one
    // too), "Authorization: Bearer <token>".
    BackendRequest makeRequest(std::string_view path, std::string_view method,
                               const std::optional<std::string>& token) const;
    BackendRequest makeRequest(const std::vector<std::string>& segments, std::string_view method,
                               const std::optional<std::string>& token) const;

    // Sends the request (with `upload`, its body streamed from that file) and decodes a 2xx answer as R.
    // Throws BackendError: `status` for any other status, `transport` when no answer came, `invalidResponse`
    // for a body that is not R or longer than the response cap. Writes the start line and one end line.
    template <typename R>
    R perform(const BackendRequest& request, const std::optional<std::filesystem::path>& upload,
              std::stop_token stop) const {
        std::optional<R> decoded;
        performDecoding(request, upload, std::move(stop),
                        [&](const Json& json) { decoded = R::fromJson(json); });
        return std::move(*decoded);
    }

    // Account and sign-in endpoints.
    AccountSummary signIn(const std::string& identityToken, const std::string& nonce,
                          const std::string& sessionToken, const std::string& deviceID,
                          const std::string& name, const std::optional<std::string>& authorizationCode,
                          std::stop_token stop = {}) const;
    // Returns the authorization address, once it passed AppleWebSignIn::validateAuthorizationURL for this
    // state and nonce hash; throws `invalidResponse` otherwise.
    std::string startAppleSignIn(const std::string& state, const std::string& nonceHash,
                                 const std::string& verifierHash, const std::string& deviceID,
                                 std::stop_token stop = {}) const;
    AppleWebSignInResult completeAppleSignIn(const std::string& state, const std::string& ticket,
                                             const std::string& verifier, const std::string& sessionToken,
                                             std::stop_token stop = {}) const;
    AccountSummary fetchAccount(const std::string& token, std::stop_token stop = {}) const;
    void endSession(const std::string& token, std::stop_token stop = {}) const;
    void deleteAccount(const std::string& token, std::stop_token stop = {}) const;

    // Registers a diagnostic report and uploads the archive under its ticket, trying the upload once more
    // after a passing failure. An archive whose size is unknown or outside 22 … 52,428,800 bytes fails with
    // `status` 413 before anything is sent.
    DiagnosticReceipt submitDiagnostics(const std::filesystem::path& archive, const std::string& description,
                                        const std::string& email, const DeviceDescription& device,
                                        const std::optional<std::string>& token,
                                        std::stop_token stop = {}) const;

private:
    void performDecoding(const BackendRequest& request, const std::optional<std::filesystem::path>& upload,
                         std::stop_token stop, const std::function<void(const Json&)>& decode) const;
    DiagnosticReceipt uploadArchive(const BackendRequest& request, const std::filesystem::path& archive,
                                    const std::string& reference, std::stop_token stop) const;

    BackendConfiguration configuration_;
    ClientIdentity identity_;
    TransportOptionsFactory transportOptions_;
    AppLogger logger_;
};

} // namespace quillmere
