#pragma once

#include "QuillmereCore/Bytes.h"
#include "QuillmereCore/ConnectionCredential.h"
#include "QuillmereCore/ConnectionProfile.h"
#include "QuillmereCore/UUID.h"
#include "QuillmereLogging/AppLogger.h"
#include "QuillmereUI/Toolkit/Async.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class QWidget;

namespace quillmere {

class QuillmereModel;

// Stores an edited profile: saves the credential (when one is handed over) under the profile's credential
// identifier, saves the profile, and afterwards deletes the retired credential unless something still uses
// it. The application model's profile saving; throws an error with a user message.
using ProfileSaver =
    std::function<QCoro::Task<>(ConnectionProfile profile, std::optional<ConnectionCredential> credential,
                                std::optional<UUID> retiredCredentialID)>;

// What the editor's form holds when Save is pressed.
struct ConnectionEditorForm {
    std::string name;
    std::string host;
    ConnectionProtocol connectionProtocol = ConnectionProtocol::sftp;
    int port = 22;
    std::string username;
    AuthenticationMethod authentication = AuthenticationMethod::password;
    std::string password;
    std::optional<Bytes> privateKey;
    std::string passphrase;
    std::string remoteDirectory;
    int limit = 3;
    bool loadedCredential = false;
};

// What a save hands to the application model.
struct ConnectionEditorSave {
    ConnectionProfile profile;
    std::optional<ConnectionCredential> credential;
    std::optional<UUID> retiredCredentialID;
};

// The connection editor's form state and operations, apart from the widgets that show them: the sheet that
// creates a saved connection or changes one, with its password or private key.
//
// Opening reads the saved credential from the keyring; a value that arrives after the user has typed or
// imported into its field leaves the field alone. Save judges server and sign-in changes against the profile
// as stored at that moment, so approvals stored while the sheet was open survive a save that keeps the
// server. A changed server or sign-in method gets a fresh credential identifier (the old one is retired) and
// a changed server loses its trust. Secrets never reach a log line.
//
// Main thread; every setter signals changed() only for a different value.
class ConnectionEditorModel final : public QObject {
    Q_OBJECT

public:
    static constexpr int initialLimit = 3;
    static constexpr std::size_t maximumKeyFileSize = 1'048'576;
    static constexpr std::string_view noKeyName = "No key selected";
    static constexpr std::string_view savedKeyName = "Saved SSH private key";
    static constexpr std::string_view credentialsUnavailableText =
        "Saved credentials are unavailable. You can enter them again or save settings without changing them.";

    // `existing` null: a new connection. `logger` empty: the editors' shared "connection-editor" logger.
    ConnectionEditorModel(QuillmereModel& model, std::optional<ConnectionProfile> existing,
                          ProfileSaver saver, std::optional<AppLogger> logger = std::nullopt,
                          QObject* parent = nullptr);
    // Cancels the credential load.
    ~ConnectionEditorModel() override;

    const std::optional<ConnectionProfile>& existing() const { return existing_; }

    // --- The form
    const std::string& name() const { return name_; }
    void setName(std::string name);
    const std::string& host() const { return host_; }
    void setHost(std::string host);
    ConnectionProtocol connectionProtocol() const { return connectionProtocol_; }
    // The protocol rule: a port at the old protocol's default moves to the new one's; FTPS signs in with a
    // password.
    void chooseProtocol(ConnectionProtocol protocol);
    // The port as typed, read in the user's locale; nothing while it is not a whole number.
    const QString& portText() const { return portText_; }
    std::optional<int> port() const { return port_; }
    void setPortText(QString text);
    const std::string& username() const { return username_; }
    void setUsername(std::string username);
    AuthenticationMethod authentication() const { return authentication_; }
    void setAuthentication(AuthenticationMethod method);
    const std::string& password() const { return password_; }
    void setPassword(std::string password);
    const std::optional<Bytes>& privateKey() const { return privateKey_; }
    const std::string& keyName() const { return keyName_; }
    const std::string& passphrase() const { return passphrase_; }
    void setPassphrase(std::string passphrase);
    const std::string& remoteDirectory() const { return remoteDirectory_; }
    void setRemoteDirectory(std::string directory);
    int limit() const { return limit_; }
    void setLimit(int limit);

