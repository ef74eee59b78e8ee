/*
 * Checks the rules of the connection editor's model without any widgets: what may be saved, which
 * credential and identifiers a save hands over, how keys and passphrases belong together, and what
 * is logged. The fixture puts a profile and perhaps a credential in the stores, open() loads them
 * into an editor, setters change the form, and save() runs the task to its end so the test can
 * read the recorded call or the error. The tests of plain form rules build an editor with an empty
 * saver and never load or save. Several tests loop over a table of cases with one shared model and
 * recorder, so they clear the recorded calls for each row.
 */
#include "ConnectionEditorTestSupport.h"
#include "QuillmereCore/DurableFile.h"
#include "QuillmereCore/RemoteError.h"
#include "QuillmereLogging/FileLogWriter.h"
#include "support/TestCertificate.h"
#include "support/ui/RunTask.h"

#include <QLocale>
#include <QSignalSpy>
#include <filesystem>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace quillmere {
namespace {

using testing::RecordingSaver;
using testing::runPosted;
using testing::runToEnd;

// Taken from the error itself, so the tests follow its wording and don't repeat it.
const std::string invalidKeyMessage = RemoteError::invalidPrivateKey().what();

// An editor over the real model: a connection store in a temporary folder and the in-memory keyring.
class ConnectionEditor : public ::testing::Test {
public:
    // Writes a key file of size bytes, all equal to fill, so two files hold the same key exactly
    // when size and fill agree. Using a name again replaces the file. It is public because the
    // case tables call it through a ConnectionEditor reference, which a test class derived from
    // the fixture could not do with a protected member.
    std::filesystem::path keyFile(std::string_view name, std::size_t size, char fill = 'k') {
        const auto path = fakes.dataFolder() / std::string(name);
        writeFileAtomically(path, std::string(size, fill));
        return path;
    }

protected:
    // The declaration order is needed: model is built from fakes and recorder from model.
    testing::ModelTestServices fakes;
    QuillmereModel model{fakes.services()};
    RecordingSaver recorder{model};

    // Returns an editor whose load is over, whether the keyring answered or failed; a failure
    // shows in error(). Tests that act during the load build their editor themselves.
    std::unique_ptr<ConnectionEditorModel> open(std::optional<ConnectionProfile> existing) {
        auto editor = std::make_unique<ConnectionEditorModel>(model, std::move(existing), recorder.saver(),
                                                              fakes.log->logger("connection-editor"));
        editor->startLoading();
        runToEnd(editor->loaded());
        return editor;
    }

    // Puts the profile in the store and, if given, its password in the keyring. No value leaves
    // the keyring alone, whereas an empty string would store an empty password. The profile comes
    // back so that the call can stand inside open().
    ConnectionProfile store(const ConnectionProfile& profile, std::optional<std::string> password) {
        model.connections()->save(profile);
        if (password) {
            model.credentials()->save(ConnectionCredential::password(*password), profile.credentialID);
        }
        return profile;
    }

