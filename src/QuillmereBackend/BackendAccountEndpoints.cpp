/*
 * Turns each account or sign-in operation into one HTTP request and one decoded answer. Every
 * method builds its request with makeRequest, adds a JSON body where the endpoint takes one, and
 * hands both to perform, which blocks, logs and throws BackendError. The browser sign-in takes two
 * calls tied together by the same state: the start call yields the page address, and the
 * completing call trades the callback's ticket and the verifier for the account.
 */
#include "QuillmereBackend/AppleWebSignIn.h"
#include "QuillmereBackend/BackendClient.h"
#include "QuillmereBackend/BackendError.h"
#include "QuillmereBackend/URLComponents.h"

namespace quillmere {

namespace {

// The start of a browser sign-in answers with the address of the sign-in page.
struct AppleStartResponse {
    std::string authorizationURL;

    static AppleStartResponse fromJson(const Json& json) {
        json::expectObject(json, "AppleStartResponse");
        std::string address = json::field(json, "authorizationURL", json::decodeString);
        // Parsing happens inside decoding, so a text that is no URL is logged as an unreadable
        // answer and reaches the caller as invalidResponse. Whether the address is the right
        // sign-in page is checked later, by startAppleSignIn.
        if (!URLComponents::parse(address)) {
            throw JsonDecodingError("authorizationURL is not a URL");
        }
        return {std::move(address)};
    }
};

} // namespace

AccountSummary BackendClient::signIn(const std::string& identityToken, const std::string& nonce,
                                     const std::string& sessionToken, const std::string& deviceID,
                                     const std::string& name,
                                     const std::optional<std::string>& authorizationCode,
                                     std::stop_token stop) const {
    // The missing token leaves out the Authorization header; the caller proves itself with the
    // identity token in the body.
    BackendRequest request = makeRequest("v1/account/sign-in", "POST", std::nullopt);
    Json body{{"identityToken", identityToken},
              {"nonce", nonce},
              {"sessionToken", sessionToken},
              {"deviceID", deviceID},
              {"name", name}};
    // Without a code the key is absent from the body, not sent as null.
    if (authorizationCode) {
        body["authorizationCode"] = *authorizationCode;
    }
    request.setJSONBody(body);
    return perform<AccountSummary>(request, std::nullopt, std::move(stop));
}

std::string BackendClient::startAppleSignIn(const std::string& state, const std::string& nonceHash,
                                            const std::string& verifierHash, const std::string& deviceID,
                                            std::stop_token stop) const {
    BackendRequest request = makeRequest("v1/auth/apple/start", "POST", std::nullopt);
    request.setJSONBody(Json{
        {"state", state}, {"nonceHash", nonceHash}, {"verifierHash", verifierHash}, {"deviceID", deviceID}});
    const auto response = perform<AppleStartResponse>(request, std::nullopt, std::move(stop));
    // This runs after perform has already logged the request as finished, so a rejected address
    // throws invalidResponse although the log shows a successful exchange.
    AppleWebSignIn::validateAuthorizationURL(response.authorizationURL, state, nonceHash);
    return response.authorizationURL;
}

AppleWebSignInResult BackendClient::completeAppleSignIn(const std::string& state, const std::string& ticket,
                                                        const std::string& verifier,
                                                        const std::string& sessionToken,
                                                        std::stop_token stop) const {
    BackendRequest request = makeRequest("v1/auth/apple/complete", "POST", std::nullopt);
    request.setJSONBody(
        Json{{"state", state}, {"ticket", ticket}, {"verifier", verifier}, {"sessionToken", sessionToken}});
    return perform<AppleWebSignInResult>(request, std::nullopt, std::move(stop));
}

AccountSummary BackendClient::fetchAccount(const std::string& token, std::stop_token stop) const {
    return perform<AccountSummary>(makeRequest("v1/account", "GET", token), std::nullopt, std::move(stop));
}

void BackendClient::endSession(const std::string& token, std::stop_token stop) const {
    // The answer's body is still parsed and passed to Empty::fromJson, so a 2xx status alone is
    // not enough: a body that either step rejects ends in invalidResponse.
    perform<Empty>(makeRequest("v1/account/session", "DELETE", token), std::nullopt, std::move(stop));
}

void BackendClient::deleteAccount(const std::string& token, std::stop_token stop) const {
    perform<Empty>(makeRequest("v1/account", "DELETE", token), std::nullopt, std::move(stop));
}

} // namespace quillmere
