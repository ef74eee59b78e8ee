#pragma once

#include "QuillmereUI/AppModel/QuillmereModel.h"
#include "QuillmereUI/Trust/ConnectionEditorModel.h"
#include "support/ui/ModelTestServices.h"

#include <optional>
#include <string>
#include <vector>

namespace quillmere::testing {

// What the editor handed over, stored as the application model stores it: the credential in the model's
// keyring, the profile in its connection store.
class RecordingSaver {
public:
    struct Call {
        ConnectionProfile profile;
        std::optional<ConnectionCredential> credential;
        std::optional<UUID> retiredCredentialID;
    };

    explicit RecordingSaver(QuillmereModel& model) : model_(model) {}

    ProfileSaver saver() {
        return [this](ConnectionProfile profile, std::optional<ConnectionCredential> credential,
                      std::optional<UUID> retired) -> QCoro::Task<> {
            calls.push_back({profile, credential, retired});
            if (failWith) {
                throw std::runtime_error(*failWith);
            }
            if (credential) {
                model_.credentials()->save(*credential, profile.credentialID);
            }
            model_.connections()->save(profile);
            co_return;
        };
    }

    std::vector<Call> calls;
    std::optional<std::string> failWith;

private:
    QuillmereModel& model_;
};

// An SFTP profile on port 22 with a trusted host key.
inline ConnectionProfile savedSFTPProfile() {
    return ConnectionProfile::make(UUID::random(), "Files", "files.example.com", 22, "alice",
                                   ConnectionProtocol::sftp, AuthenticationMethod::password, UUID::random(),
                                   "/srv", 4, std::string("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOQx"));
}

} // namespace quillmere::testing
