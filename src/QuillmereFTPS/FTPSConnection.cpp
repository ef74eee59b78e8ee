/*
 * Opens a session by running one request and reading its replies. The connector's function and the
 * connect that reads the credential store both end in the connect that takes a credential, which
 * checks its input, builds the configuration, sends the commands and parses the reply text. That
 * same configuration then passes to the session, while the feature list goes into the capabilities
 * record.
 */
#include "QuillmereFTPS/FTPSConnection.h"

#include "QuillmereCore/CancellationError.h"
#include "QuillmereCore/ConnectionValidationError.h"
#include "QuillmereCore/RemoteError.h"
#include "QuillmereFTPS/FTPReplyParser.h"
#include "QuillmereFTPS/FTPRequestError.h"
#include "QuillmereFTPS/FTPSLogins.h"
#include "QuillmereFTPS/FTPSRequest.h"
#include "QuillmereFTPS/FTPSServerCapabilities.h"
#include "QuillmereFTPS/FTPSSession.h"

namespace quillmere {

namespace {

std::string featureList(const std::set<std::string>& features) {
    std::string text;
    for (const auto& name : features) { // a std::set iterates in ascending order
        if (!text.empty()) {
            text += ' ';
        }
        text += name;
    }
    return text;
}

} // namespace

RemoteConnector FTPSConnection::connector(std::shared_ptr<CredentialReader> credentialStore,
                                          CertificateApprovalHandler approveCertificate) {
    // The logins record is made once per connector, so every session opened through the returned
    // function, or a copy of it, shares it.
    return [credentialStore = std::move(credentialStore), approveCertificate = std::move(approveCertificate),
            logins = std::make_shared<FTPSLogins>()](const ConnectionProfile& profile,
                                                     std::stop_token stop) -> std::shared_ptr<RemoteSession> {
        return connect(profile, *credentialStore, approveCertificate, std::move(stop), logins);
    };
}

std::shared_ptr<RemoteSession> FTPSConnection::connect(const ConnectionProfile& profile,
                                                       CredentialReader& credentialStore,
                                                       const CertificateApprovalHandler& approveCertificate,
                                                       std::stop_token stop,
                                                       std::shared_ptr<FTPSLogins> logins) {
    const ConnectionCredential credential = requireCredential(credentialStore, profile.credentialID, stop);
    Options options;
    options.approveCertificate = approveCertificate;
    options.logins = std::move(logins);
    return connect(profile, credential, options, std::move(stop));
}

std::shared_ptr<FTPSSession> FTPSConnection::connect(const ConnectionProfile& profile,
                                                     const ConnectionCredential& credential,
                                                     const Options& options, std::stop_token stop) {
    const AppLogger logger = options.logger.value_or(AppLogger("ftps"));
    FTPSServerCapabilities& capabilities =
        options.capabilities != nullptr ? *options.capabilities : FTPSServerCapabilities::shared();
    logger.info("Connection attempt; " + profile.logDescription());

    try {
        profile.validate();
    } catch (const ConnectionValidationError& error) {
        logger.error("FTPS profile invalid", error);
        throw;
    }
    if (profile.connectionProtocol == ConnectionProtocol::sftp) {
        throw RemoteError::invalidResponse();
    }
    const auto* password = credential.passwordValue();
    if (password == nullptr) {
        throw ConnectionValidationError(ConnectionValidationError::Case::ftpsRequiresPassword);
    }
    // An FTP command is one line: a line break in the password would end PASS early and send the
    // rest as another command, and a NUL would cut the C string short.
    if (containsLineBreakOrNUL(password->password)) {
        throw RemoteError::authenticationFailed();
    }

    FTPSConfiguration configuration =
        FTPSConfiguration::make(profile, password->password, options.timeout,
                                options.certificateAuthorityFile, options.approveCertificate, logger);
    if (options.logins) {
        configuration.logins = options.logins;
        configuration.loginKey = FTPSLogins::key(configuration);
    }
    const std::string tag = configuration.sessionTag();
    if (!configuration.share) {
        logger.notice(tag + " connection sharing unavailable; every request will connect");
    }

    // Kept in a variable because the same answer decides below whether the reply text holds a FEAT
    // reply to parse.
    const bool askForFeatures = !capabilities.hasAskedForFeatures(profile);
    std::vector<std::string> commands;
    if (askForFeatures) {
        // The leading * tells libcurl to carry on when the server refuses the command: without it
        // a refused FEAT would end the request before PWD. A refused PWD likewise reaches the
        // parser as reply text.
        commands.emplace_back("*FEAT");
    }
    commands.emplace_back("*PWD");
    auto request = std::make_shared<FTPSRequest>(configuration, "/", FTPSRequestMode::commands, 0, commands);

    std::string replyText;
    std::string home;
    try {
        replyText = request->headers(stop).replyText;
        // Closed before the session exists, so that its first request need not compete with this
        // one for a connection. The stop check that follows keeps a late cancel from still
        // yielding a session.
        request->close();
        throwIfCancelled(stop);
        home = parseWorkingDirectoryReply(replyText);
    } catch (...) {
        logger.error(tag + " FTPS connect failed", std::current_exception());
        // Also reached after the close above, when the stop check or the parser throws, so close
        // must bear a second call.
        request->close();
        // Rethrown to sort by type: an FTPRequestError leaves as its RemoteError, while others,
        // such as CancellationError, pass unchanged.
        try {
            throw;
        } catch (const FTPRequestError& error) {
            throw error.remoteError();
        }
    }

    if (askForFeatures) {
        const auto features = parseFeatureReply(replyText);
        // Recorded even when there is no list, so that a server without FEAT leaves its mark too.
        capabilities.recordFeatures(features, profile);
        if (features) {
            logger.info(tag + " server features=" + featureList(*features));
        } else {
            logger.notice(tag + " FEAT unavailable; commands will be tried as they are needed");
        }
    }
    logger.info(tag + " FTPS TLS verified and authenticated home=" + home);
    return std::make_shared<FTPSSession>(std::move(configuration), home, capabilities,
                                         options.clock ? options.clock : SystemClock::shared());
}

} // namespace quillmere
