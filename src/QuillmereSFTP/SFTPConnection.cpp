/*
 * Opens an SFTP session for a profile and turns a failed attempt into one mapped error. connect()
 * fetches the credential and passes it to open(), which sets up the diagnostics and a
 * ChannelControl, then runs connectWork() on the calling thread through runWithDeadline(). Budget
 * and cancellation cannot stop that thread directly: their callbacks record an outcome and abort
 * the control, and the blocked step then has to return. Errors raised inside open()'s try block
 * are logged raw, mapped by remoteError() and rethrown once the channel is closed.
 */
#include "QuillmereSFTP/SFTPConnection.h"

#include "QuillmereCore/CancellationError.h"
#include "QuillmereCore/Clock.h"
#include "QuillmereCore/DiagnosticError.h"
#include "QuillmereCore/RemoteError.h"
#include "QuillmereSFTP/ChannelControl.h"
#include "QuillmereSFTP/ConnectionChannel.h"
#include "QuillmereSFTP/DeadlineService.h"
#include "QuillmereSFTP/HostValidator.h"
#include "QuillmereSFTP/SFTPDiagnostics.h"
#include "QuillmereSFTP/SFTPLogSink.h"
#include "QuillmereSFTP/SFTPSession.h"
#include "QuillmereSFTP/SFTPTransport.h"
#include "QuillmereSFTP/SSHAuthentication.h"
#include "QuillmereSFTP/SSHConnection.h"
#include "QuillmereSFTP/TCPConnector.h"

#include <atomic>

namespace quillmere::SFTPConnection {

namespace {

// libssh gets this much longer than the attempt's budget for each blocking step, so that the budget, not
// the library, decides when a silent server has taken too long.
constexpr std::chrono::seconds libraryTimeoutMargin{5};

// What ended a connection attempt first: the budget or the caller's cancellation. The first to happen
// decides the outcome; both cut the connection so the work returns.
class AttemptOutcome {
public:
    enum class First { none, expired, cancelled };