    // Returns when the save has ended, well or badly, so the caller must look at error() or the
    // recorder. If the form can't be saved, the assertion leaves this helper and nothing is
    // recorded.
    void save(ConnectionEditorModel& editor) {
        ASSERT_TRUE(editor.canSave());
        const TaskHandle task = editor.save();
        runToEnd(task.finished());
    }
};

// A save hands over no credential only if none was loaded or typed and the server and sign-in are
// the same. A changed host, user name, port, protocol or sign-in method gives the profile a new
// credential identifier, and then a credential must come along, even an empty password, since
// nothing is stored under the new one.
TEST_F(ConnectionEditor, SaveHandsOverTheCredentialItMustAndRenewsTheIdentifierOfAChangedServerOrSignIn) {
    enum class Handed { nothing, password, key };
    struct Case {
        const char* name;
        bool savedPassword;
        std::function<void(ConnectionEditorModel&, ConnectionEditor&)> edit;
        Handed handed;
        std::string password; // when a password is handed over
        // True if the edit makes the saved credential belong to something else, so that it is
        // stored anew and the old identifier is retired.
        bool newCredentialID;
        // Not simply the opposite of newCredentialID: a new sign-in method renews the identifier
        // but keeps the trusted host key, while a new host, port, protocol or user name drops it.
        bool trustKept;
    };
    // Spaces matter differently by field. "  files.example.com\n" is trimmed to the stored host
    // and counts as no change, but "alice " is another user name than "alice" and renews the
    // identifier.
    const std::vector<Case> cases{
        {"only the name, with a loaded password", true, [](auto& e, auto&) { e.setName("Renamed"); },
         Handed::password, "old-secret", false, true},
        {"only folder and limit, nothing saved, empty password", false,
         [](auto& e, auto&) {
             e.setRemoteDirectory("/pub");
             e.setLimit(40);
         },
         Handed::nothing, "", false, true},
        {"a loaded password cleared", true, [](auto& e, auto&) { e.setPassword(""); }, Handed::password, "",
         false, true},
        {"a password typed over nothing saved", false, [](auto& e, auto&) { e.setPassword("typed"); },
         Handed::password, "typed", false, true},
        {"the host changed", false, [](auto& e, auto&) { e.setHost("other.example.com"); }, Handed::password,
         "", true, false},
        {"the host with spaces around it", true, [](auto& e, auto&) { e.setHost("  files.example.com\n"); },
         Handed::password, "old-secret", false, true},
        {"the user name with a trailing space", true, [](auto& e, auto&) { e.setUsername("alice "); },
         Handed::password, "old-secret", true, false},
        {"the port", true, [](auto& e, auto&) { e.setPortText("2222"); }, Handed::password, "old-secret",
         true, false},
        {"the protocol", true, [](auto& e, auto&) { e.chooseProtocol(ConnectionProtocol::ftpsExplicit); },
         Handed::password, "old-secret", true, false},
        {"the sign-in method, with a key", true,
         [](auto& e, auto& test) {
             e.setAuthentication(AuthenticationMethod::privateKey);
             runToEnd(e.importKey(test.keyFile("id_ed25519", 64)));
         },
         Handed::key, "", true, true},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        recorder.calls.clear();
        const ConnectionProfile saved =
            store(testing::savedSFTPProfile(),
                  row.savedPassword ? std::optional<std::string>("old-secret") : std::nullopt);
        auto editor = open(saved);
        // Confirms the starting point of the row before the edit, so a failed load is not mistaken
        // for a wrong save.
        EXPECT_EQ(editor->loadedCredential(), row.savedPassword);
        row.edit(*editor, *this);
        save(*editor);
        ASSERT_EQ(recorder.calls.size(), 1u) << editor->error().value_or("");
        const auto& call = recorder.calls.front();
        switch (row.handed) {
        case Handed::nothing:
            EXPECT_EQ(call.credential, std::nullopt);
            break;
        case Handed::password:
            EXPECT_EQ(call.credential, ConnectionCredential::password(row.password));
            break;
        case Handed::key:
            EXPECT_EQ(call.credential, ConnectionCredential::privateKey(Bytes(64, 'k')));
            break;
        }
        EXPECT_EQ(call.profile.id, saved.id);
        EXPECT_EQ(call.profile.credentialID != saved.credentialID, row.newCredentialID);
        // The saver learns the old identifier only when it was replaced; otherwise the credential
        // is still in use and must not be retired.
        EXPECT_EQ(call.retiredCredentialID,
                  row.newCredentialID ? std::optional<UUID>(saved.credentialID) : std::nullopt);
        EXPECT_EQ(call.profile.trustedHostKey.has_value(), row.trustKept);
    }
}

// The host is trimmed, while the user name and a name that isn't blank keep their spaces. An empty
// folder field stands for "." in both directions, and a limit of 0 is raised to 1.
TEST_F(ConnectionEditor, TheFormBecomesTheProfileAsTheUserWroteIt) {
    auto editor = open(std::nullopt);
    editor->setName("   ");
    editor->setHost(" new.example.com ");
    editor->setUsername(" bob");
    editor->setLimit(0);
    save(*editor);
    ASSERT_EQ(recorder.calls.size(), 1u);
    const auto& call = recorder.calls.front();
    EXPECT_EQ(call.profile.name, " new.example.com ") << "a blank name becomes the address as typed";
    EXPECT_EQ(call.profile.host, "new.example.com");
    EXPECT_EQ(call.profile.username, " bob");
    EXPECT_EQ(call.profile.port, 22);
    EXPECT_EQ(call.profile.defaultRemoteDirectory, ".");
    EXPECT_EQ(call.profile.concurrencyLimit.value(), 1);
    EXPECT_EQ(call.credential, ConnectionCredential::password(""))
        << "a new connection always has a credential";
    EXPECT_EQ(call.retiredCredentialID, std::nullopt);
    EXPECT_FALSE(call.profile.trustedHostKey);

    ConnectionProfile withHomeFolder = testing::savedSFTPProfile();
    // The profile holds ".", the form shows an empty field, and the save below must turn it into
    // "." again.
    withHomeFolder.defaultRemoteDirectory = ".";
    withHomeFolder.name = "  Spaced  ";
    auto edited = open(store(withHomeFolder, std::nullopt));
    EXPECT_EQ(edited->remoteDirectory(), "") << "the server's starting folder shows as an empty field";
    EXPECT_EQ(edited->portText(), "22");
    save(*edited);
    EXPECT_EQ(recorder.calls.back().profile.defaultRemoteDirectory, ".");
    EXPECT_EQ(recorder.calls.back().profile.name, "  Spaced  ");
}

TEST_F(ConnectionEditor, AKeySignInWithoutAKeyFailsWhenACredentialIsNeeded) {
    struct Case {
        const char* name;
        std::optional<ConnectionProfile> existing;
    };
    ConnectionProfile keyProfile = testing::savedSFTPProfile();
    keyProfile.authentication = AuthenticationMethod::privateKey;
    // The stores are filled while the table is built, before the first editor opens. The middle
    // row has a stored password, which can't serve as a key.
    const std::vector<Case> cases{{"a new connection", std::nullopt},
                                  {"a switch to key sign-in", store(testing::savedSFTPProfile(), "secret")},
                                  {"a key profile whose server changed", store(keyProfile, std::nullopt)}};
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        recorder.calls.clear();
        auto editor = open(row.existing);
        // The new host is what makes the third row fail: the key profile needs a credential under
        // a new identifier and has no key to give.
        editor->setHost("changed.example.com");
        editor->setUsername("alice");
        if (!row.existing || row.existing->authentication == AuthenticationMethod::password) {
            editor->setAuthentication(AuthenticationMethod::privateKey);
        }
        save(*editor);
        EXPECT_TRUE(recorder.calls.empty()) << "nothing is handed over";
        EXPECT_EQ(editor->error(), invalidKeyMessage);
        EXPECT_FALSE(editor->isSaving());
        EXPECT_TRUE(editor->canSave()) << "Save is enabled again";
    }
    // One log entry for each of the three rows, although the saver was never called.
    EXPECT_EQ(fakes.log->messages(LogLevel::error, "Saving connection failed protocol=sftp").size(), 3u);
}

