/*
 * Checks when the model removes stored secrets and, above all, when it must leave them alone. A
 * secret can go when an instance retires, when a connection is deleted together with its password,
 * or in the cleanup of leftovers; each way first asks whether a profile, a deleted profile's
 * record or another instance still refers to it. The tests put secrets into an in-memory keyring
 * that can be told to fail the next operation of a kind. Time comes from a fake clock, and one
 * test holds background work to fix the order of two operations. Arranging a failure comes last
 * before the call it is meant for, since it applies to the next matching operation.
 */
#include "ModelFixture.h"
#include "QuillmereCore/DurableFile.h"
#include "QuillmereCore/KeychainError.h"

#include <QString>
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>

namespace quillmere {
namespace {

using namespace std::chrono_literals;
using Operation = testing::InMemoryKeychainBackend::Operation;

const ConnectionCredential secretValue = ConnectionCredential::password("secret");

bool holds(const QuillmereModel& model, const UUID& id) {
    return model.credentials()->read(id).has_value();
}

void putSecret(const QuillmereModel& model, const UUID& id) {
    model.credentials()->save(secretValue, id);
}

std::vector<std::string> warnings(const testing::LogRecorder& log) {
    // Filtered by the start of the message, so an empty result means that no removal of an unused
    // credential was refused.
    return log.messages(LogLevel::warning, "Removing unused credential failed");
}

// A profile whose secret is `credentialID`.
ConnectionProfile profileWith(const UUID& credentialID, std::string host = "files.example.com") {
    ConnectionProfile profile = testing::makeProfile(std::move(host));
    // Replaces the profile's own credential identifier, so that a test can make several profiles
    // share one secret or give one connection two.
    profile.credentialID = credentialID;
    return profile;
}

// Ways in which something other than the instance going away may still refer to its secret.
struct Referrer {
    const char* name;
    std::function<void(ModelWithQueue&, const UUID& secret)> arrange;
    // Whether the secret must survive once the instance that held it is gone. The leftover test
    // uses just the entries where this is true.
    bool kept;
};

const std::vector<Referrer> referrers = {
    {"nothing else", [](ModelWithQueue&, const UUID&) {}, false},
    {"a saved profile",
     [](ModelWithQueue& m, const UUID& id) { m.model->connections()->save(profileWith(id)); }, true},
    {"a profile deleted with its secret kept",
     [](ModelWithQueue& m, const UUID& id) {
         // Deletes through the connection store and not through the model, so no secret is
         // removed. What remains is the record of the deleted profile, which still counts as a
         // reference.
         const ConnectionProfile deleted = profileWith(id);
         m.model->connections()->save(deleted);
         m.model->connections()->deleteProfile(deleted.id);
     },
     true},
    {"an instance that stays (a window shows it)",
     [](ModelWithQueue& m, const UUID& id) {
         const ConnectionInstance shown = testing::makeInstance(2, profileWith(id, "other.example.com"));
         m.queue().addInstance(shown);
         // Without a window this instance would be retired along with the closed one and would no
         // longer protect the secret.
         m.model->claimWindow(shown.id);
     },
     true},
};

// An instance without a window or jobs is retired only after a grace period. Its secret goes at
// that moment, provided nothing else refers to it.
TEST(QuillmereModelCredentialCleanup, ARetiringInstanceTakesItsSecretAlongUnlessSomethingElseRefersToIt) {
    for (const Referrer& referrer : referrers) {
        SCOPED_TRACE(referrer.name);
        const UUID secret = UUID::random();
        const ConnectionInstance closed = testing::makeInstance(2, profileWith(secret));
        ModelWithQueue m(queueOf({closed}));
        putSecret(*m.model, secret);
        referrer.arrange(m, secret);

        // The first refresh notices the unused instance and starts the grace; the second, after
        // the clock has moved by exactly that period, retires it. A single refresh after the
        // advance would not be enough to show both halves.
        runToEnd(m.model->refresh());
        EXPECT_TRUE(holds(*m.model, secret)) << "not during the grace";
        m.fakes.clock->advance(QuillmereModel::retirementGrace);
        runToEnd(m.model->refresh());
        // One retirement and no more. In the row with a shown instance this also proves that the
        // claimed one stayed.
        ASSERT_EQ(m.fakes.log->messages(LogLevel::notice, "Retired").size(), 1u);
        EXPECT_EQ(holds(*m.model, secret), referrer.kept);
        EXPECT_TRUE(warnings(*m.fakes.log).empty());
    }
    {
        SCOPED_TRACE("the keyring refuses: logged, and the instance is retired all the same");
        const UUID secret = UUID::random();
        const ConnectionInstance closed = testing::makeInstance(2, profileWith(secret));
        ModelWithQueue m(queueOf({closed}));
        putSecret(*m.model, secret);
        // Fails one removal only. The instance must still leave the queue, the secret stays in the
        // keyring, and the warning names its reference and the status.
        m.fakes.keychain->failNext(Operation::remove, keychainStatus::interactionNotAllowed);
        runToEnd(m.model->refresh());
        m.fakes.clock->advance(QuillmereModel::retirementGrace);
        runToEnd(m.model->refresh());
        EXPECT_TRUE(m.queue().snapshot().instances.empty());
        EXPECT_TRUE(holds(*m.model, secret));
        EXPECT_EQ(warnings(*m.fakes.log),
                  std::vector<std::string>{"Removing unused credential failed reference=" +
                                           secret.uuidString() + "; Keychain OSStatus=-25308"});
    }
}

// The user edited the server of a connection while a window of it ran: that window's instance still holds
// the secret of the old server. Delete and Remove takes both; what another connection uses stays.
TEST(QuillmereModelCredentialCleanup, DeleteAndRemoveTakesEverySecretOfTheConnectionThatNothingElseUses) {
    // The removals go in the identifiers' order: the older secret's comes first.
    const UUID older(std::array<std::uint8_t, 16>{0, 1});
    // Differs from the older identifier in the first byte, 0xff against 0, which fixes the order.
    // The refusal armed in one of the rows therefore hits the older secret, while the removal of
    // this one succeeds.
    const UUID current(std::array<std::uint8_t, 16>{0xff, 1});
    struct Case {
        const char* name;
        std::function<void(ModelWithQueue&)> arrange;
        bool removeCredential;
        bool currentKept;
        bool olderKept;
        std::size_t warnings;
    };
    const Case cases[] = {
        {"nothing else uses them", [](ModelWithQueue&) {}, true, false, false, 0},
        {"another connection's instance holds the older one",
         [&](ModelWithQueue& m) {
             // This instance has a profile of its own that merely shares the older secret, so it
             // belongs to another connection and protects it.
             m.queue().addInstance(testing::makeInstance(2, profileWith(older, "shared.example.com")));
         },
         true, false, true, 0},
        {"the older one cannot be removed: logged, and the deletion succeeds",
         [](ModelWithQueue& m) {
             m.fakes.keychain->failNext(Operation::remove, keychainStatus::interactionNotAllowed);
         },
         true, false, true, 1},
        {"Delete alone keeps them", [](ModelWithQueue&) {}, false, true, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelWithQueue m;
        ConnectionProfile profile = profileWith(current, "new.example.com");
        ConnectionProfile before = profileWith(older, "old.example.com");
        // The same identifier makes both profiles versions of one connection, although the host
        // and the secret differ. This is how the running instance is recognised as part of what is
        // being deleted.
        before.id = profile.id;
        const ConnectionInstance running = testing::makeInstance(2, before);
        m.queue().addInstance(running);
        m.model->claimWindow(running.id);
        runToEnd(m.model->saveProfile(profile, secretValue, std::nullopt));
        putSecret(*m.model, older);
        // Runs after saveProfile and putSecret, so that an armed refusal is still unused when the
        // deletion starts.
        c.arrange(m);

        // A refusal for the older secret is only logged. The test further down shows the other
        // case, where the profile's current secret cannot be removed and the call throws.
        EXPECT_NO_THROW(runToEnd(m.model->deleteProfile(profile, c.removeCredential)));
        EXPECT_TRUE(m.model->profiles().empty());
        EXPECT_EQ(holds(*m.model, current), c.currentKept);
        EXPECT_EQ(holds(*m.model, older), c.olderKept);
        EXPECT_EQ(warnings(*m.fakes.log).size(), c.warnings);
    }
}

TEST(QuillmereModelCredentialCleanup, TheStartRemovesSecretsLeftFromBeforeThatNothingRefersTo) {
    ModelWithQueue m;
    const UUID leftover = UUID::random();
    putSecret(*m.model, leftover);
    // One secret for each kind of reference. The entries also save profiles, which matters because
    // the cleanup does nothing while the connections file is missing.
    std::vector<UUID> kept;
    for (const Referrer& referrer : referrers) {
        if (referrer.kept) {
            kept.push_back(UUID::random());
            putSecret(*m.model, kept.back());
            referrer.arrange(m, kept.back());
        }
    }
    // Items of the service that this store did not write, an item of another service, and items that another
    // data folder stored or that record no folder (stored before items recorded one).
    const std::string thisFolder = m.model->credentials()->dataFolder()->id().uuidString();
    const KeychainQuery ours = m.model->credentials()->baseQuery(UUID::random());
    // Five copies of a query for an item this store could have written, each then made foreign in
    // one respect. The copy at index 3 stays unchanged here and differs only in the folder
    // recorded with it.
    std::vector<KeychainQuery> foreign(5, ours);
    foreign[0].account = "not an identifier";
    foreign[1].account = QString::fromStdString(UUID::random().uuidString()).toLower().toStdString();
    foreign[2].service = "com.example.other";
    // A separate account, because otherwise this item would have the same service and account as
    // the one at index 3 and the two could not exist side by side.
    foreign[4].account = UUID::random().uuidString();
    // The first three carry this folder's identifier, so only their account text or service can
    // save them. The last two look like ordinary items, and only another folder or no folder at
    // all sets them apart.
    const std::optional<std::string> storedBy[] = {thisFolder, thisFolder, thisFolder,
                                                   UUID::random().uuidString(), std::nullopt};
    for (std::size_t index = 0; index < foreign.size(); ++index) {
        m.fakes.keychain->putItem(foreign[index], Bytes{1}, storedBy[index]);
    }

    runToEnd(m.model->start());
    // The cleanup begun by start is not necessarily finished when start returns, so its effect is
    // polled for.
    ASSERT_TRUE(waitUntil([&] { return !holds(*m.model, leftover); }));
    // A complete second pass, run to its end, so that the checks below do not merely catch a
    // cleanup that is still under way.
    runToEnd(m.model->removeLeftoverCredentials());
    for (const UUID& id : kept) {
        EXPECT_TRUE(holds(*m.model, id));
    }
    for (const KeychainQuery& query : foreign) {
        EXPECT_TRUE(m.fakes.keychain->item(query)) << query.account;
    }
}

// "Delete and Remove Password" while the keyring stays locked: the alert says the password could not be
// removed, and the deleted connection's record still names it, as the record of a plain Delete does. The
// folder notes the removal as owed, so that a later start, once the keyring lets it, removes it, also where a
// window of the deleted connection still lists its downloads; the password a plain Delete kept stays.
TEST(QuillmereModelCredentialCleanup, APasswordTheKeyringRefusedToRemoveGoesAtALaterStart) {
    ModelWithQueue m;
    const ConnectionProfile removed = testing::makeProfile("removed.example.com");
    const ConnectionProfile kept = testing::makeProfile("kept.example.com");
    for (const ConnectionProfile& profile : {removed, kept}) {
        runToEnd(m.model->saveProfile(profile, secretValue, std::nullopt));
    }
    const ConnectionInstance window = testing::makeInstance(2, removed);
    m.queue().addInstance(window);
    // The queued job stands for the downloads that must still be listed at the end of the test.
    m.queue().enqueue({testing::makeJob(window.id)});
    m.model->claimWindow(window.id);
    runToEnd(m.model->deleteProfile(kept, false));
    // Armed after the plain deletion, so it meets the removal of the other connection's password.
    // That one is the secret of the deleted profile itself, hence the exception.
    m.fakes.keychain->failNext(Operation::remove, keychainStatus::interactionNotAllowed);
    EXPECT_THROW(runToEnd(m.model->deleteProfile(removed, true)), KeychainError);
    ASSERT_TRUE(holds(*m.model, removed.credentialID));

    // Each start runs it; the first finds the keyring still locked.
    const auto startAgain = [&] {
        // The old model is destroyed before the new one is built over the same queue store,
        // worker, keyring and data folder. Whatever the second model knows about the owed removal
        // must therefore have been stored outside the first.
        m.model.reset();
        QuillmereModel::Services services = m.fakes.services();
        services.queueStore = m.store;
        services.worker = m.worker;
        m.model = std::make_unique<QuillmereModel>(std::move(services));
        runToEnd(m.model->removeLeftoverCredentials());
    };
    // The later removal uses a different keyring operation from the one that failed during the
    // deletion, so that operation is the one to refuse. A failed attempt must leave the removal
    // owed for the start after it.
    m.fakes.keychain->failNext(Operation::removeStoredBy, keychainStatus::interactionNotAllowed);
    startAgain();
    EXPECT_TRUE(holds(*m.model, removed.credentialID));
    startAgain();
    EXPECT_FALSE(holds(*m.model, removed.credentialID));
    EXPECT_TRUE(holds(*m.model, kept.credentialID));
    EXPECT_EQ(m.queue().snapshot().instances.size(), 1u) << "the window's downloads stay";
}

// If the cleanup cannot learn which secrets are in use, an unreferenced one looks just like one
// whose reference it cannot see. In each of these situations it has to keep everything.
TEST(QuillmereModelCredentialCleanup, TheLeftoverCleanupNeverTakesWhatItCannotJudge) {
    {
        SCOPED_TRACE("the queue did not open: which secrets its instances hold is unknown");
        testing::ModelTestServices fakes;
        writeFileAtomically(fakes.dataFolder() / "transfers.json", "{");
        QuillmereModel model(fakes.services());
        ASSERT_FALSE(model.coordinator());
        const UUID secret = UUID::random();
        putSecret(model, secret);
        runToEnd(model.removeLeftoverCredentials());
        EXPECT_TRUE(holds(model, secret));
    }
    {
        SCOPED_TRACE(
            "the connections file is missing: which secrets the folder's connections use is unknown");
        ModelWithQueue m;
        const UUID secret = UUID::random();
        putSecret(*m.model, secret);
        // Confirms the situation under test: an open store whose file has not been written yet, as
        // no profile was saved.
        ASSERT_FALSE(std::filesystem::exists(m.model->connections()->url()));
        runToEnd(m.model->removeLeftoverCredentials());
        EXPECT_TRUE(holds(*m.model, secret));
    }
    {
        SCOPED_TRACE("the keyring cannot be listed");
        ModelWithQueue m;
        // Creates the connections file, so that the missing file of the previous block is not what
        // stops the cleanup. Only the failed listing is left as the reason.
        m.model->connections()->save(testing::makeProfile("files.example.com"));
        const UUID secret = UUID::random();
        putSecret(*m.model, secret);
        m.fakes.keychain->failNext(Operation::accounts, keychainStatus::notAvailable);
        runToEnd(m.model->removeLeftoverCredentials());
        EXPECT_TRUE(holds(*m.model, secret));
        EXPECT_EQ(m.fakes.log->messages(LogLevel::error, "Credential listing failed").size(), 1u);
    }
    {
        SCOPED_TRACE("a new connection's secret, stored while its profile is not yet");
        ModelWithQueue m;
        // Background work queues up here until the test releases it, which makes the order of the
        // save and the cleanup repeatable. The seam puts this executor in place for the rest of
        // the block.
        auto pool = std::make_shared<HeldPoolExecutor>();
        ScopedPoolExecutor seam(pool);
        const ConnectionProfile created = testing::makeProfile("new.example.com");
        const auto saved = launch(m.model->saveProfile(created, secretValue, std::nullopt));
        ASSERT_TRUE(pool->waitForHeld(1));
        pool->release(); // the secret is stored; the profile's write waits
        ASSERT_TRUE(pool->waitForHeld(1));
        const auto cleaned = launch(m.model->removeLeftoverCredentials());
        // Two pieces are now held: the profile's write at position 0 and the cleanup's listing at
        // position 1. Releasing position 1 lets the listing overtake the write.
        ASSERT_TRUE(pool->waitForHeld(2));
        pool->release(1); // the listing, which finds the new secret
        // Were it a candidate, its removal would be decided before the profile is stored.
        ASSERT_TRUE(waitUntil([&] { return *cleaned || pool->held() == 2; }));
        // The cleanup may have ended after the listing or queued a further step. If it queued one,
        // that step also runs ahead of the profile's write, which is the order most dangerous to
        // the new secret.
        if (pool->held() == 2) {
            pool->release(1);
        }
        // Releases the profile's write and anything that follows until both operations are done.
        // The new connection must then have both its profile and its secret.
        ASSERT_TRUE(testing::releaseUntil(*pool, [&] { return *saved && *cleaned; }));
        EXPECT_TRUE(holds(*m.model, created.credentialID));
        EXPECT_EQ(m.model->connections()->viewState().profiles.size(), 1u);
    }
}

} // namespace
} // namespace quillmere
