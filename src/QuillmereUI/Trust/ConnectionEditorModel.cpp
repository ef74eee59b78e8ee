/*
 * Holds the editor's form state and turns it into a profile and credential to be saved. The
 * setters record edits, and separate flags note when the password or passphrase was edited, so a
 * credential that finishes loading later does not overwrite the user's input. Loading, key import
 * and saving run as tasks; save() works on a snapshot made by form(). draftSave() is the step that
 * decides whether a credential is written, whether the old one is retired, and whether trust in
 * the server carries over.
 */
#include "QuillmereUI/Trust/ConnectionEditorModel.h"

#include "QuillmereCore/RemoteError.h"
#include "QuillmereCore/Unicode.h"
#include "QuillmereUI/AppModel/QuillmereModel.h"

#include <QLocale>
#include <QWidget>
#include <limits>

namespace quillmere {

namespace {

constexpr int lowestPort = 1;
constexpr int highestPort = std::numeric_limits<std::uint16_t>::max();

// Shared by every editor, made on first use.
const AppLogger& sharedEditorLogger() {
    static const AppLogger logger("connection-editor");
    return logger;
}

// Leaves out group separators, so that 50000 appears as 50000 and not as 50,000, while still using
// the locale's own digits. setPortText() reads the text back with the same kind of locale.
QString portDigits(int port) {
    QLocale locale;
    locale.setNumberOptions(QLocale::OmitGroupSeparator);
    return locale.toString(port);
}

} // namespace

ConnectionEditorModel::ConnectionEditorModel(QuillmereModel& model, std::optional<ConnectionProfile> existing,
                                             ProfileSaver saver, std::optional<AppLogger> logger,
                                             QObject* parent)
    : QObject(parent), model_(&model), existing_(std::move(existing)), saver_(std::move(saver)),
      logger_(logger ? std::move(*logger) : sharedEditorLogger()) {}

// The load was started with a plain `this`, so it is cancelled before the object goes away.
ConnectionEditorModel::~ConnectionEditorModel() {
    loadTask_.cancel();
}

void ConnectionEditorModel::setName(std::string name) {
    assign(name_, std::move(name));
}

void ConnectionEditorModel::setHost(std::string host) {
    assign(host_, std::move(host));
}

// The port follows the protocol only while it is still the old protocol's default. If that default
// is 22, a form holding 22 moves to the new default, while 2222 stays as the user set it. An
// unreadable port is left alone too. Protocols other than SFTP offer no key sign-in, so the method
// falls back to password.
void ConnectionEditorModel::chooseProtocol(ConnectionProtocol protocol) {
    if (port_ == static_cast<int>(defaultPort(connectionProtocol_))) {
        port_ = defaultPort(protocol);
        portText_ = portDigits(*port_);
    }
    connectionProtocol_ = protocol;
    if (protocol != ConnectionProtocol::sftp) {
        authentication_ = AuthenticationMethod::password;
    }
    Q_EMIT changed();
}

// Keeps the text exactly as typed next to the number read from it. " 22" gives port 22 but stays "
// 22" in the field; "abc" gives no port, which makes canSave() false.
void ConnectionEditorModel::setPortText(QString text) {
    if (text == portText_) {
        return;
    }
    bool parsed = false;
    const int port = QLocale().toInt(text.trimmed(), &parsed);
    portText_ = std::move(text);
    port_ = parsed ? std::optional<int>(port) : std::nullopt;
    Q_EMIT changed();
}

void ConnectionEditorModel::setUsername(std::string username) {
    assign(username_, std::move(username));
}

void ConnectionEditorModel::setAuthentication(AuthenticationMethod method) {
    assign(authentication_, method);
}

void ConnectionEditorModel::setPassword(std::string password) {
    // Marked as edited only when the value really changed, so setting the same text again does not
    // block a loaded password in applyLoaded().
    if (assign(password_, std::move(password))) {
        passwordEdited_ = true;
    }
}

void ConnectionEditorModel::setPassphrase(std::string passphrase) {
    if (assign(passphrase_, std::move(passphrase))) {
        passphraseEdited_ = true;
    }
}

void ConnectionEditorModel::setRemoteDirectory(std::string directory) {
    assign(remoteDirectory_, std::move(directory));
}

void ConnectionEditorModel::setLimit(int limit) {
    assign(limit_, static_cast<int>(ConcurrencyLimit::clamped(limit)));
}

void ConnectionEditorModel::setError(std::optional<std::string> error) {
    assign(error_, std::move(error));
}

// The port range matters beyond this check: draftSave() narrows the port to 16 bits, where 70000
// would silently become 4464.
bool ConnectionEditorModel::canSave() const {
    return !saving_ && !unicode::trimmingWhitespaceAndNewlines(host_).empty() && !username_.empty() &&
           port_ && *port_ >= lowestPort && *port_ <= highestPort;
}

// Compares the port first, as an int, so an unreadable or out-of-range one counts as a change.
// After that the copy can keep the profile's own port, and only the other fields are filled in
// from the form.
bool ConnectionEditorModel::serverChanged(const ConnectionProfile& profile) const {
    if (!port_ || *port_ != static_cast<int>(profile.port)) {
        return true;
    }
    ConnectionProfile server = profile;
    server.connectionProtocol = connectionProtocol_;
    server.host = unicode::trimmingWhitespaceAndNewlines(host_);
    server.username = username_;
    return !profile.hasSameServer(server);
}

// A copy of the fields for a save. A missing port becomes 0, which lies outside the range
// canSave() accepts.
ConnectionEditorForm ConnectionEditorModel::form() const {
    return {name_,     host_,       connectionProtocol_, port_.value_or(0), username_, authentication_,
            password_, privateKey_, passphrase_,         remoteDirectory_,  limit_,    loadedCredential_};
}

// Works from its arguments alone and expects a port already checked by canSave(). Without `base`
// it builds a new profile with fresh IDs; with one it changes a copy, so fields the form does not
// show are kept. Throws when a key is needed and the form has none.
ConnectionEditorSave ConnectionEditorModel::draftSave(const ConnectionEditorForm& form,
                                                      const std::optional<ConnectionProfile>& base) {
    ConnectionProfile profile =
        base ? *base
             : ConnectionProfile::make(UUID::random(), {}, {}, std::nullopt, {}, form.connectionProtocol,
                                       form.authentication, UUID::random(), ".", initialLimit);
    profile.name = unicode::trimmingWhitespaceAndNewlines(form.name).empty() ? form.host : form.name;
    profile.host = unicode::trimmingWhitespaceAndNewlines(form.host);
    profile.connectionProtocol = form.connectionProtocol;
    profile.port = static_cast<std::uint16_t>(form.port);
    profile.username = form.username;
    profile.authentication = form.authentication;
    profile.defaultRemoteDirectory = form.remoteDirectory.empty() ? "." : form.remoteDirectory;
    profile.concurrencyLimit = form.limit;

    const bool serverChanged = base && !base->hasSameServer(profile);
    const bool authenticationChanged = base && base->authentication != form.authentication;
    // A new connection, another server or another sign-in method is saved under a new credential
    // ID, so the credential has to come along with it.
    const bool credentialRequired = !base || serverChanged || authenticationChanged;

    ConnectionEditorSave save{profile, std::nullopt, std::nullopt};
    if (form.authentication == AuthenticationMethod::password) {
        // An empty password is written only if one is required or if a saved one had been loaded,
        // which means the user cleared it. Otherwise the save carries no credential, so a load
        // that never finished cannot turn into an empty password.
        if (!form.password.empty() || credentialRequired || form.loadedCredential) {
            save.credential = ConnectionCredential::password(form.password);
        }
    } else if (form.privateKey) {
        save.credential = ConnectionCredential::privateKey(
            *form.privateKey, form.passphrase.empty() ? std::nullopt : std::optional(form.passphrase));
    } else if (credentialRequired) {
        throw RemoteError::invalidPrivateKey();
    }
    if (serverChanged || authenticationChanged) {
        save.retiredCredentialID = base->credentialID;
        save.profile.credentialID = UUID::random();
    }
    // The host key and certificate approvals were given for the old server. Changing only the
    // sign-in method keeps them.
    if (serverChanged) {
        save.profile.trustedHostKey = std::nullopt;
        save.profile.tlsCertificateApprovals.clear();
    }
    return save;
}

// Writes the fields directly and emits once at the end, so listeners do not see a half-filled
// form. The folder "." is shown as an empty field, and draftSave() turns an empty folder back into
// ".".
void ConnectionEditorModel::copyIntoForm(const ConnectionProfile& profile) {
    connectionProtocol_ = profile.connectionProtocol;
    name_ = profile.name;
    host_ = profile.host;
    port_ = profile.port;
    portText_ = portDigits(profile.port);
    username_ = profile.username;
    authentication_ = profile.authentication;
    remoteDirectory_ = profile.defaultRemoteDirectory == "." ? std::string() : profile.defaultRemoteDirectory;
    limit_ = static_cast<int>(profile.concurrencyLimit.value());
    Q_EMIT changed();
}

void ConnectionEditorModel::applyLoaded(const ConnectionCredential& credential) {
    if (const auto* password = credential.passwordValue()) {
        if (!passwordEdited_) {
            password_ = password->password;
            loadedCredential_ = true;
        }
    } else if (const auto* key = credential.privateKeyValue()) {
        const std::string saved = key->passphrase.value_or(std::string());
        // Whatever the form holds by now, the saved key may be chosen again later: its passphrase comes back.
        keyPassphrases_[key->data] = saved;
        // The saved passphrase belongs to the saved key: with another key the user imported meanwhile it
        // would be saved for a key it does not open.
        if (!keyEdited_) {
            privateKey_ = key->data;
            keyName_ = savedKeyName;
            loadedCredential_ = true;
        }
        // Also true when the user has meanwhile imported the very key that was saved; its
        // passphrase is then filled in unless one was typed.
        if (privateKey_ == key->data && !passphraseEdited_) {
            passphrase_ = saved;
        }
    }
    Q_EMIT changed();
}

std::string ConnectionEditorModel::rememberedPassphrase(const Bytes& key) const {
    const auto known = keyPassphrases_.find(key);
    return known != keyPassphrases_.end() ? known->second : std::string();
}

// An earlier load is cancelled first, so two loads do not both fill the form.
void ConnectionEditorModel::startLoading() {
    loadTask_.cancel();
    loadTask_ = TaskHandle::start([this](std::stop_token stop) { return load(std::move(stop)); });
}

QCoro::Task<> ConnectionEditorModel::loaded() const {
    // A copy of the handle, so the wait stays with this load even if startLoading() replaces the
    // member meanwhile.
    const TaskHandle task = loadTask_;
    if (task) {
        co_await task.finished();
    }
}

void ConnectionEditorModel::close() {
    loadTask_.cancel();
}

void ConnectionEditorModel::setWindow(QWidget* window) {
    window_ = window;
    hasWindow_ = window != nullptr;
}

void ConnectionEditorModel::beginChoosingKey() {
    assign(choosingKey_, true);
}

void ConnectionEditorModel::endChoosingKey(std::optional<std::filesystem::path> chosen) {
    // Cleared whether or not a file was chosen; without a path nothing else happens.
    assign(choosingKey_, false);
    if (chosen) {
        TaskHandle::start(
            [](std::stop_token, QPointer<ConnectionEditorModel> self,
               std::filesystem::path path) -> QCoro::Task<> {
                if (self) {
                    co_await self->importKey(std::move(path));
                }
            },
            QPointer(this), std::move(*chosen));
    }
}

// Does not check canSave(); the caller must. The saving flag is set before the task starts, so
// canSave() is false from here on, and the form is copied now, so later typing does not alter what
// is being saved.
TaskHandle ConnectionEditorModel::save() {
    assign(saving_, true);
    setError(std::nullopt);
    return TaskHandle::start(
        [](std::stop_token, QPointer<ConnectionEditorModel> self,
           ConnectionEditorForm form) -> QCoro::Task<> {
            if (self) {
                co_await self->performSave(std::move(form));
            }
        },
        QPointer(this), form());
}

} // namespace quillmere