TEST_F(ConnectionEditor, AFailedSaveKeepsTheSheetWithTheReason) {
    auto editor = open(store(testing::savedSFTPProfile(), "secret"));
    recorder.failWith = "The connections file could not be written.";
    QSignalSpy saved(editor.get(), &ConnectionEditorModel::saved);
    save(*editor);
    EXPECT_EQ(editor->error(), "The connections file could not be written.");
    EXPECT_FALSE(editor->isSaving());
    EXPECT_EQ(saved.count(), 0);
    // The same editor saves again, which shows that a failure leaves the form usable and that the
    // next success clears the old error.
    recorder.failWith.reset();
    save(*editor);
    EXPECT_EQ(editor->error(), std::nullopt);
    EXPECT_EQ(saved.count(), 1);
    EXPECT_TRUE(editor->isSaving()) << "a closing sheet stays in its saving state";
}

// A port that is the old protocol's default moves to the new default, so SFTP's 22 becomes 21 or
// 990. Others stay: 2222, 2121 and even "abc" are left as typed. FTPS forces a password, and going
// back to SFTP does not bring the key sign-in back.
TEST(ConnectionEditorRules, TheProtocolRuleMovesOnlyADefaultPortAndFTPSSignsInWithAPassword) {
    testing::ModelTestServices fakes;
    QuillmereModel model(fakes.services());
    using P = ConnectionProtocol;
    struct Case {
        P from;
        QString port;
        AuthenticationMethod authentication;
        P to;
        QString expectedPort;
        AuthenticationMethod expectedAuthentication;
    };
    const auto key = AuthenticationMethod::privateKey;
    const auto password = AuthenticationMethod::password;
    const std::vector<Case> cases{
        {P::sftp, "22", key, P::ftpsExplicit, "21", password},
        {P::sftp, "22", key, P::ftpsImplicit, "990", password},
        {P::ftpsImplicit, "990", password, P::ftpsExplicit, "21", password},
        {P::ftpsImplicit, "990", password, P::sftp, "22", password},
        {P::sftp, "2222", key, P::ftpsExplicit, "2222", password},
        {P::ftpsExplicit, "2121", password, P::sftp, "2121", password},
        {P::sftp, "22", key, P::sftp, "22", key},
        {P::sftp, "abc", key, P::ftpsImplicit, "abc", password},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(std::string(rawValue(row.from)) + " " + row.port.toStdString() + " to " +
                     std::string(rawValue(row.to)));
        // No saver is needed, since these checks never save.
        ConnectionEditorModel editor(model, std::nullopt, {});
        // The starting protocol comes first because choosing one can itself change the port and
        // the sign-in; the setters after it then put the row's own values in place.
        editor.chooseProtocol(row.from);
        editor.setPortText(row.port);
        editor.setAuthentication(row.authentication);
        editor.chooseProtocol(row.to);
        EXPECT_EQ(editor.portText(), row.expectedPort);
        EXPECT_EQ(editor.authentication(), row.expectedAuthentication);
        EXPECT_EQ(editor.connectionProtocol(), row.to);
    }
}

