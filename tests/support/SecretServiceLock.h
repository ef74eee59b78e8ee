#pragma once

#include <gtest/gtest.h>
#include <libsecret/secret.h>

namespace quillmere::testing {

// Locks every collection of the session's Secret Service. Nothing can unlock it again where the session has
// no prompter, as the keyring suite's private session has none.
inline void lockKeyring() {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
    ASSERT_EQ(error, nullptr);
    GList* collections = secret_service_get_collections(service);
    ASSERT_GT(secret_service_lock_sync(service, collections, nullptr, nullptr, &error), 0);
    ASSERT_EQ(error, nullptr);
    g_list_free_full(collections, g_object_unref);
    g_object_unref(service);
}

} // namespace quillmere::testing