    // The exchange succeeds only while the value is still none, so one caller gets true and later
    // ones change nothing. If the budget expires and the caller cancels a moment later, first()
    // stays expired.
    bool claim(First first) {
        auto expected = First::none;
        return first_.compare_exchange_strong(expected, first);
    }
    First first() const { return first_.load(); }

private:
    std::atomic<First> first_{First::none};
};

// The connection work under the budget and the caller's cancellation: when the budget runs out first the
// expiry is logged, the connection cut and the attempt fails with RemoteError timedOut; when the caller is
// cancelled first, it fails with CancellationError. Returns only after the work itself has returned.
template <class Work>
auto runWithDeadline(ChannelControl& control, const std::stop_token& stop, std::chrono::nanoseconds budget,
                     const std::shared_ptr<SFTPDiagnostics>& diagnostics, DeadlineService& deadlines,
                     Work&& work) {
    auto outcome = std::make_shared<AttemptOutcome>();
    // If stop was already requested, the callback runs right here in the constructor, and
    // throwIfCancelled() below leaves before a deadline is scheduled. The destructor waits for a
    // callback running on another thread, which keeps the captured control reference valid.
    std::stop_callback cancellation(stop, [&control, outcome] {
        outcome->claim(AttemptOutcome::First::cancelled);
        control.abort();
    });
    throwIfCancelled(stop);

    const auto token =
        deadlines.schedule(continuousTimeNow() + budget, [outcome, diagnostics, &control, budget] {
            // Only the winning claim logs and cuts. If the cancellation came first, its own
            // callback does the abort and no expiry line is written.
            if (outcome->claim(AttemptOutcome::First::expired)) {
                diagnostics->info("Operation deadline expired after " + durationText(budget));
                control.abort();
            }
        });
    // Runs after success and failure alike, because a result that arrives after the cut belongs to
    // a dead connection and must not be returned. When it throws inside the try block, the handler
    // calls it again, so cancel() can see the same token twice.
    const auto decide = [&] {
        deadlines.cancel(token);
        switch (outcome->first()) {
        case AttemptOutcome::First::expired:
            throw RemoteError::timedOut();
        case AttemptOutcome::First::cancelled:
            throw CancellationError();
        case AttemptOutcome::First::none:
            break;
        }
        // Catches a stop request whose callback has not reached claim() yet: the token already
        // reports the stop while the outcome is still none.
        throwIfCancelled(stop);
    };
    try {
        auto result = work();
        decide();
        return result;
    } catch (...) {
        // An error from the work is often just the effect of the cut, so a recorded expiry or
        // cancellation replaces it. The original error is rethrown only when neither happened.
        decide();
        throw;
    }
}

std::shared_ptr<RemoteSession> connectWork(const ConnectionProfile& profile, const HostValidator& validator,
                                           const AuthenticationOffer& offer, ChannelControl& control,
                                           const std::shared_ptr<ChannelControl>& sharedControl,
                                           const std::shared_ptr<SFTPDiagnostics>& diagnostics,
                                           const Settings& settings) {
    // Each stage is entered before its step begins, since a failure line reports the stage entered
    // last.
    diagnostics->enter("DNS/TCP connect");
    auto channel = std::make_shared<ConnectionChannel>([diagnostics] { diagnostics->socketClosed(); });
    // Attached before the first blocking step, so that an abort during the TCP connect already has
    // a channel to act on.
    control.attach(channel);
    auto tcp = connectTCP(profile.host, profile.port, *channel, settings.tcpConnectTimeout);
    // The channel takes over the socket here; the SSH parameters below borrow only its descriptor,
    // so this has to come first.
    channel->attachSocket(std::move(tcp.socket));
    diagnostics->info("TCP connected remote=" + tcp.remoteAddress);

    diagnostics->enter("SSH negotiation/authentication");
    SSHConnection::Parameters parameters;
    parameters.socket = channel->socketDescriptor();
    parameters.numericHost = tcp.numericHost;
    parameters.port = profile.port;
    // With the default timeout of 30 seconds the library gets 35, and the deadline fires first.
    parameters.libraryTimeout = settings.timeout + libraryTimeoutMargin;
    auto ssh = SSHConnection::establish(parameters, validator, offer);
    diagnostics->info("SSH authenticated");

    diagnostics->enter("open SFTP subsystem");
    // The SSH connection is given up to openSFTP() and must not be used afterwards. sharedControl
    // is the same object as control, passed as a shared pointer because the session outlives this
    // call.
    auto session = startSFTPSession(std::move(ssh).openSFTP(), channel, sharedControl, diagnostics,
                                    settings.timeout, settings.deadlines);
    diagnostics->enter("ready");
    diagnostics->info("SFTP connected in " + durationText(continuousTimeNow() - diagnostics->started()));
    return session;
}

} // namespace

RemoteConnector connector(std::shared_ptr<CredentialReader> credentials, Settings settings) {
    return [credentials = std::move(credentials), settings = std::move(settings)](
               const ConnectionProfile& profile, std::stop_token stop) -> std::shared_ptr<RemoteSession> {
        return connect(profile, *credentials, std::move(stop), settings);
    };
}

std::shared_ptr<RemoteSession> connect(const ConnectionProfile& profile, CredentialReader& credentials,
                                       std::stop_token stop, const Settings& settings) {
    // Runs before open() and outside its try block, so a failure here gets no failure line and
    // does not pass through remoteError().
    const auto credential = requireCredential(credentials, profile.credentialID, stop);
    return open(profile, credential, std::move(stop), settings);
}

std::shared_ptr<RemoteSession> open(const ConnectionProfile& profile, const ConnectionCredential& credential,
                                    std::stop_token stop, const Settings& settings) {
    auto log = settings.log ? settings.log : std::make_shared<AppLoggerSFTPLogSink>();
    auto diagnostics = std::make_shared<SFTPDiagnostics>(profile, std::move(log));
    auto control = std::make_shared<ChannelControl>(diagnostics);
    DeadlineService& deadlines = settings.deadlines ? *settings.deadlines : DeadlineService::shared();
    try {
        // Inside the try block so that an invalid profile is logged and mapped too; the stage is
        // still the initial "validation".
        profile.validate();
        diagnostics->enter("prepare authentication");
        const auto offer = authenticationMethod(profile.username, credential);
        const HostValidator validator(profile.trustedHostKey, diagnostics);
        return runWithDeadline(*control, stop, settings.timeout, diagnostics, deadlines, [&] {
            return connectWork(profile, validator, offer, *control, control, diagnostics, settings);
        });
    } catch (...) {
        const auto raw = std::current_exception();
        diagnostics->failure(raw, "connect");
        const auto mapped = remoteError(raw);
        diagnostics->info("Connection result=" + diagnosticText(mapped));
        control->abort();
        // There is no channel when the attempt failed before connectWork() attached one, for
        // example on an invalid profile.
        if (auto channel = control->channel()) {
            channel->close();
        }
        std::rethrow_exception(mapped);
    }
}

} // namespace quillmere::SFTPConnection