TEST(ConnectionEditorRules, SaveNeedsAnAddressAUserNameAndAPortInRange) {
    testing::ModelTestServices fakes;
    QuillmereModel model(fakes.services());
    struct Case {
        std::string host;
        std::string username;
        QString port;
        bool canSave;
    };
    // Ports 1 and 65535 are the accepted ends, with 0 and 65536 just outside. A host of spaces is
    // empty once trimmed and is refused, but a user name of spaces is kept as typed and only an
    // empty one is refused.
    const std::vector<Case> cases{
        {"files.example.com", "alice", "22", true},
        {"files.example.com", "alice", "0", false},
        {"files.example.com", "alice", "1", true},
        {"files.example.com", "alice", "65535", true},
        {"files.example.com", "alice", "65536", false},
        {"files.example.com", "alice", "-1", false},
        {"files.example.com", "alice", "abc", false},
        {"files.example.com", "alice", "", false},
        {"   ", "alice", "22", false},
        {" host ", "alice", "22", true},
        {"files.example.com", "", "22", false},
        {"files.example.com", "   ", "22", true},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE("host '" + row.host + "' user '" + row.username + "' port '" + row.port.toStdString() +
                     "'");
        ConnectionEditorModel editor(model, std::nullopt, {});
        editor.setHost(row.host);
        editor.setUsername(row.username);
        editor.setPortText(row.port);
        EXPECT_EQ(editor.canSave(), row.canSave);
    }
    ConnectionEditorModel editor(model, std::nullopt, {});
    // A locale that groups thousands writes this as "2,222" or "2.222", for example, and it still
    // has to read as 2222.
    editor.setPortText(QLocale().toString(2222));
    EXPECT_EQ(editor.port(), 2222) << "the port reads in the user's locale";
}