    bool isSaving() const { return saving_; }
    const std::optional<std::string>& error() const { return error_; }
    bool loadedCredential() const { return loadedCredential_; }
    bool isChoosingKey() const { return choosingKey_; }

    // The save rule: false while saving, without an address, without a user name or with a port outside
    // 1...65535.
    bool canSave() const;
    // Whether the form names another server (protocol, address, port or user name) than `profile`.
    bool serverChanged(const ConnectionProfile& profile) const;
    ConnectionEditorForm form() const;

    // What Save hands over for `form` when the stored profile is `base` (none: a new connection). Throws
    // RemoteError invalidPrivateKey when the key sign-in needs a key and the form has none.
    static ConnectionEditorSave draftSave(const ConnectionEditorForm& form,
                                          const std::optional<ConnectionProfile>& base);

    // --- Operations

    // Fills the form from the edited profile and reads its saved credential, on the pool. Started when the
    // sheet is shown; cancelled by close().
    void startLoading();
    // Ends when the load has ended (at once when none was started).
    QCoro::Task<> loaded() const;
    // The sheet closes: the load stops.
    void close();

    // The window whose visibility decides, once a key file has been read, whether the key is still wanted.
    void setWindow(QWidget* window);
    // The key panel opens and closes; a chosen file is read on the pool.
    void beginChoosingKey();
    void endChoosingKey(std::optional<std::filesystem::path> chosen);
    // Reads a key file of at most 1 MiB into the form; refuses anything else with the invalid-key message.
    // A key other than the one the form holds takes the passphrase it last had in this sheet (the saved one
    // for the saved key), or none; the same key again keeps the field as it is.
    QCoro::Task<> importKey(std::filesystem::path path);

    // The Save action: saves what the form holds now. Emits saved() when the profile has been stored; on
    // failure the form stays, with the reason in error().
    TaskHandle save();

Q_SIGNALS:
    void changed();
    void saved();

private:
    // Assigns and signals a change; false for an equal value.
    template <typename T, typename U>
    bool assign(T& field, U&& value) {
        if (field == value) {
            return false;
        }
        field = std::forward<U>(value);
        Q_EMIT changed();
        return true;
    }
    void copyIntoForm(const ConnectionProfile& profile);
    void applyLoaded(const ConnectionCredential& credential);
    // The passphrase that goes with `key`: what the field held when the form last let go of that key, or what
    // the keyring holds for it.
    std::string rememberedPassphrase(const Bytes& key) const;
    QCoro::Task<> load(std::stop_token stop);
    QCoro::Task<> performSave(ConnectionEditorForm form);
    void setError(std::optional<std::string> error);

    QPointer<QuillmereModel> model_;
    const std::optional<ConnectionProfile> existing_;
    const ProfileSaver saver_;
    const AppLogger logger_;

    std::string name_;
    std::string host_;
    ConnectionProtocol connectionProtocol_ = ConnectionProtocol::sftp;
    QString portText_ = QStringLiteral("22");
    std::optional<int> port_ = 22;
    std::string username_;
    AuthenticationMethod authentication_ = AuthenticationMethod::password;
    std::string password_;
    std::optional<Bytes> privateKey_;
    std::string keyName_{noKeyName};
    std::string passphrase_;
    std::string remoteDirectory_;
    int limit_ = initialLimit;
    bool saving_ = false;
    std::optional<std::string> error_;
    bool loadedCredential_ = false;
    bool choosingKey_ = false;

    // Each key the form has held, with its passphrase, so that choosing a key again brings its passphrase
    // back. Never more than the few keys a user tries in one sheet.
    std::map<Bytes, std::string> keyPassphrases_;

    // What the user changed since the sheet opened; a credential read later leaves those fields alone.
    bool passwordEdited_ = false;
    bool keyEdited_ = false;
    bool passphraseEdited_ = false;

    QPointer<QWidget> window_;
    bool hasWindow_ = false;
    TaskHandle loadTask_;
};

} // namespace quillmere
