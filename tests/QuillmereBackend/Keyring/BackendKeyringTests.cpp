/*
 * Runs the account store and the device identity on a real Secret Service keyring. Each test first
 * checks that it is inside the private session and then writes through the backend. Labels are
 * read back with libsecret directly, so a fault in the backend's own lookup cannot hide a wrong or
 * duplicate item.
 */
#include "QuillmereBackend/AccountStore.h"
#include "QuillmereBackend/DeviceIdentity.h"
#include "QuillmerePlatform/SecretServiceKeychainBackend.h"
#include "support/LogRecorder.h"
#include "support/TemporaryDirectory.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <memory>
#include <string_view>

namespace quillmere {
namespace {

// These tests write to whatever keyring the session bus offers, so they refuse to run outside the private
// session that run-with-keyring.sh sets up.
void requirePrivateKeyring() {
    // getenv gives null for an unset variable, and a string_view must not be built from null, so
    // that is tested first.
    const char* mode = std::getenv("QUILLMERE_PRIVATE_KEYRING");
    ASSERT_TRUE(mode != nullptr && std::string_view(mode) == "keyring")
        << "run through tests/QuillmerePlatform/Keyring/run-with-keyring.sh";
}

// The labels of the keyring's items whose service attribute is `service`, read past our backend.
std::vector<std::string> labelsOf(const std::string& service) {
    GError* error = nullptr;
    SecretService* secretService = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
    EXPECT_EQ(error, nullptr);
    // The table is made without free functions and only borrows its key and value, so `service`
    // has to outlive it.
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    // SECRET_SEARCH_ALL returns every match instead of just the first, which lets a duplicate item
    // show up as a second label.
    GList* items =
        secret_service_search_sync(secretService, nullptr, attributes, SECRET_SEARCH_ALL, nullptr, &error);
    EXPECT_EQ(error, nullptr);
    std::vector<std::string> labels;
    for (GList* element = items; element != nullptr; element = element->next) {
        // The label is a new string that the caller frees. Null becomes an empty string, because a
        // std::string cannot be built from it.
        gchar* label = secret_item_get_label(static_cast<SecretItem*>(element->data));
        labels.emplace_back(label != nullptr ? label : "");
        g_free(label);
    }
    // The list owns a reference to each item, so both the nodes and the references are released.
    g_list_free_full(items, g_object_unref);
    g_hash_table_unref(attributes);
    g_object_unref(secretService);
    return labels;
}

class BackendKeyring : public ::testing::Test {
protected:
    // A fatal failure during SetUp keeps googletest from running the test body, so nothing is
    // written to a keyring that is not private.
    void SetUp() override { requirePrivateKeyring(); }

    std::shared_ptr<SecretServiceKeychainBackend> backend = std::make_shared<SecretServiceKeychainBackend>();
    std::shared_ptr<testing::LogRecorder> log = testing::LogRecorder::make();
};

TEST_F(BackendKeyring, TheAccountRoundTripsUnderItsLabelAndIsRemoved) {
    KeychainAccountStore store("com.orvik.Quillmore.account.tests", backend, log->logger("account"));
    // Needs a keyring without an item for this service; the removal at the end restores that
    // state.
    EXPECT_EQ(store.load(), std::nullopt);
    EXPECT_NO_THROW(store.save(std::nullopt));

    const StoredAccount account{"account-1", "token-1", "apple-1", "someone@example.com", "Some One"};
    store.save(account);
    EXPECT_EQ(store.load(), account);
    const StoredAccount renamed{"account-1", "token-2", "apple-1", "someone@example.com", "Renamed"};
    store.save(renamed);
    EXPECT_EQ(store.load(), renamed);
    // A single label after two saves shows that the second replaced the item instead of adding
    // one.
    EXPECT_EQ(labelsOf("com.orvik.Quillmore.account.tests"), std::vector<std::string>{"Quillmere account"});

    store.save(std::nullopt);
    EXPECT_EQ(store.load(), std::nullopt);
    EXPECT_TRUE(labelsOf("com.orvik.Quillmore.account.tests").empty());
}

TEST_F(BackendKeyring, AStoredDeviceIdentifierIsReusedOnTheNextLaunch) {
    testing::TemporaryDirectory root;
    DeviceIdentity identity(backend,
                            {root.path(),
                             [](std::string_view) {
                                 return std::nullopt;
                             }},
                            log->logger("backend"), log->logger("account"));
    const std::string first = identity.current("com.orvik.Quillmere.tests").id;
    EXPECT_EQ(first.size(), 43u);
    EXPECT_EQ(identity.current("com.orvik.Quillmere.tests").id, first);
    // The item is filed under the given name with ".device" appended. One label after two calls
    // means the second reused the stored identifier.
    EXPECT_EQ(labelsOf("com.orvik.Quillmere.tests.device"),
              std::vector<std::string>{"Quillmere device identifier"});
}

} // namespace
} // namespace quillmere