// An import must end at once and with bounded reading whatever the path names. A failed one leaves
// the typed passphrase and the missing key as they were.
TEST_F(ConnectionEditor, AKeyFileThatIsNotAShortRegularFileIsRefusedAtOnce) {
    const auto folder = fakes.dataFolder();
    const auto fifo = folder / "fifo-key";
    // Opening a FIFO for reading normally blocks until somebody writes to it, so an import that
    // just opened this path would hang the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // /dev/zero never ends, so reading until the end of the file would not stop. The link shows
    // that what counts is the file it leads to.
    std::filesystem::create_symlink("/dev/zero", folder / "zero-link");
    std::filesystem::create_directory(folder / "key-folder");
    struct Case {
        std::filesystem::path path;
        std::optional<std::string> error; // none: accepted
    };
    // The size limit is inclusive: a file of exactly maximumKeyFileSize bytes is accepted and one
    // byte more is refused. A missing file gives the system's reason with the file name alone, not
    // the whole path.
    const std::vector<Case> cases{
        {fifo, invalidKeyMessage},
        {"/dev/zero", invalidKeyMessage},
        {folder / "zero-link", invalidKeyMessage},
        {folder / "key-folder", invalidKeyMessage},
        {keyFile("too-large", ConnectionEditorModel::maximumKeyFileSize + 1), invalidKeyMessage},
        {folder / "missing-key", "missing-key: No such file or directory"},
        {keyFile("largest", ConnectionEditorModel::maximumKeyFileSize), std::nullopt},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.path);
        // A fresh editor for each row, so that no key from an earlier row can hide a failed
        // import.
        auto editor = open(std::nullopt);
        editor->setAuthentication(AuthenticationMethod::privateKey);
        editor->setPassphrase("kept");
        runToEnd(editor->importKey(row.path));
        EXPECT_EQ(editor->error(), row.error);
        EXPECT_EQ(editor->passphrase(), "kept");
        if (row.error) {
            EXPECT_EQ(editor->privateKey(), std::nullopt);
            EXPECT_EQ(editor->keyName(), ConnectionEditorModel::noKeyName);
        } else {
            EXPECT_EQ(editor->privateKey()->size(), ConnectionEditorModel::maximumKeyFileSize);
            EXPECT_EQ(editor->keyName(), row.path.filename().string());
        }
    }
    // Six of the seven rows are refused, and each refusal is logged once.
    EXPECT_EQ(fakes.log->messages(LogLevel::error, "Importing private key failed").size(), 6u);
}

