/*
 * Checks how a device gets its identifier and its description, along with the hashing, token and
 * text-cutting functions used around it. Machine holds a private root directory, an environment,
 * an in-memory keyring and a log, and each identity() call builds a new DeviceIdentity over them.
 * What lasts between calls therefore lies in the Machine, so a second identity() behaves like a
 * later launch that finds what the first one left. A usable machine ID decides the identifier;
 * without one, a random identifier is kept in the keyring.
 */
#include "QuillmereBackend/BackendToken.h"
#include "QuillmereBackend/DeviceIdentity.h"
#include "QuillmereBackend/DiagnosticDescription.h"
#include "QuillmereBackend/KeychainBlob.h"
#include "QuillmereBackend/KeychainFailure.h"
#include "support/InMemoryKeychainBackend.h"
#include "support/LogRecorder.h"
#include "support/TemporaryDirectory.h"

#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sys/utsname.h>

namespace quillmere {
namespace {

using testing::InMemoryKeychainBackend;
using Operation = InMemoryKeychainBackend::Operation;

const std::string bundleID = "com.orvik.Quillmere";
const std::string machineID = "0123456789abcdef0123456789abcdef";
// The same 32 digits as machineID, in upper case and split 8-4-4-4-12, which is the form
// platformUUID() returns.
const std::string platformUUID = "01234567-89AB-CDEF-0123-456789ABCDEF";

// A machine's files under a private root, its environment, its keyring and its log.
struct Machine {
    testing::TemporaryDirectory root;
    std::map<std::string, std::string> environment;
    std::shared_ptr<InMemoryKeychainBackend> keyring = std::make_shared<InMemoryKeychainBackend>();
    std::shared_ptr<testing::LogRecorder> log = testing::LogRecorder::make();

    void write(const std::string& file, const std::string& contents) {
        // Drops the leading slash, so "/etc/machine-id" lands under the private root. In
        // std::filesystem, joining an absolute path replaces the left side, which would lead to
        // the real file.
        const auto path = root / std::filesystem::path(file).relative_path();
        std::filesystem::create_directories(path.parent_path());
        // The temporary stream closes at the end of the statement, so the contents are on disk
        // before the next read. Writing a file again replaces its old contents.
        std::ofstream(path, std::ios::binary) << contents;
    }

    DeviceIdentity identity() {
        DeviceIdentitySources sources;
        sources.root = root.path();
        // Looks into the map at the time of the call, so a test may change environment between
        // calls. The lambda holds this, so the Machine must outlive the identity.
        sources.environment = [this](std::string_view name) -> std::optional<std::string> {
            const auto found = environment.find(std::string(name));
            return found == environment.end() ? std::nullopt : std::optional(found->second);
        };
        return DeviceIdentity(keyring, sources, log->logger("backend"), log->logger("account"));
    }

