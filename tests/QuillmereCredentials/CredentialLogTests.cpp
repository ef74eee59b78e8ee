/*
 * Checks which system log lines a KeychainCredentialStore writes for reads, saves and deletes, as
 * level, category and message. Each row of one table drives a fresh store over an in-memory
 * keyring, while a recording log collects what the store's logger passes on. The whole list is
 * compared afterwards, so a missing, extra or reordered line fails the row, and so does a message
 * that carries the password.
 */
#include "QuillmereCore/KeychainError.h"
#include "QuillmereCredentials/KeychainCredentialStore.h"
#include "QuillmereLogging/FileLogWriter.h"
#include "QuillmereLogging/SystemLog.h"
#include "support/InMemoryKeychainBackend.h"

#include <functional>
#include <gtest/gtest.h>
#include <mutex>

namespace quillmere {
namespace {

using testing::InMemoryKeychainBackend;
using Operation = InMemoryKeychainBackend::Operation;

// Keeps lines in the order they were written; the mutex lets write() and lines() run on different
// threads.
class RecordingSystemLog final : public SystemLog {
public:
    void write(LogLevel level, std::string_view category, std::string_view line,
               const std::source_location&) override {
        std::lock_guard lock(mutex_);
        // A line may have a prefix that ends in a spaced arrow; only what follows is kept, so the
        // expectations need not name the prefix. The 5 skipped below is the separator's length in
        // UTF-8: a space, three bytes of arrow, a space. A line without an arrow is kept whole.
        const auto arrow = line.find(" \u2192 ");
        std::string message(arrow == std::string_view::npos ? line : line.substr(arrow + 5));
        lines_.push_back(std::string(logLevelName(level)) + " " + std::string(category) + " " + message);
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

const UUID id = *UUID::parse("0f8e2b1c-3d4a-4b5c-9d6e-7f8091a2b3c4");
// Upper case although id is parsed from lower case: the log must write the UUID in upper case.
const std::string reference = "reference=0F8E2B1C-3D4A-4B5C-9D6E-7F8091A2B3C4";

TEST(CredentialLogTest, EachOutcomeWritesItsLinesAndNoSecret) {
    const struct {
        const char* label;
        std::function<void(InMemoryKeychainBackend&, KeychainCredentialStore&)> run;
        std::vector<std::string> lines;
    } cases[] = {
        {"read of a missing item",
         [](auto&, auto& store) { store.read(id); },
         {"DEBUG credentials Credential lookup " + reference + " OSStatus=-25300"}},
        {"read refused by the keyring",
         [](auto& keyring, auto& store) {
             keyring.failNext(Operation::copyMatching, -25308);
             EXPECT_THROW(store.read(id), KeychainError);
         },
         {"DEBUG credentials Credential lookup " + reference + " OSStatus=-25308",
          "ERROR credentials Credential operation failed " + reference + "; Keychain OSStatus=-25308"}},
        {"read of an undecodable item",
         [](auto& keyring, auto& store) {
             // The item names both kinds of credential, so the lookup succeeds with status 0 and
             // the decoding fails after it; neither line may quote the payload.
             keyring.putItem(store.baseQuery(id),
                             bytesOf(R"({"password":{"_0":"hunter2"},"privateKey":{}})"));
             EXPECT_THROW(store.read(id), KeychainError);
         },
         {"DEBUG credentials Credential lookup " + reference + " OSStatus=0",
          "ERROR credentials Credential payload could not be decoded " + reference + " OSStatus=-26275"}},
        {"successful save",
         [](auto&, auto& store) { store.save(ConnectionCredential::password("hunter2"), id); },
         {}},
        {"failed save",
         [](auto& keyring, auto& store) {
             keyring.failNext(Operation::update, -25291);
             EXPECT_THROW(store.save(ConnectionCredential::privateKey(bytesOf("KEY"), "hunter2"), id),
                          KeychainError);
         },
         {"ERROR credentials Credential operation failed " + reference + "; Keychain OSStatus=-25291"}},
        {"delete of a missing item",
         [](auto&, auto& store) { store.deleteCredential(id); },
         {"NOTICE credentials Credential deletion " + reference + " OSStatus=-25300"}},
        {"failed delete",
         [](auto& keyring, auto& store) {
             // A refused delete throws, yet leaves just its NOTICE line; unlike a refused read or
             // save it adds no ERROR line.
             keyring.failNext(Operation::remove, -25308);
             EXPECT_THROW(store.deleteCredential(id), KeychainError);
         },
         {"NOTICE credentials Credential deletion " + reference + " OSStatus=-25308"}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.label);
        auto systemLog = std::make_shared<RecordingSystemLog>();
        auto keyring = std::make_shared<InMemoryKeychainBackend>();
        KeychainCredentialStore store(std::string(KeychainCredentialStore::defaultService), keyring,
                                      AppLogger("credentials", std::make_shared<FileLogWriter>(), systemLog));
        testCase.run(*keyring, store);
        EXPECT_EQ(systemLog->lines(), testCase.lines);
    }
}

} // namespace
} // namespace quillmere