// The user may fill in the form while the keyring is still waiting. What was entered wins over the
// late answer, and a saved key is used only if no other key was imported meanwhile.
TEST_F(ConnectionEditor, ACredentialReadLateLeavesWhatTheUserEnteredMeanwhile) {
    struct Case {
        const char* name;
        ConnectionCredential saved;
        std::function<void(ConnectionEditorModel&, ConnectionEditor&)> enter;
        ConnectionCredential handed;
        // Whether the saved credential was taken into the form. A typed passphrase alone still
        // lets the saved key in: the third row hands over the stored 8-byte key with "new-phrase".
        bool loaded;
        // What the passphrase field shows once the keyring has answered.
        std::string passphrase;
    };
    const std::vector<Case> cases{
        {"a typed password", ConnectionCredential::password("old"),
         [](auto& e, auto&) { e.setPassword("typed"); }, ConnectionCredential::password("typed"), false, ""},
        // The saved passphrase opens the saved key, not the one imported meanwhile.
        {"an imported key", ConnectionCredential::privateKey(Bytes(8, 'o'), "old-phrase"),
         [](auto& e, auto& test) { runToEnd(e.importKey(test.keyFile("new_key", 16))); },
         ConnectionCredential::privateKey(Bytes(16, 'k'), std::nullopt), false, ""},
        {"a typed passphrase", ConnectionCredential::privateKey(Bytes(8, 'o'), "old-phrase"),
         [](auto& e, auto&) { e.setPassphrase("new-phrase"); },
         ConnectionCredential::privateKey(Bytes(8, 'o'), "new-phrase"), true, "new-phrase"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        recorder.calls.clear();
        ConnectionProfile profile = testing::savedSFTPProfile();
        profile.authentication =
            row.saved.isPassword() ? AuthenticationMethod::password : AuthenticationMethod::privateKey;
        store(profile, std::nullopt);
        // Stored directly because store() can only save passwords, and two of the rows need a key.
        model.credentials()->save(row.saved, profile.credentialID);

        // The keyring waits, as for an unlock prompt, until the test lets it answer.
        std::promise<void> unlock;
        // A shared_future can be copied into the callback, which then holds its own share of the
        // state.
        std::shared_future<void> unlocked = unlock.get_future().share();
        // Set before loading starts, so that it catches the editor's read. The wait must happen
        // off the test's thread, since this same thread releases it further down.
        fakes.keychain->beforeNext(testing::InMemoryKeychainBackend::Operation::copyMatching,
                                   [unlocked](auto&) { unlocked.wait(); });
        ConnectionEditorModel editor(model, profile, recorder.saver(),
                                     fakes.log->logger("connection-editor"));
        editor.startLoading();
        // Only posted work is run here; waiting for loaded() would never end while the keyring is
        // held back.
        runPosted();
        EXPECT_EQ(editor.host(), "files.example.com") << "the profile shows while the keyring is read";
        row.enter(editor, *this);
        // Released after the user's input, which fixes the order the test is about: input first,
        // the keyring's answer second.
        unlock.set_value();
        runToEnd(editor.loaded());
        EXPECT_EQ(editor.loadedCredential(), row.loaded);
        EXPECT_EQ(editor.passphrase(), row.passphrase);
        save(editor);
        ASSERT_EQ(recorder.calls.size(), 1u);
        EXPECT_EQ(recorder.calls.front().credential, row.handed);
    }
}

// A passphrase opens one key: choosing another empties the field, choosing the same key again keeps what the
// field holds, loaded or typed.
TEST_F(ConnectionEditor, ChoosingAnotherKeyEmptiesThePassphraseAndTheSameKeyKeepsIt) {
    ConnectionProfile profile = testing::savedSFTPProfile();
    profile.authentication = AuthenticationMethod::privateKey;
    store(profile, std::nullopt);
    model.credentials()->save(ConnectionCredential::privateKey(Bytes(8, 'o'), "old-phrase"),
                              profile.credentialID);
    auto editor = open(profile);
    ASSERT_EQ(editor->passphrase(), "old-phrase");

    // Same 8 bytes of 'o' as the stored key, so it is the same key under a new file name: the name
    // changes and the passphrase stays.
    runToEnd(editor->importKey(keyFile("saved_key", 8, 'o')));
    EXPECT_EQ(editor->keyName(), "saved_key");
    EXPECT_EQ(editor->passphrase(), "old-phrase") << "the saved key chosen as a file";
    runToEnd(editor->importKey(keyFile("other_key", 16)));
    EXPECT_EQ(editor->keyName(), "other_key");
    EXPECT_EQ(editor->passphrase(), "");
    editor->setPassphrase("new-phrase");
    // The file is written again with the same 16 bytes, so this counts as the key already chosen
    // and the typed passphrase is kept.
    runToEnd(editor->importKey(keyFile("other_key", 16)));
    EXPECT_EQ(editor->passphrase(), "new-phrase") << "typed for the key chosen again";
    save(*editor);
    ASSERT_EQ(recorder.calls.size(), 1u);
    EXPECT_EQ(recorder.calls.front().credential,
              ConnectionCredential::privateKey(Bytes(16, 'k'), "new-phrase"));
}

// After a failed read the empty password field does not mean that the user cleared it. The save
// therefore hands over no credential; an empty password here would overwrite the stored "secret".
TEST_F(ConnectionEditor, AnUnreadableKeyringShowsAMessageAndSavingKeepsTheStoredCredential) {
    const ConnectionProfile saved = store(testing::savedSFTPProfile(), "secret");
    // Only the next read fails, so the test can read the keyring itself at the end.
    fakes.keychain->failNext(testing::InMemoryKeychainBackend::Operation::copyMatching,
                             keychainStatus::interactionNotAllowed);
    auto editor = open(saved);
    EXPECT_EQ(editor->error(), std::string(ConnectionEditorModel::credentialsUnavailableText));
    EXPECT_EQ(
        fakes.log
            ->messages(LogLevel::error, "Loading saved credentials failed profile=" + saved.id.uuidString())
            .size(),
        1u);
    save(*editor);
    EXPECT_EQ(recorder.calls.at(0).credential, std::nullopt);
    EXPECT_EQ(model.credentials()->read(saved.credentialID), ConnectionCredential::password("secret"));
}

// An approval can be stored while the sheet is open, and the editor's own copy of the profile
// doesn't have it. The save must start from the stored profile, or it would write the approval
// away.
TEST_F(ConnectionEditor, SaveBuildsOnTheStoredProfileSoApprovalsStoredMeanwhileSurvive) {
    ConnectionProfile ftps = testing::savedSFTPProfile();
    ftps.connectionProtocol = ConnectionProtocol::ftpsExplicit;
    ftps.port = 21;
    ftps.trustedHostKey.reset();
    const TLSCertificate certificate(testing::makeTestCertificate().der, TLSCertificate::Issue::untrusted);
    for (const bool changeHost : {false, true}) {
        SCOPED_TRACE(changeHost ? "host changed" : "name changed");
        recorder.calls.clear();
        // A new identifier gives each round its own profile, so the approval from the first round
        // can't be counted in the second.
        ftps.id = UUID::random();
        store(ftps, "secret");
        auto editor = open(ftps);
        // Comes after open() on purpose: the editor has already taken its copy of the profile.
        const auto approved = model.connections()->saveCertificateApproval(certificate, ftps);
        ASSERT_TRUE(approved);
        if (changeHost) {
            editor->setHost("elsewhere.example.com");
        } else {
            editor->setName("Renamed");
        }
        save(*editor);
        ASSERT_EQ(recorder.calls.size(), 1u);
        const auto stored = model.connections()->viewState().profiles;
        const auto found =
            std::find_if(stored.begin(), stored.end(), [&](const auto& p) { return p.id == ftps.id; });
        ASSERT_NE(found, stored.end());
        // Renaming keeps the one approval. Another host is another server, so the approval given
        // for the old one goes.
        EXPECT_EQ(found->tlsCertificateApprovals.size(), changeHost ? 0u : 1u);
        // Compared with the profile that the approval returned, which is the stored state the save
        // builds on, not the copy the editor opened with.
        EXPECT_EQ(recorder.calls.front().retiredCredentialID,
                  changeHost ? std::optional<UUID>(approved->credentialID) : std::nullopt);
    }
}

TEST_F(ConnectionEditor, NoSecretReachesTheLogFile) {
    // Declared before the writer, so the folder outlives it and is still there when the writer
    // shuts down.
    testing::TemporaryDirectory logs("quillmere-editor-logs-");
    auto writer =
        std::make_shared<FileLogWriter>(FileLogWriterConfiguration{logs.path(), fakes.defaults, {}});
    writer->setEnabled(true);
    // The entries go to a real log file and to the in-memory log, and both are searched at the
    // end.
    const AppLogger logger("connection-editor", writer, fakes.log);
    const ConnectionProfile saved = store(testing::savedSFTPProfile(), "stored-secret-1");

    // Every failure path the editor logs, with secrets in the form.
    fakes.keychain->failNext(testing::InMemoryKeychainBackend::Operation::copyMatching,
                             keychainStatus::interactionNotAllowed);
    ConnectionEditorModel editor(model, saved, recorder.saver(), logger);
    editor.startLoading();
    runToEnd(editor.loaded());
    editor.setPassword("typed-secret-2");
    editor.setPassphrase("phrase-secret-3");
    // The path doesn't exist, so the import fails while the password and passphrase are in the
    // form.
    runToEnd(editor.importKey(logs.path() / "no-such-key"));
    recorder.failWith = "refused";
    save(editor);
    // The second save fails by another route: key sign-in without a key is refused before the
    // saver is reached, whereas the first was refused by the saver.
    editor.setAuthentication(AuthenticationMethod::privateKey);
    editor.setHost("other.example.com");
    save(editor);
    // Entries may still be waiting in the writer, and a secret among them would be missed if the
    // files were read before this.
    writer->flush();

    std::string written;
    for (const auto& file : FileLogWriter::logFiles(writer->directory())) {
        written += readFile(file);
    }
    // These three show that the failures really reached the file. Without them an empty log would
    // pass the search for secrets below.
    EXPECT_NE(written.find("Loading saved credentials failed"), std::string::npos);
    EXPECT_NE(written.find("Importing private key failed"), std::string::npos);
    EXPECT_NE(written.find("Saving connection failed protocol=sftp"), std::string::npos);
    // The endings are enough to find each secret, whole or cut at the front: "secret-1" also
    // matches inside "stored-secret-1".
    for (const char* secret : {"secret-1", "secret-2", "secret-3"}) {
        EXPECT_EQ(written.find(secret), std::string::npos) << secret;
        EXPECT_FALSE(fakes.log->contains(secret)) << secret;
    }
}

} // namespace
} // namespace quillmere
