/*
 * Translates a credential to the JSON bytes kept in its keyring item and back. encode() visits the
 * credential's variant and wraps the payload under one of two case keys; decode() looks for those
 * same keys to choose which kind to build. The two must change together, since decode() has to
 * read what earlier saves wrote.
 */
#include "QuillmereCredentials/StoredCredential.h"

#include "QuillmereCore/Json.h"

#include <type_traits>

namespace quillmere::storedCredential {

namespace {
constexpr const char* passwordCase = "password";
constexpr const char* privateKeyCase = "privateKey";
} // namespace

Bytes encode(const ConnectionCredential& credential) {
    Json value = std::visit(
        [](const auto& payload) -> Json {
            using Payload = std::decay_t<decltype(payload)>;
            if constexpr (std::is_same_v<Payload, ConnectionCredential::Password>) {
                return json::encodeCase(passwordCase, Json(payload.password));
            } else {
                Json fields = Json::object();
                fields["data"] = json::encodeData(payload.data);
                // An absent passphrase leaves the key out, while one that is present but empty is
                // still written, so the two stay distinct in the JSON.
                if (payload.passphrase) {
                    fields["passphrase"] = *payload.passphrase;
                }
                return json::encodeCaseFields(privateKeyCase, std::move(fields));
            }
        },
        credential.value());
    return bytesOf(json::serialize(value));
}

ConnectionCredential decode(const Bytes& payload) {
    Json value = json::parse(stringOf(payload));
    json::expectObject(value, "credential");
    const bool hasPassword = value.contains(passwordCase);
    const bool hasPrivateKey = value.contains(privateKeyCase);
    // Equal flags mean both keys or neither, and either way the kind is undecided.
    if (hasPassword == hasPrivateKey) {
        throw JsonDecodingError(invalidNumberOfKeys);
    }
    if (hasPassword) {
        const Json& fields = json::expectObject(value.at(passwordCase), passwordCase);
        return ConnectionCredential::password(json::field(fields, "_0", json::decodeString));
    }
    const Json& fields = json::expectObject(value.at(privateKeyCase), privateKeyCase);
    return ConnectionCredential::privateKey(json::field(fields, "data", json::decodeData),
                                            json::optionalField(fields, "passphrase", json::decodeString));
}

} // namespace quillmere::storedCredential
