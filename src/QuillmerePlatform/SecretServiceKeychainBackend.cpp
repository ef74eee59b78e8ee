/*
 * Carries out keychain operations through libsecret's blocking calls. An operation ties the
 * caller's stop token to a GCancellable, connects to the service, turns the query into a table of
 * text attributes and searches with it, then reads, rewrites, stores or deletes what the search
 * shows. Helpers leave a failed operation by throwing StatusExit, which the operation turns into
 * its returned status, while CancellationError passes through to the caller. GLib results go into
 * owning pointers at once, so that either exception releases them.
 */
#include "QuillmerePlatform/SecretServiceKeychainBackend.h"

#include "QuillmereCore/CancellationError.h"

#include <functional>
#include <libsecret/secret.h>
#include <memory>
#include <string_view>

namespace quillmere {

namespace {

// The schema name and the attribute keys below are stored with the items and take part in
// matching, so renaming one makes items written earlier impossible to find.
constexpr const char* schemaName = "com.orvik.Quillmere.GenericPassword";
constexpr const char* serviceAttribute = "service";
constexpr const char* accountAttribute = "account";
constexpr const char* synchronizableAttribute = "synchronizable";
constexpr const char* dataProtectionAttribute = "data-protection";
constexpr const char* accessibleAttribute = "accessible";
constexpr const char* dataFolderAttribute = "data-folder";
constexpr const char* secretContentType = "application/json";

// The entry with a null name ends the attribute list. SECRET_SCHEMA_NONE makes the schema name
// part of each match, so another program's items with equal attributes are not found. The static
// lives as long as the process, so its address can be passed to any call.
const SecretSchema& itemSchema() {
    static const SecretSchema schema = {schemaName,
                                        SECRET_SCHEMA_NONE,
                                        {
                                            {serviceAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                            {accountAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                            {synchronizableAttribute, SECRET_SCHEMA_ATTRIBUTE_BOOLEAN},
                                            {dataProtectionAttribute, SECRET_SCHEMA_ATTRIBUTE_BOOLEAN},
                                            {accessibleAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                            {dataFolderAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        },
                                        0,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr};
    return schema;
}

// unique_ptr runs a deleter only for a non-null pointer, so the deleters here need no null check
// of their own.
struct GErrorDeleter {
    void operator()(GError* error) const { g_error_free(error); }
};
struct GObjectDeleter {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct HashTableDeleter {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct SecretValueDeleter {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
// Frees the list cells and drops the reference held on each item, so an item taken from the list
// is valid only while the list lives. GLib's empty list is a null pointer, which is why a null
// ItemListPointer means that nothing matched.
struct ItemListDeleter {
    void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};

using ErrorPointer = std::unique_ptr<GError, GErrorDeleter>;
using ServicePointer = std::unique_ptr<SecretService, GObjectDeleter>;
using AttributesPointer = std::unique_ptr<GHashTable, HashTableDeleter>;
using ValuePointer = std::unique_ptr<SecretValue, SecretValueDeleter>;
using ItemListPointer = std::unique_ptr<GList, ItemListDeleter>;

// A GCancellable that fires when the caller's stop token is requested, for as long as it lives.
class StopCancellable {
public:
    // When stop was already requested, the stop_callback constructor runs the callback at once on
    // this thread, so the cancellable starts out cancelled and the first call given it fails as
    // cancelled.
    explicit StopCancellable(std::stop_token stop)
        : cancellable_(g_cancellable_new()),
          callback_(std::move(stop),
                    std::function<void()>([this] { g_cancellable_cancel(cancellable_.get()); })) {}

    GCancellable* get() const { return cancellable_.get(); }

private:
    // Must stay declared before callback_. It is then built before the callback can fire and
    // destroyed after it; the destructor of callback_ waits for a callback running on another
    // thread, so that callback never uses a released cancellable.
    std::unique_ptr<GCancellable, GObjectDeleter> cancellable_;
    std::stop_callback<std::function<void()>> callback_;
};

// A failed call's status; a cancelled call leaves as CancellationError.
KeychainStatus statusForError(const GError& error) {
    // Comes before the G_IO_ERROR switch below, which would otherwise report a cancellation as
    // internalComponent.
    if (g_error_matches(&error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        throw CancellationError();
    }
    if (g_error_matches(&error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED)) {
        return keychainStatus::interactionNotAllowed;
    }
    if (g_error_matches(&error, SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT)) {
        return keychainStatus::itemNotFound;
    }
    // Codes saying that nobody answered, or that the answering side lacks the expected object or
    // interface, count as an absent keyring. Other D-Bus errors, such as a refused access, mean
    // that a service is there but failed, and give internalComponent.
    if (error.domain == G_DBUS_ERROR) {
        switch (error.code) {
        case G_DBUS_ERROR_SERVICE_UNKNOWN:
        case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        case G_DBUS_ERROR_NO_REPLY:
        case G_DBUS_ERROR_TIMEOUT:
        case G_DBUS_ERROR_TIMED_OUT:
        case G_DBUS_ERROR_DISCONNECTED:
        case G_DBUS_ERROR_NO_SERVER:
        case G_DBUS_ERROR_UNKNOWN_METHOD:
        case G_DBUS_ERROR_UNKNOWN_OBJECT:
        case G_DBUS_ERROR_UNKNOWN_INTERFACE:
            return keychainStatus::notAvailable;
        default:
            // The range relies on GLib numbering these codes one after another, so it also takes
            // in the ones between its ends, such as a failed fork or a child that exited.
            if (error.code >= G_DBUS_ERROR_SPAWN_EXEC_FAILED && error.code <= G_DBUS_ERROR_SPAWN_FAILED) {
                return keychainStatus::notAvailable;
            }
            return keychainStatus::internalComponent;
        }
    }
    // These codes describe a connection that could not be made or was lost. Any other I/O error
    // leaves the switch and gets the general status below.
    if (error.domain == G_IO_ERROR) {
        switch (error.code) {
        case G_IO_ERROR_CLOSED:
        case G_IO_ERROR_TIMED_OUT:
        case G_IO_ERROR_NOT_FOUND:
        case G_IO_ERROR_CONNECTION_REFUSED:
        case G_IO_ERROR_BROKEN_PIPE:
        case G_IO_ERROR_NOT_CONNECTED:
            return keychainStatus::notAvailable;
        default:
            break;
        }
    }
    return keychainStatus::internalComponent;
}

// Thrown inside one operation to leave it with a status.
struct StatusExit {
    KeychainStatus status;
};

// The error decides first, even when the call reported success. A call that returns false without
// setting an error still fails, as internalComponent. For a cancelled call statusForError() throws
// CancellationError before a StatusExit is built.
void check(gboolean succeeded, ErrorPointer& error) {
    if (error) {
        throw StatusExit{statusForError(*error)};
    }
    if (!succeeded) {
        throw StatusExit{keychainStatus::internalComponent};
    }
}

// The session's Secret Service, with an open session for passing secrets. Any failure to reach it, whatever
// the reason (no session bus, no service on it, no answer), means the keyring is not available.
ServicePointer connectService(GCancellable* cancellable) {
    // GLib requires the error pointer to be null on entry. The result is handed to ErrorPointer
    // right after the call, before anything can throw.
    GError* raw = nullptr;
    // Asking for the session here brings a failure to set it up to this point, where it counts as
    // notAvailable, and not to the first transfer of a secret. libsecret hands out a reference to
    // a shared proxy, so releasing the pointer drops only this caller's reference.
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancellable, &raw);
    ErrorPointer error(raw);
    if (error) {
        // Tested apart from other errors, since a stopped operation would otherwise be reported as
        // a missing keyring.
        if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            throw CancellationError();
        }
        throw StatusExit{keychainStatus::notAvailable};
    }
    if (service == nullptr) {
        throw StatusExit{keychainStatus::notAvailable};
    }
    return ServicePointer(service);
}

// Attributes travel as text, and libsecret accepts just these two spellings for an attribute
// declared boolean.
const char* booleanText(bool value) {
    return value ? "true" : "false";
}

// The text goes into the stored item but not into searches, so items are found whatever
// accessibility they were written with. The return after the switch covers a value outside the
// enumeration.
const char* accessibilityText(KeychainAccessibility accessibility) {
    switch (accessibility) {
    case KeychainAccessibility::afterFirstUnlock:
        return "afterFirstUnlock";
    }
    return "afterFirstUnlock";
}

// With any, the account attribute is left out of the search, so one query finds the items of all
// accounts; accounts() depends on this.
enum class AccountMatch { exact, any };

// Stores copies of both strings, which the table later releases with g_free. The value is copied
// by length because a string_view need not end in a null byte; a null byte inside the value would
// end the stored text early.
void insert(GHashTable* attributes, const char* key, std::string_view value) {
    g_hash_table_insert(attributes, g_strdup(key), g_strndup(value.data(), value.size()));
}

// What a search matches: the query's attributes and, when given, the data folder that stored the item.
AttributesPointer attributesFor(const KeychainQuery& query, AccountMatch account = AccountMatch::exact,
                                const std::string* storedBy = nullptr) {
    // The two g_free arguments make the table the owner of its keys and values, matching the
    // copies that insert() makes.
    AttributesPointer attributes(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    insert(attributes.get(), serviceAttribute, query.service);
    if (account == AccountMatch::exact) {
        insert(attributes.get(), accountAttribute, query.account);
    }
    insert(attributes.get(), synchronizableAttribute, booleanText(query.synchronizable));
    insert(attributes.get(), dataProtectionAttribute, booleanText(query.useDataProtectionKeychain));
    // An attribute left out puts no condition on the match: without storedBy, items from every
    // data folder match, and so do items carrying no data folder at all.
    if (storedBy != nullptr) {
        insert(attributes.get(), dataFolderAttribute, *storedBy);
    }
    return attributes;
}

// Every attribute a written item carries.
AttributesPointer attributesFor(const KeychainQuery& query, const KeychainItemValue& value) {
    // The pointer refers into value.storedBy and is used only during this call. When the optional
    // is empty, the item is written without a data folder, and removeStoredBy() and accounts()
    // will not find it.
    AttributesPointer attributes =
        attributesFor(query, AccountMatch::exact, value.storedBy ? &*value.storedBy : nullptr);
    insert(attributes.get(), accessibleAttribute, accessibilityText(value.accessibility));
    return attributes;
}

// libsecret copies the bytes with their explicit length, so null bytes inside the data survive.
ValuePointer secretValue(const Bytes& data) {
    return ValuePointer(secret_value_new(reinterpret_cast<const gchar*>(data.data()),
                                         static_cast<gssize>(data.size()), secretContentType));
}

ItemListPointer search(SecretService* service, const KeychainQuery& query, int flags,
                       GCancellable* cancellable, AccountMatch account = AccountMatch::exact,
                       const std::string* storedBy = nullptr) {
    GError* raw = nullptr;
    AttributesPointer attributes = attributesFor(query, account, storedBy);
    // Without SECRET_SEARCH_ALL at most one item comes back. Without SECRET_SEARCH_UNLOCK locked
    // items are still returned, but stay locked.
    GList* items = secret_service_search_sync(service, &itemSchema(), attributes.get(),
                                              static_cast<SecretSearchFlags>(flags), cancellable, &raw);
    ErrorPointer error(raw);
    // A null list is a valid answer meaning no match, so success is passed as TRUE and only a set
    // error counts as failure.
    check(TRUE, error);
    return ItemListPointer(items);
}

// Deletes every item found. An item the keyring keeps locked fails as locked, whatever error the keyring
// gives for it; gone, the item is never reported as missing.
KeychainStatus deleteItems(const ItemListPointer& items, GCancellable* cancellable) {
    if (!items) {
        return keychainStatus::itemNotFound;
    }
    // The first failure ends the loop, and items deleted before it stay deleted. With three items
    // and a locked second one, the first is gone, the third is untouched and the result is
    // interactionNotAllowed.
    for (GList* element = items.get(); element != nullptr; element = element->next) {
        auto* item = static_cast<SecretItem*>(element->data);
        GError* raw = nullptr;
        const gboolean deleted = secret_item_delete_sync(item, cancellable, &raw);
        ErrorPointer error(raw);
        // Cancellation is excluded so that it reaches check(), which throws CancellationError even
        // when the item is locked.
        if (error && secret_item_get_locked(item) &&
            !g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            return keychainStatus::interactionNotAllowed;
        }
        check(deleted, error);
    }
    return keychainStatus::success;
}

// Catches StatusExit alone, so CancellationError leaves the operation as an exception and not as a
// status.
template <typename Operation>
KeychainStatus runReturningStatus(Operation operation) {
    try {
        return operation();
    } catch (const StatusExit& exit) {
        return exit.status;
    }
}

} // namespace

KeychainCopyResult SecretServiceKeychainBackend::copyMatching(const KeychainQuery& query,
                                                              std::stop_token stop) {
    StopCancellable cancellable(std::move(stop));
    try {
        ServicePointer service = connectService(cancellable.get());
        // Without SECRET_SEARCH_ALL only one match is read, even if several items fit the query.
        ItemListPointer items = search(service.get(), query,
                                       SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS, cancellable.get());
        if (!items) {
            return {keychainStatus::itemNotFound, std::nullopt};
        }
        auto* item = static_cast<SecretItem*>(items->data);
        ValuePointer value(secret_item_get_secret(item));
        if (!value) {
            // The search leaves the secret out when it could not unlock the item; loading it again tells a
            // locked item apart from one that has no secret.
            GError* raw = nullptr;
            // If the item is still locked, this call fails and check() leaves with that error's
            // status. If it succeeds, the item is readable and a secret missing after it is really
            // absent.
            gboolean loaded = secret_item_load_secret_sync(item, cancellable.get(), &raw);
            ErrorPointer error(raw);
            check(loaded, error);
            value.reset(secret_item_get_secret(item));
        }
        if (!value) {
            // The item exists but holds no secret: success without data, which callers must tell
            // apart from itemNotFound.
            return {keychainStatus::success, std::nullopt};
        }
        gsize length = 0;
        const gchar* bytes = secret_value_get(value.get(), &length);
        const auto* begin = reinterpret_cast<const std::uint8_t*>(bytes);
        // Copies the bytes out while value still owns them. The length comes from
        // secret_value_get() because the data may contain null bytes.
        return {keychainStatus::success, Bytes(begin, begin + length)};
    } catch (const StatusExit& exit) {
        return {exit.status, std::nullopt};
    }
}

KeychainStatus SecretServiceKeychainBackend::update(const KeychainQuery& query,
                                                    const KeychainItemValue& value, std::stop_token stop) {
    StopCancellable cancellable(std::move(stop));
    return runReturningStatus([&] {
        ServicePointer service = connectService(cancellable.get());
        // All matches are updated, not just the first. The search ignores accessibility and data
        // folder, so items written by any data folder are included.
        ItemListPointer items =
            search(service.get(), query, SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK, cancellable.get());
        if (!items) {
            return keychainStatus::itemNotFound;
        }
        ValuePointer secret = secretValue(value.data);
        AttributesPointer attributes = attributesFor(query, value);
        for (GList* element = items.get(); element != nullptr; element = element->next) {
            auto* item = static_cast<SecretItem*>(element->data);
            GError* raw = nullptr;
            // The secret is written before the attributes. A failure at either step ends the
            // update, and what was written until then stays.
            gboolean stored = secret_item_set_secret_sync(item, secret.get(), cancellable.get(), &raw);
            ErrorPointer secretError(raw);
            check(stored, secretError);
            // Cleared for the next call, because secretError now owns the first error and GLib
            // requires a null pointer on entry.
            raw = nullptr;
            // Replaces the item's whole attribute set. The attributes that the search matched keep
            // their values, while accessibility and data folder take those of value; with no
            // storedBy the item loses its data folder.
            gboolean labelled = secret_item_set_attributes_sync(item, &itemSchema(), attributes.get(),
                                                                cancellable.get(), &raw);
            ErrorPointer attributeError(raw);
            check(labelled, attributeError);
        }
        return keychainStatus::success;
    });
}

KeychainStatus SecretServiceKeychainBackend::add(const KeychainQuery& query, const KeychainItemValue& value,
                                                 std::stop_token stop) {
    StopCancellable cancellable(std::move(stop));
    return runReturningStatus([&] {
        ServicePointer service = connectService(cancellable.get());
        // Storing replaces an item with the same attributes, so an existing one must be found first for the
        // caller to learn that it exists.
        if (search(service.get(), query, SECRET_SEARCH_NONE, cancellable.get())) {
            return keychainStatus::duplicateItem;
        }
        ValuePointer secret = secretValue(value.data);
        AttributesPointer attributes = attributesFor(query, value);
        // The label is display text and takes no part in matching. Without one, account "alice"
        // gives "Quillmere credential alice".
        const std::string label = value.label.value_or("Quillmere credential " + query.account);
        GError* raw = nullptr;
        gboolean stored = secret_service_store_sync(service.get(), &itemSchema(), attributes.get(),
                                                    SECRET_COLLECTION_DEFAULT, label.c_str(), secret.get(),
                                                    cancellable.get(), &raw);
        ErrorPointer error(raw);
        check(stored, error);
        return keychainStatus::success;
    });
}

// Clearing by attributes passes over locked items and answers as if none matched: the items are found, locked
// ones included, and deleted one by one instead.
KeychainStatus SecretServiceKeychainBackend::remove(const KeychainQuery& query, std::stop_token stop) {
    StopCancellable cancellable(std::move(stop));
    return runReturningStatus([&] {
        ServicePointer service = connectService(cancellable.get());
        // Asks for locked matches to be unlocked first. One that stays locked is still in the
        // list, and deleteItems() reports it as interactionNotAllowed.
        ItemListPointer items =
            search(service.get(), query, SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK, cancellable.get());
        return deleteItems(items, cancellable.get());
    });
}

KeychainStatus SecretServiceKeychainBackend::removeStoredBy(const KeychainQuery& query,
                                                            const std::string& storedBy,
                                                            std::stop_token stop) {
    StopCancellable cancellable(std::move(stop));
    return runReturningStatus([&] {
        ServicePointer service = connectService(cancellable.get());
        // Unlike remove(), this search does not ask to unlock anything, and it is limited to items
        // carrying this data folder. Items stored without one are left alone.
        ItemListPointer items = search(service.get(), query, SECRET_SEARCH_ALL, cancellable.get(),
                                       AccountMatch::exact, &storedBy);
        return deleteItems(items, cancellable.get());
    });
}

KeychainAccountsResult SecretServiceKeychainBackend::accounts(const KeychainQuery& query,
                                                              const std::string& storedBy,
                                                              std::stop_token stop) {
    StopCancellable cancellable(std::move(stop));
    KeychainAccountsResult result;
    try {
        ServicePointer service = connectService(cancellable.get());
        // Attributes are readable without unlocking: listing never asks the user for the keyring's password.
        ItemListPointer items =
            search(service.get(), query, SECRET_SEARCH_ALL, cancellable.get(), AccountMatch::any, &storedBy);
        for (GList* element = items.get(); element != nullptr; element = element->next) {
            AttributesPointer attributes(secret_item_get_attributes(static_cast<SecretItem*>(element->data)));
            const auto* account =
                attributes ? static_cast<const char*>(g_hash_table_lookup(attributes.get(), accountAttribute))
                           : nullptr;
            // The text belongs to the attribute table, which is released at the end of each pass.
            // Items whose attributes cannot be read, or that have no account, are skipped without
            // failing the listing.
            if (account != nullptr) {
                result.accounts.emplace_back(account);
            }
        }
    } catch (const StatusExit& exit) {
        return {exit.status, {}};
    }
    return result;
}

} // namespace quillmere