    // Names the keyring item that DeviceIdentity uses, so tests can plant one or read it back. The
    // service and account texts must match those of the code under test.
    KeychainQuery storedQuery() const {
        return KeychainBlob(bundleID + ".device", "identifier", "", keyring)
            .query(KeychainBlob::Keychain::dataProtection);
    }
};

TEST(DeviceIdentity, TheMachineIdIsHashedWithTheBundleIdInEitherLetterCase) {
    const std::string expected = DeviceIdentity::deviceHash(platformUUID, bundleID);
    EXPECT_EQ(expected, BackendToken::sha256Base64URL(bundleID + ":" + platformUUID));
    // A SHA-256 digest has 256 bits; at 6 bits a character and without padding that makes 43
    // characters.
    EXPECT_EQ(expected.size(), 43u);
    // One input is in lower case with a line end, the other in upper case without one; both must
    // lead to the same UUID and hash.
    for (const std::string& contents : {machineID + "\n", std::string("0123456789ABCDEF0123456789ABCDEF")}) {
        Machine machine;
        machine.write("/etc/machine-id", contents);
        EXPECT_EQ(machine.identity().platformUUID(), platformUUID);
        const DeviceDescription description = machine.identity().current(bundleID);
        EXPECT_EQ(description.id, expected);
        EXPECT_EQ(description.shortID(), expected.substr(0, 8));
        EXPECT_TRUE(machine.keyring->calls().empty()) << "the keyring is not asked";
        EXPECT_TRUE(machine.log->records().empty());
    }
    EXPECT_NE(DeviceIdentity::deviceHash(platformUUID, "com.example.other"), expected);
    // deviceHash evens out the letter case itself, so callers need not do it first.
    EXPECT_EQ(DeviceIdentity::deviceHash("01234567-89ab-cdef-0123-456789abcdef", bundleID), expected);
}

TEST(DeviceIdentity, WithoutAUsableMachineIdAStoredRandomIdentifierServes) {
    // In order: no file, an empty file, the text "uninitialized", 31 digits, 33 digits, and 32
    // characters whose last one is not a hex digit.
    for (const std::optional<std::string>& contents :
         {std::optional<std::string>(), std::optional<std::string>(""),
          std::optional<std::string>("uninitialized\n"), std::optional<std::string>(machineID.substr(1)),
          std::optional<std::string>(machineID + "0"),
          std::optional<std::string>("0123456789abcdef0123456789abcdeg")}) {
        Machine machine;
        if (contents) {
            machine.write("/etc/machine-id", *contents);
        }
        EXPECT_EQ(machine.identity().platformUUID(), std::nullopt) << contents.value_or("(missing)");
        const std::string first = machine.identity().current(bundleID).id;
        EXPECT_EQ(first.size(), 43u);
        EXPECT_EQ(machine.identity().current(bundleID).id, first) << "the stored identifier is reused";
        // One warning for each of the two current() calls, even though the second finds a stored
        // identifier; asking for platformUUID() adds none.
        EXPECT_EQ(machine.log
                      ->messages(LogLevel::warning,
                                 "No hardware UUID from IOKit; using a stored random device identifier")
                      .size(),
                  2u);
        const auto item = machine.keyring->item(machine.storedQuery());
        ASSERT_TRUE(item.has_value());
        // The item holds the 43 characters themselves, not the bytes they encode.
        EXPECT_EQ(item->data, bytesOf(first));
        EXPECT_EQ(item->label, "Quillmere device identifier");
    }
}

TEST(DeviceIdentity, AStoredIdentifierOfTheWrongLengthIsReplaced) {
    // One character less and one more than the 43 a valid identifier has.
    for (const std::size_t length : {42u, 44u}) {
        Machine machine;
        machine.keyring->putItem(machine.storedQuery(), Bytes(length, 'A'));
        const std::string identifier = machine.identity().storedIdentifier(bundleID);
        EXPECT_EQ(identifier.size(), 43u);
        EXPECT_EQ(machine.keyring->item(machine.storedQuery())->data, bytesOf(identifier));
    }
    Machine machine;
    // An identifier of the right length comes back unchanged, even though it was not made by this
    // code.
    const std::string kept(43, 'k');
    machine.keyring->putItem(machine.storedQuery(), bytesOf(kept));
    EXPECT_EQ(machine.identity().storedIdentifier(bundleID), kept);
}

TEST(DeviceIdentity, AnIdentifierThatCouldNotBeStoredStillServesThisLaunch) {
    Machine machine;
    // The first failure hides whether an identifier is stored, so a new one is made; the second
    // keeps that one from being saved. The caller still gets a usable identifier, but the next
    // launch will have another.
    machine.keyring->failNext(Operation::copyMatching, keychainStatus::notAvailable);
    machine.keyring->failNext(Operation::update, keychainStatus::notAvailable);
    const std::string identifier = machine.identity().storedIdentifier(bundleID);
    EXPECT_EQ(identifier.size(), 43u);
    EXPECT_TRUE(machine.keyring->items().empty());
    const auto errors = machine.log->messages(LogLevel::error, "Could not store the device identifier");
    ASSERT_EQ(errors.size(), 1u);
    // -25291 is the number behind keychainStatus::notAvailable, the status that failNext was
    // given.
    EXPECT_EQ(errors.front(),
              "Could not store the device identifier; this launch's identifier will not be reused; "
              "Keychain OSStatus=-25291");
}

// The files are added step by step to show the order of the sources. The model is the DMI product
// name, then the device tree's model, then the word "computer".
TEST(DeviceIdentity, ModelSystemAndLocaleComeFromTheMachinesFiles) {
    Machine machine;
    EXPECT_EQ(machine.identity().hardwareModel(), "computer");
    // The length 23 counts the 22 visible characters and the NUL after them. Without it the string
    // would end before the NUL, and the test would not show that the NUL is removed.
    machine.write("/proc/device-tree/model", std::string("Raspberry Pi 4 Model B\0", 23));
    EXPECT_EQ(machine.identity().hardwareModel(), "Raspberry Pi 4 Model B");
    machine.write("/sys/class/dmi/id/product_name", "ThinkPad X1 Carbon\n");
    EXPECT_EQ(machine.identity().hardwareModel(), "ThinkPad X1 Carbon");
    // A product name that is blank once trimmed counts as missing, so the device tree's model
    // serves again.
    machine.write("/sys/class/dmi/id/product_name", "\n");
    EXPECT_EQ(machine.identity().hardwareModel(), "Raspberry Pi 4 Model B");

    utsname names{};
    ASSERT_EQ(::uname(&names), 0);
    // With no os-release file the kernel's release is used.
    EXPECT_EQ(machine.identity().osVersion(), names.release);
    machine.write("/usr/lib/os-release", "ID=fedora\nVERSION_ID=40\n");
    EXPECT_EQ(machine.identity().osVersion(), "fedora 40");
    // /etc/os-release now wins over the one in /usr/lib, and the quotes around 12 are removed.
    machine.write("/etc/os-release",
                  "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\nVERSION_ID=\"12\"\n");
    EXPECT_EQ(machine.identity().osVersion(), "debian 12");
    // Without a VERSION_ID the answer is the kernel's release. The Fedora file in /usr/lib is
    // still there but is not consulted, because the one in /etc exists.
    machine.write("/etc/os-release", "ID=arch\n");
    EXPECT_EQ(machine.identity().osVersion(), names.release);

    // LC_ALL goes before LC_MESSAGES and that before LANG, and an empty variable counts as unset.
    // The encoding is cut out but a modifier stays: "fr_FR.ISO-8859-1@euro" becomes "fr_FR@euro".
    const struct {
        std::map<std::string, std::string> environment;
        std::string locale;
    } locales[] = {
        {{}, "C"},
        {{{"LANG", "de_DE.UTF-8"}}, "de_DE"},
        {{{"LANG", "de_DE.UTF-8"}, {"LC_MESSAGES", "fr_FR.ISO-8859-1@euro"}}, "fr_FR@euro"},
        {{{"LANG", "de_DE.UTF-8"}, {"LC_MESSAGES", "fr_FR"}, {"LC_ALL", "en_GB.utf8"}}, "en_GB"},
        {{{"LANG", "pt_BR"}, {"LC_ALL", ""}}, "pt_BR"},
    };
    for (const auto& c : locales) {
        // Replaces the whole map, so no variable of the row before remains.
        machine.environment = c.environment;
        EXPECT_EQ(machine.identity().locale(), c.locale);
    }
}

TEST(BackendToken, KnownAnswersAndRandomTokens) {
    EXPECT_EQ(BackendToken::sha256Hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The same digest as above, in 43 characters instead of 64 hex digits.
    EXPECT_EQ(BackendToken::sha256Base64URL("abc"), "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0");
    // Chosen to reach the two characters in which base64url differs from plain base64: the 24 bits
    // split into 62, 63, 62, 63, which gives "-_-_". The first byte alone gives 62 and 48, "-w",
    // with no "=" after it.
    const std::uint8_t bytes[] = {0xfb, 0xff, 0xbf};
    EXPECT_EQ(BackendToken::base64URL(bytes, 3), "-_-_");
    EXPECT_EQ(BackendToken::base64URL(bytes, 1), "-w");
    std::set<std::string> seen;
    for (int round = 0; round < 64; ++round) {
        const std::string token = BackendToken::random();
        EXPECT_EQ(token.size(), 43u);
        EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos)
            << token;
        // insert reports false for a value already in the set, so a repeated token fails here.
        EXPECT_TRUE(seen.insert(token).second);
    }
}

TEST(DiagnosticDescription, CountsUTF16UnitsAndCutsBetweenWholeCharacters) {
    // One character of four UTF-8 bytes, which UTF-16 writes as a pair of two units.
    const std::string emoji = "\xF0\x9F\x98\x80";
    EXPECT_EQ(DiagnosticDescription::length(emoji), 2u);
    EXPECT_EQ(DiagnosticDescription::limited(std::string(4000, 'a')), std::string(4000, 'a'));
    // 3999 + 2 = 4001 units is one over the limit of 4000. Cutting at 4000 would split the pair,
    // so the whole character goes and 3999 units remain.
    EXPECT_EQ(DiagnosticDescription::limited(std::string(3999, 'a') + emoji), std::string(3999, 'a'));
    // Here 3998 + 2 = 4000 just fits, so the emoji stays and only the "b" is cut.
    EXPECT_EQ(DiagnosticDescription::limited(std::string(3998, 'a') + emoji + "b"),
              std::string(3998, 'a') + emoji);
}

} // namespace
} // namespace quillmere
