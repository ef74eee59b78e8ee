#include "QuillmereConnections/ConnectionStore.h"
#include "QuillmereCore/BoundedRead.h"
#include "QuillmereCore/DurableFile.h"
#include "QuillmereCore/RemoteError.h"
#include "QuillmereUI/AppModel/QuillmereModel.h"
#include "QuillmereUI/Trust/ConnectionEditorModel.h"

#include <QWidget>
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <system_error>

// The editor's asynchronous operations: reading the saved credential, importing a key file and saving. Each
// leaves the main thread only for the blocking call and re-checks, on return, that the editor still exists.

namespace quillmere {

QCoro::Task<> ConnectionEditorModel::load(std::stop_token stop) {
    if (!existing_ || !model_) {
        co_return;
    }
    QPointer self(this);
    copyIntoForm(*existing_);
    const auto credentials = model_->credentials();
    const UUID credentialID = existing_->credentialID;
    const std::string profileID = existing_->id.uuidString();
    const AppLogger logger = logger_;
    std::optional<ConnectionCredential> credential;
    std::exception_ptr failure;
    try {
        credential = co_await onPool([&] { return credentials->read(credentialID, stop); });
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self || stop.stop_requested()) {
        co_return;
    }
    if (failure) {
        logger.error("Loading saved credentials failed profile=" + profileID, failure);
        setError(std::string(credentialsUnavailableText));
    } else if (credential) {
        applyLoaded(*credential);
    }
}

QCoro::Task<> ConnectionEditorModel::importKey(std::filesystem::path path) {
    QPointer self(this);
    const QPointer<QuillmereModel> application = model_;
    const QPointer<QWidget> window = window_;
    const bool hadWindow = hasWindow_;
    const AppLogger logger = logger_;
    const std::string fileName = path.filename().string();
    const std::size_t limit = maximumKeyFileSize;

    std::optional<std::string> contents;
    std::exception_ptr failure;
    std::string failureText;
    try {
        contents = co_await onPool([&] { return readRegularFile(path, limit); });
        if (!contents) {
            throw RemoteError::invalidPrivateKey();
        }
    } catch (const std::system_error& error) {
        failure = std::current_exception();
        failureText = fileName + ": " + std::strerror(error.code().value());
    } catch (const std::exception& error) {
        failure = std::current_exception();
        failureText = error.what();
    }
    if (failure) {
        logger.error("Importing private key failed", failure);
        if (self) {
            self->setError(failureText);
        }
        co_return;
    }
    // The sheet may have been closed while the file was read: the key would land in a form nobody sees.
    if (hadWindow && (!self || !window || !window->isVisible())) {
        if (application) {
            application->setErrorMessage("Connection setup closed before " + fileName +
                                         " could be used. Open it again to choose the key.");
        }
        co_return;
    }
    if (!self) {
        co_return;
    }
    Bytes key(contents->begin(), contents->end());
    // The passphrase in the field was loaded or typed for the key the form holds: another key would be
    // saved with a passphrase that does not open it, so the field takes the one the new key had here
    // before, if any, and the old key keeps its own for when it is chosen again. Typed with no key yet, the
    // passphrase is meant for this one.
    if (privateKey_ && *privateKey_ != key) {
        keyPassphrases_[*privateKey_] = passphrase_;
        passphrase_ = rememberedPassphrase(key);
    }
    privateKey_ = std::move(key);
    keyName_ = fileName;
    keyEdited_ = true;
    error_ = std::nullopt;
    Q_EMIT changed();
}

QCoro::Task<> ConnectionEditorModel::performSave(ConnectionEditorForm form) {
    QPointer self(this);
    const AppLogger logger = logger_;
    const ProfileSaver saver = saver_;
    const std::shared_ptr<ConnectionStore> store = model_ ? model_->connections() : nullptr;
    std::optional<ConnectionProfile> base = existing_;
    std::exception_ptr failure;
    try {
        // The stored profile, not the copy taken when the sheet opened: an approval or a trusted host key
        // stored meanwhile must survive the save. A profile deleted meanwhile is drafted from that copy, and
        // the model refuses to save it back.
        if (existing_ && store) {
            const UUID profileID = existing_->id;
            const ConnectionsViewState state = co_await onPool([&] { return store->viewState(); });
            if (!self) {
                co_return;
            }
            const auto stored =
                std::find_if(state.profiles.begin(), state.profiles.end(),
                             [&](const ConnectionProfile& profile) { return profile.id == profileID; });
            if (stored != state.profiles.end()) {
                base = *stored;
            }
        }
        const ConnectionEditorSave draft = draftSave(form, base);
        ConnectionProfile profile = draft.profile;
        std::optional<ConnectionCredential> credential = draft.credential;
        std::optional<UUID> retired = draft.retiredCredentialID;
        if (!saver) {
            throw std::logic_error("the connection editor has no way to save");
        }
        co_await saver(std::move(profile), std::move(credential), std::move(retired));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        logger.error("Saving connection failed protocol=" + std::string(rawValue(form.connectionProtocol)),
                     failure);
    }
    if (!self) {
        co_return;
    }
    if (!failure) {
        Q_EMIT saved();
        co_return;
    }
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        setError(std::string(error.what()));
    } catch (...) {
        setError(std::string("The connection could not be saved."));
    }
    assign(saving_, false);
}

} // namespace quillmere
