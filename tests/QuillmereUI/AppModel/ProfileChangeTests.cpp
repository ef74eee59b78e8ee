/*
 * Checks what happens to secrets, saved profiles and running instances when a profile is saved,
 * deleted, taken over by its window or given a certificate approval. Secrets lie in a fake
 * keychain under the profile's credentialID, profiles in the connection store, and each instance
 * carries its own copy of a profile in the transfer queue, so a test compares these places after a
 * step. A save stores the secret before the profile, while a delete removes the profile before the
 * secret. Failures come from an armed keychain operation, a file writer that throws or a broken
 * data file written before the model is built.
 */
#include "ModelFixture.h"
#include "QuillmereCore/ConnectionValidationError.h"
#include "QuillmereCore/DurableFile.h"
#include "QuillmereCore/KeychainError.h"
#include "QuillmereTransfers/Queue/TransferQueueError.h"
#include "support/TestCertificate.h"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>

namespace quillmere {
namespace {

using Operation = testing::InMemoryKeychainBackend::Operation;

// Two different values let a test tell a secret that was left alone from one that was overwritten
// under the same id.
const ConnectionCredential oldSecret = ConnectionCredential::password("old secret");
const ConnectionCredential newSecret = ConnectionCredential::password("new secret");

std::optional<ConnectionCredential> secret(const QuillmereModel& model, const UUID& id) {
    return model.credentials()->read(id);
}

// Stores a secret without any profile, so a test can begin with a credential that nothing uses
// yet.
void putSecret(const QuillmereModel& model, const UUID& id, const ConnectionCredential& credential) {
    model.credentials()->save(credential, id);
}

// Matches one exact level and returns whole messages, whereas testing::appLog matches the
// beginning of a message at any level.
std::vector<std::string> appLines(const testing::LogRecorder& log, LogLevel level) {
    std::vector<std::string> lines;
    for (const auto& record : log.records()) {
        if (record.category == "app" && record.level == level) {
            lines.push_back(record.message);
        }
    }
    return lines;
}

// Each row begins with the old secret stored and saves a profile with a new one. The old secret
// goes only if it was passed as the previous credential, has another id than the new one and is
// used by nothing else. Failing to remove it does not fail the save.
TEST(QuillmereModelProfileChanges, SavingStoresTheSecretThenTheProfileAndRemovesTheOldSecretOnlyWhenUnused) {
    enum class Outcome { saved, failed };
    struct Case {
        const char* name;
        // Adjusts the new profile and the world before the save; returns the previous credential to pass.
        std::function<std::optional<UUID>(ModelWithQueue&, ConnectionProfile&, const UUID& oldID)> arrange;
        Outcome outcome;
        bool profileStored;
        // This flag and the next are checked only when the two ids differ. With one shared id
        // there is a single entry, which has a check of its own.
        bool newSecretStored;
        bool oldSecretKept;
    };
    const Case cases[] = {
        {"keychain failure: the store is untouched",
         [](ModelWithQueue& m, ConnectionProfile&, const UUID& oldID) -> std::optional<UUID> {
             // The failure is armed on update although the new id has no entry yet, so storing a
             // secret has to try an update first for this row to fail.
             m.fakes.keychain->failNext(Operation::update, keychainStatus::notAvailable);
             return oldID;
         },
         Outcome::failed, false, false, true},
        {"previous credential equal to the new one",
         [](ModelWithQueue&, ConnectionProfile& profile, const UUID& oldID) -> std::optional<UUID> {
             // Old and new secret now share one entry, so removing the previous credential would
             // delete the secret just saved.
             profile.credentialID = oldID;
             return oldID;
         },
         Outcome::saved, true, true, true},
        {"no previous credential",
         [](ModelWithQueue&, ConnectionProfile&, const UUID&) -> std::optional<UUID> { return std::nullopt; },
         Outcome::saved, true, true, true},
        {"previous credential unused",
         [](ModelWithQueue&, ConnectionProfile&, const UUID& oldID) -> std::optional<UUID> { return oldID; },
         Outcome::saved, true, true, false},
        {"previous credential of a deleted profile",
         [](ModelWithQueue& m, ConnectionProfile&, const UUID& oldID) -> std::optional<UUID> {
             // Saved and deleted directly in the store, this profile is no longer listed, yet its
             // credential still counts as used and the old secret must stay.
             ConnectionProfile other = testing::makeProfile("other.example.com");
             other.credentialID = oldID;
             m.model->connections()->save(other);
             m.model->connections()->deleteProfile(other.id);
             return oldID;
         },
         Outcome::saved, true, true, true},
        {"previous credential of a running instance",
         [](ModelWithQueue& m, ConnectionProfile&, const UUID& oldID) -> std::optional<UUID> {
             ConnectionProfile running = testing::makeProfile("running.example.com");
             running.credentialID = oldID;
             // The instance's own copy of the profile names the old credential, and that is enough
             // to keep it, although the profile was never saved.
             m.queue().addInstance(testing::makeInstance(2, running));
             return oldID;
         },
         Outcome::saved, true, true, true},
        {"removing the previous credential fails",
         [](ModelWithQueue& m, ConnectionProfile&, const UUID& oldID) -> std::optional<UUID> {
             // By the time the removal fails, the new secret and the profile are stored. The save
             // therefore counts as done and the old secret is merely left over.
             m.fakes.keychain->failNext(Operation::remove, keychainStatus::notAvailable);
             return oldID;
         },
         Outcome::saved, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh model for each row keeps an armed failure or an added instance from reaching the
        // next one.
        ModelWithQueue m;
        const UUID oldID = UUID::random();
        putSecret(*m.model, oldID, oldSecret);
        ConnectionProfile profile = testing::makeProfile();
        const std::optional<UUID> previous = c.arrange(m, profile, oldID);
        // Has to come after arrange, which may have given the profile the old id.
        const bool sameID = profile.credentialID == oldID;

        bool failed = false;
        try {
            // Only a KeychainError counts as the expected failure. Another exception leaves the
            // loop and fails the test.
            runToEnd(m.model->saveProfile(profile, newSecret, previous));
        } catch (const KeychainError&) {
            failed = true;
        }
        EXPECT_EQ(failed, c.outcome == Outcome::failed);
        const auto stored = m.model->connections()->viewState().profiles;
        // Counting by id makes a profile stored twice show up as 2.
        EXPECT_EQ(std::ranges::count(stored, profile.id, &ConnectionProfile::id), c.profileStored ? 1 : 0);
        if (!sameID) {
            EXPECT_EQ(secret(*m.model, profile.credentialID).has_value(), c.newSecretStored);
            EXPECT_EQ(secret(*m.model, oldID) == oldSecret, c.oldSecretKept);
        } else {
            // The new secret has replaced the old one and was not removed along with the
            // "previous" credential.
            EXPECT_EQ(secret(*m.model, oldID), newSecret);
        }
        if (c.outcome == Outcome::saved) {
            EXPECT_EQ(m.model->profiles(), stored); // refreshed
        }
    }
}

// Without a connection store, or with an invalid profile, the save stops before it touches the
// keychain. A write that fails later does not take the new secret back, and a closed queue does
// not stop the save at all.
TEST(QuillmereModelProfileChanges, ASaveThatCannotReachTheStoresLeavesTheSecretsAsTheyWere) {
    {
        SCOPED_TRACE("no connection store");
        testing::ModelTestServices fakes;
        // An unfinished JSON object cannot be parsed, so the connection store does not open. The
        // file has to be there before the model is built.
        writeFileAtomically(fakes.dataFolder() / "connections.json", "{");
        QuillmereModel model(fakes.services());
        ASSERT_FALSE(model.connections());
        const ConnectionProfile profile = testing::makeProfile();
        EXPECT_THROW(runToEnd(model.saveProfile(profile, newSecret, std::nullopt)), StartupDataError);
        EXPECT_FALSE(secret(model, profile.credentialID));
    }
    {
        SCOPED_TRACE("an invalid profile with a new password");
        ModelWithQueue m;
        ConnectionProfile profile = testing::makeProfile();
        putSecret(*m.model, profile.credentialID, oldSecret);
        profile.host = "";
        // The profile keeps its credentialID, so storing the new password would overwrite the
        // working one. Validation therefore has to come before the keychain.
        EXPECT_THROW(runToEnd(m.model->saveProfile(profile, newSecret, profile.credentialID)),
                     ConnectionValidationError);
        EXPECT_EQ(secret(*m.model, profile.credentialID), oldSecret);
    }
    {
        SCOPED_TRACE("the connections file cannot be written after the secret was stored");
        ModelWithQueue m(std::nullopt, [](QuillmereModel::Services& services) {
            // Only the connections file is affected: the queue of this fixture lives in memory, so
            // the model still opens with a coordinator.
            services.connectionFileWriter = [](const std::filesystem::path&, std::string_view) {
                throw std::system_error(ENOSPC, std::generic_category(), "write connections");
            };
        });
        const ConnectionProfile profile = testing::makeProfile();
        EXPECT_THROW(runToEnd(m.model->saveProfile(profile, newSecret, std::nullopt)), std::system_error);
        // The secret was stored before the write failed and stays there without a profile that
        // names it.
        EXPECT_EQ(secret(*m.model, profile.credentialID), newSecret);
        EXPECT_TRUE(m.model->connections()->viewState().profiles.empty());
    }
    {
        SCOPED_TRACE("the queue is not open");
        testing::ModelTestServices fakes;
        writeFileAtomically(fakes.dataFolder() / "transfers.json", "{");
        // ModelWithQueue cannot be used here, as its constructor throws when there is no
        // coordinator.
        QuillmereModel model(fakes.services());
        ASSERT_TRUE(model.connections());
        ASSERT_FALSE(model.coordinator());
        const UUID oldID = UUID::random();
        putSecret(model, oldID, oldSecret);
        const ConnectionProfile profile = testing::makeProfile();
        runToEnd(model.saveProfile(profile, newSecret, oldID));
        EXPECT_EQ(secret(model, profile.credentialID), newSecret);
        // The same save with an open queue removes an unused old secret. With no queue to show
        // which instances still use it, the secret is kept.
        EXPECT_EQ(secret(model, oldID), oldSecret);
        EXPECT_EQ(model.connections()->viewState().profiles.size(), 1u);
    }
}

TEST(QuillmereModelProfileChanges, DeletingRemovesTheSecretOnlyAfterTheProfileAndNeverWithoutTheStore) {
    {
        SCOPED_TRACE("the secret goes after the profile; its failure still surfaces");
        ModelWithQueue m;
        const ConnectionProfile profile = testing::makeProfile();
        runToEnd(m.model->saveProfile(profile, oldSecret, std::nullopt));
        bool profileGoneFirst = false;
        // Looks at the store at the very moment the keychain is asked to remove. A check after the
        // call could not tell which of the two went first.
        m.fakes.keychain->beforeNext(Operation::remove, [&](testing::InMemoryKeychainBackend&) {
            profileGoneFirst = m.model->connections()->viewState().profiles.empty();
        });
        // Armed on the same removal as the hook above, so a single delete shows both the order and
        // the failure.
        m.fakes.keychain->failNext(Operation::remove, keychainStatus::notAvailable);
        EXPECT_THROW(runToEnd(m.model->deleteProfile(profile, true)), KeychainError);
        EXPECT_TRUE(profileGoneFirst);
        // The error reaches the caller, but the profile stays deleted and the model's own list
        // already shows it.
        EXPECT_TRUE(m.model->profiles().empty());
    }
    {
        SCOPED_TRACE("kept secret");
        ModelWithQueue m;
        const ConnectionProfile profile = testing::makeProfile();
        runToEnd(m.model->saveProfile(profile, oldSecret, std::nullopt));
        runToEnd(m.model->deleteProfile(profile, false));
        EXPECT_TRUE(m.model->profiles().empty());
        EXPECT_EQ(secret(*m.model, profile.credentialID), oldSecret);
    }
    {
        SCOPED_TRACE("no connection store");
        testing::ModelTestServices fakes;
        writeFileAtomically(fakes.dataFolder() / "connections.json", "{");
        QuillmereModel model(fakes.services());
        const ConnectionProfile profile = testing::makeProfile();
        // Put there directly, since saveProfile throws when there is no connection store.
        putSecret(model, profile.credentialID, oldSecret);
        EXPECT_THROW(runToEnd(model.deleteProfile(profile, true)), StartupDataError);
        // The delete must give up before the keychain: the profile could not be removed, so its
        // password has to stay too.
        EXPECT_EQ(secret(model, profile.credentialID), oldSecret);
    }
}

// A window's own edit, or a window whose connection failed, asks for its instance to take the saved profile:
// the refresh hands over only edits that keep the server, so a corrected user name or port would otherwise
// never reach the window that asked for the correction.
TEST(QuillmereModelProfileChanges, AnInstanceTakesItsSavedProfileWhateverTheEditChangedAndKeepsItsLimit) {
    struct Case {
        const char* name;
        std::function<void(ConnectionProfile&)> edit;
        // True when the save alone must leave the instance on its old profile, so that only
        // connectWithSavedProfile brings the edit over.
        bool serverChanged;
    };
    const Case cases[] = {
        {"user name corrected", [](ConnectionProfile& p) { p.username = "deploy"; }, true},
        {"port corrected", [](ConnectionProfile& p) { p.port = 2222; }, true},
        {"renamed: the refresh has handed it over already", [](ConnectionProfile& p) { p.name = "Renamed"; },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The instance starts with a copy of this profile and a limit of 5, a value that has to
        // survive the exchange of the profile.
        const ConnectionProfile before = testing::makeProfile("files.example.com", "wrong");
        const ConnectionInstance instance = testing::makeInstance(5, before);
        ModelWithQueue m(queueOf({instance}));
        runToEnd(m.model->saveProfile(before, oldSecret, std::nullopt));
        ConnectionProfile edited = before;
        c.edit(edited);
        if (c.serverChanged) {
            // What the editor hands over for another server: a secret of its own.
            edited.credentialID = UUID::random();
        }
        // In the first two rows the instance still uses the old credential at this point, so the
        // save keeps that secret. In the renamed row the id is unchanged and its entry is
        // overwritten.
        runToEnd(m.model->saveProfile(edited, newSecret, before.credentialID));
        EXPECT_EQ(m.queue().instance(instance.id)->profile, c.serverChanged ? before : edited);

        runToEnd(m.model->connectWithSavedProfile(instance.id));

        const std::optional<ConnectionInstance> after = m.queue().instance(instance.id);
        ASSERT_TRUE(after);
        EXPECT_EQ(after->profile, edited);
        // The limit belongs to the instance. Building a new instance from the saved profile would
        // lose it.
        EXPECT_EQ(after->maximumConcurrentTransfers, 5);
        ASSERT_EQ(m.model->transfers().instances.size(), 1u);
        EXPECT_EQ(m.model->transfers().instances.front().profile, edited); // published
        // The old server's secret went with the last thing that used it.
        EXPECT_EQ(secret(*m.model, before.credentialID).has_value(), !c.serverChanged);
        EXPECT_EQ(secret(*m.model, edited.credentialID), newSecret);
        // In the renamed row the instance already equals the saved profile, so there is nothing to
        // take and no line is written.
        EXPECT_EQ(testing::appLog(*m.fakes.log, "Connection window takes the saved profile").size(),
                  c.serverChanged ? 1u : 0u);
    }
}

// After "Delete and Remove Password" a window or an editor may still hold the profile's copy; saving it
// would put the connection back in the list and its password back in the keyring.
TEST(QuillmereModelProfileChanges, ADeletedProfileIsNeitherSavedBackNorTakenByItsInstance) {
    const ConnectionProfile profile = testing::makeProfile();
    const ConnectionInstance instance = testing::makeInstance(2, profile);
    ModelWithQueue m(queueOf({instance}));
    runToEnd(m.model->saveProfile(profile, oldSecret, std::nullopt));
    EXPECT_FALSE(m.model->isDeletedProfile(profile.id));
    // Told to remove the password, the delete does so although the queued instance still names
    // that credential. A save, by contrast, keeps an old secret that an instance uses.
    runToEnd(m.model->deleteProfile(profile, true));
    EXPECT_TRUE(m.model->isDeletedProfile(profile.id));

    ConnectionProfile edited = profile;
    edited.name = "Saved from the window that still showed it";
    try {
        // Caught by hand and not with EXPECT_THROW, so that the message can be compared as well.
        runToEnd(m.model->saveProfile(edited, newSecret, profile.credentialID));
        ADD_FAILURE() << "the deleted profile was saved";
    } catch (const DeletedConnectionError& error) {
        EXPECT_EQ(std::string(error.what()), DeletedConnectionError::message);
    }
    EXPECT_TRUE(m.model->connections()->viewState().profiles.empty());
    // The refusal has to come before the secret is stored, or the new password would be left in
    // the keychain without a profile.
    EXPECT_FALSE(secret(*m.model, profile.credentialID));
    runToEnd(m.model->refresh());
    EXPECT_TRUE(m.model->profiles().empty());

    // The window's downloads go on with the instance's own copy.
    runToEnd(m.model->connectWithSavedProfile(instance.id));
    // The call ends without an error and changes nothing: the instance has neither the refused
    // edit nor an empty profile.
    EXPECT_EQ(m.queue().instance(instance.id)->profile, profile);

    // Brought back (from another computer), it is a saved connection again.
    m.model->connections()->save(profile);
    // The profile went straight into the store, because saveProfile would refuse it. After this
    // refresh the model no longer treats it as deleted.
    runToEnd(m.model->refresh());
    EXPECT_FALSE(m.model->isDeletedProfile(profile.id));
}

// Explicit FTPS starts on the ordinary FTP port 21 and then switches to TLS, so such a connection
// can run into a certificate question.
ConnectionProfile ftpsProfile() {
    ConnectionProfile profile = testing::makeProfile("ftp.example.com", "ann");
    profile.connectionProtocol = ConnectionProtocol::ftpsExplicit;
    profile.port = 21;
    return profile;
}

// The approval is written to the saved profile if there is one, otherwise to the instance that
// carries the profile. If neither can take it, the request stays and an error is shown.
TEST(QuillmereModelCertificateConfirmation, StoresTheApprovalWhereTheProfileLivesAndAnswersEveryWaiter) {
    const TLSCertificate certificate(testing::makeTestCertificate().der, TLSCertificate::Issue::untrusted);
    // Starts a request without waiting for it and returns a slot that stays empty until the answer
    // comes. The inner coroutine captures nothing and takes all it needs as parameters: a
    // capturing lambda would be destroyed at the end of the statement, while its coroutine is
    // still suspended. The model is passed by reference and must outlive the request.
    const auto ask = [&](QuillmereModel& model, const ConnectionProfile& profile) {
        auto answer = std::make_shared<std::optional<bool>>();
        [](QuillmereModel& model, ConnectionProfile profile, TLSCertificate certificate,
           std::shared_ptr<std::optional<bool>> answer) -> QCoro::Task<> {
            *answer = co_await model.certificateApprovals().request(profile, certificate, {});
        }(model, profile, certificate, answer);
        return answer;
    };
    {
        SCOPED_TRACE("a saved profile");
        ModelWithQueue m;
        const ConnectionProfile profile = ftpsProfile();
        runToEnd(m.model->saveProfile(profile, std::nullopt, std::nullopt));
        const auto first = ask(*m.model, profile);
        const auto second = ask(*m.model, profile);
        // A copy, since an answered request leaves the list while the test still needs it for the
        // second confirmation.
        const CertificateApprovalRequest request = m.model->certificateApprovals().requests().front();
        // Launched and not run to its end, so that the test can look in while the save is under
        // way.
        auto confirming = launch(m.model->confirmCertificate(request));
        EXPECT_TRUE(m.model->certificateApprovals().isSaving());
        runToEnd(m.model->confirmCertificate(request)); // quickly again: nothing
        ASSERT_TRUE(waitUntil([&] { return *confirming && first->has_value() && second->has_value(); }));
        EXPECT_EQ(*first, true);
        EXPECT_EQ(*second, true);
        EXPECT_FALSE(m.model->certificateApprovals().isSaving());
        // Two waiters and two confirmations still give one stored approval, and the log below has
        // a single line.
        EXPECT_EQ(m.model->connections()->viewState().profiles.front().tlsCertificateApprovals.size(), 1u);
        EXPECT_EQ(
            appLines(*m.fakes.log, LogLevel::notice),
            std::vector<std::string>{"Saved TLS certificate approval profile=" + profile.id.uuidString() +
                                     " SHA256=" + certificate.sha256Fingerprint()});
    }
    {
        SCOPED_TRACE("not the head of the queue");
        ModelWithQueue m;
        const ConnectionProfile profile = ftpsProfile();
        ask(*m.model, profile);
        ask(*m.model, ftpsProfile());
        const CertificateApprovalRequest second = m.model->certificateApprovals().requests().back();
        // Only the request at the front can be confirmed. This one is ignored: both requests stay
        // and no save begins.
        runToEnd(m.model->confirmCertificate(second));
        EXPECT_EQ(m.model->certificateApprovals().requests().size(), 2u);
        EXPECT_FALSE(m.model->certificateApprovals().isSaving());
    }
    {
        SCOPED_TRACE("a profile only in a running window");
        const ConnectionProfile profile = ftpsProfile();
        ModelWithQueue m(queueOf({testing::makeInstance(2, profile)}));
        const auto answer = ask(*m.model, profile);
        runToEnd(m.model->confirmCertificate(m.model->certificateApprovals().requests().front()));
        ASSERT_TRUE(waitUntil([&] { return answer->has_value(); }));
        EXPECT_EQ(*answer, true);
        EXPECT_EQ(m.queue().snapshot().instances.front().profile.tlsCertificateApprovals.size(), 1u);
        // Approving for a running window must not turn its profile into a saved connection.
        EXPECT_TRUE(m.model->connections()->viewState().profiles.empty());
    }
    // Confirms a request that cannot be stored and returns the error shown for it. The
    // confirmation itself does not throw, and with the request still in front and saving over, it
    // can be confirmed again.
    const auto failureOf = [&](QuillmereModel& model) {
        const ConnectionProfile profile = ftpsProfile();
        ask(model, profile);
        runToEnd(model.confirmCertificate(model.certificateApprovals().requests().front()));
        EXPECT_EQ(model.certificateApprovals().requests().size(), 1u); // still shown
        EXPECT_FALSE(model.certificateApprovals().isSaving());
        return model.certificateApprovals().error().value_or("");
    };
    {
        SCOPED_TRACE("in neither");
        ModelWithQueue m;
        // Both stores are open but neither knows the profile, so the search ends in the queue,
        // whose error becomes the second half of the message.
        EXPECT_EQ(failureOf(*m.model),
                  "Could not save certificate approval. " +
                      std::string(TransferQueueError(TransferQueueError::Case::instanceNotFound).what()));
        EXPECT_EQ(appLines(*m.fakes.log, LogLevel::error).size(), 1u);
    }
    {
        SCOPED_TRACE("no stores");
        testing::ModelTestServices fakes;
        // Only the queue's file is broken. The connection store does not hold the profile, so the
        // approval would have to go to the queue, and the startup error is reported in its place.
        writeFileAtomically(fakes.dataFolder() / "transfers.json", "{");
        QuillmereModel model(fakes.services());
        EXPECT_EQ(failureOf(model),
                  "Could not save certificate approval. " + std::string(StartupDataError::message));
    }
}

} // namespace
} // namespace quillmere
