#include "QuillmereCore/DurableFile.h"
#include "QuillmereUI/AppModel/ModelFixture.h"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace quillmere {
namespace {

using testing::ModelWithQueue;
using testing::queueOf;
using testing::runToEnd;

const std::string serverKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHostKeyOfTheServer";

std::optional<ConnectionProfile> storedProfile(const ModelWithQueue& m, const UUID& id) {
    const auto profiles = m.model->connections()->viewState().profiles;
    const auto found = std::ranges::find(profiles, id, &ConnectionProfile::id);
    return found == profiles.end() ? std::nullopt : std::optional(*found);
}

// The key goes into the profile as it is stored when the user trusts it, not into the copy the connection
// was made with: an edit stored meanwhile stays, and a profile deleted or moved to another server meanwhile
// is not written back; then only the running instance learns the key.
TEST(HostApprovalTrust, TrustingStoresTheKeyInTheProfileAsStoredNowOrOnlyInTheInstance) {
    struct Case {
        const char* name;
        // What happened to the stored profile after the connection started; null: nothing.
        std::function<void(ConnectionStore&, ConnectionProfile)> meanwhile;
        // The stored profile afterwards, from the one stored before the trust; nullopt: none stored.
        std::function<std::optional<ConnectionProfile>(ConnectionProfile)> expectedStored;
    };
    const Case cases[] = {
        {"unchanged: the key is stored", nullptr,
         [](ConnectionProfile stored) -> std::optional<ConnectionProfile> {
             stored.trustedHostKey = serverKey;
             return stored;
         }},
        {"renamed meanwhile: the new name is kept",
         [](ConnectionStore& store, ConnectionProfile profile) {
             profile.name = "Renamed Elsewhere";
             store.save(profile);
         },
         [](ConnectionProfile stored) -> std::optional<ConnectionProfile> {
             stored.trustedHostKey = serverKey;
             return stored;
         }},
        {"deleted meanwhile: not revived",
         [](ConnectionStore& store, const ConnectionProfile& profile) { store.deleteProfile(profile.id); },
         [](const ConnectionProfile&) -> std::optional<ConnectionProfile> {
             return std::nullopt;
         }},
        {"another server now: the store is unchanged",
         [](ConnectionStore& store, ConnectionProfile profile) {
             profile.host = "elsewhere.example.com";
             store.save(profile);
         },
         [](ConnectionProfile stored) -> std::optional<ConnectionProfile> {
             return stored;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ConnectionProfile attempted = testing::makeProfile();
        const ConnectionInstance instance = testing::makeInstance(2, attempted);
        ModelWithQueue m(queueOf({instance}));
        m.model->connections()->save(attempted);
        if (c.meanwhile) {
            c.meanwhile(*m.model->connections(), attempted);
        }
        const std::optional<ConnectionProfile> before = storedProfile(m, attempted.id);

        const ConnectionProfile trusted = runToEnd(m.model->trustHostKey(attempted, serverKey));

        const std::optional<ConnectionProfile> after = storedProfile(m, attempted.id);
        const std::optional<ConnectionProfile> expected =
            before ? c.expectedStored(*before) : std::optional<ConnectionProfile>();
        EXPECT_EQ(after, expected);
        // The running instance has the key in every case, and the loaded profile is the one holding it.
        const auto running = m.queue().snapshot().instances;
        ASSERT_EQ(running.size(), 1u);
        EXPECT_EQ(running.front().profile.trustedHostKey, serverKey);
        EXPECT_EQ(trusted.trustedHostKey, serverKey);
        EXPECT_EQ(trusted, after && after->hasSameServer(attempted) ? *after : running.front().profile);
        // Published by the refresh.
        EXPECT_EQ(m.model->transfers().instances.front().profile.trustedHostKey, serverKey);
    }
}

TEST(HostApprovalTrust, WithoutSavedDataNothingIsTrusted) {
    testing::ModelTestServices fakes;
    writeFileAtomically(fakes.dataFolder() / "connections.json", "{");
    QuillmereModel model(fakes.services());
    ASSERT_FALSE(model.connections());
    EXPECT_THROW(runToEnd(model.trustHostKey(testing::makeProfile(), serverKey)), StartupDataError);
}

} // namespace
} // namespace quillmere
