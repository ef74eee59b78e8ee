/*
 * Pins down how a connection profile is built, compared, logged, tied to certificate approvals and
 * carried through JSON. The tests start from one sample profile or from its JSON counterpart,
 * change something, and check the result against literal values. Larger checks are tables whose
 * rows hold a small lambda; the loop gives the lambda a fresh copy, so one row cannot leak into
 * the next. The JSON tests fix the stored key names and formats, so a failure there means that
 * existing stored documents may read differently.
 */
#include "QuillmereCore/ConnectionProfile.h"

#include <gtest/gtest.h>
#include <unordered_set>

namespace quillmere {
namespace {

// The log and JSON tests repeat this text literally, in upper case, so a new value has to be
// changed there too.
const UUID profileID = *UUID::parse("0F8FAD5B-D9CB-469F-A165-70867728950E");
const UUID credentialID = *UUID::parse("7C9E6679-7425-40DE-944B-E07FC1F90AE7");

// Passes no port, so make derives it from the protocol: 21 for the default ftpsExplicit, 990 for
// ftpsImplicit, 22 for sftp. The log and JSON tests rely on that 21.
ConnectionProfile sampleProfile(ConnectionProtocol protocol = ConnectionProtocol::ftpsExplicit) {
    return ConnectionProfile::make(profileID, "Work", "files.example.test", std::nullopt, "alice", protocol,
                                   AuthenticationMethod::password, credentialID, "/pub", 4);
}

// Holds the same values as sampleProfile(), with the port written out. The limit is stored under
// maximumConcurrentTransfers although the field is called concurrencyLimit. Callers get their own
// document and may edit it freely.
Json sampleJson() {
    return json::parse(R"({
        "id": "0F8FAD5B-D9CB-469F-A165-70867728950E",
        "name": "Work", "host": "files.example.test", "port": 21, "username": "alice",
        "authentication": "password", "credentialID": "7C9E6679-7425-40DE-944B-E07FC1F90AE7",
        "connectionProtocol": "ftpsExplicit", "defaultRemoteDirectory": "/pub",
        "tlsCertificateApprovals": [], "maximumConcurrentTransfers": 4
    })");
}

TEST(ConnectionProtocolTest, TableOfRawValuesPortsAndTitles) {
    struct Row {
        ConnectionProtocol protocol;
        std::string_view raw;
        std::uint16_t port;
        std::string_view title;
        std::string_view shortName;
    };
    // Rows must stand in the order of allConnectionProtocols, because the loop walks both with one
    // index. The two FTPS variants share a short name, so only the title tells them apart.
    const Row rows[] = {
        {ConnectionProtocol::sftp, "sftp", 22, "SFTP (SSH)", "SFTP"},
        {ConnectionProtocol::ftpsExplicit, "ftpsExplicit", 21, "FTP over TLS (Explicit)", "FTPS"},
        {ConnectionProtocol::ftpsImplicit, "ftpsImplicit", 990, "FTP over TLS (Implicit)", "FTPS"},
    };
    std::size_t index = 0;
    for (const auto& row : rows) {
        EXPECT_EQ(allConnectionProtocols[index++], row.protocol);
        EXPECT_EQ(rawValue(row.protocol), row.raw);
        // Parsing the raw text must lead back to the same case, since stored profiles hold this
        // text.
        EXPECT_EQ(connectionProtocolFromRawValue(row.raw), row.protocol);
        EXPECT_EQ(defaultPort(row.protocol), row.port);
        EXPECT_EQ(title(row.protocol), row.title);
        EXPECT_EQ(shortName(row.protocol), row.shortName);
    }
    // Plain FTP is no known protocol, and matching is case-sensitive, so "SFTP" fails where "sftp"
    // succeeds. Unknown text gives an empty result instead of a fallback.
    EXPECT_FALSE(connectionProtocolFromRawValue("ftp"));
    EXPECT_FALSE(connectionProtocolFromRawValue("SFTP"));
    EXPECT_EQ(authenticationMethodFromRawValue("privateKey"), AuthenticationMethod::privateKey);
    EXPECT_FALSE(authenticationMethodFromRawValue("key"));
}

TEST(ConnectionProfileTest, MissingPortBecomesTheProtocolDefaultAndAnExplicitOneIsKept) {
    for (auto protocol : allConnectionProtocols) {
        EXPECT_EQ(sampleProfile(protocol).port, defaultPort(protocol));
    }
    // A port of 0 counts as given. Were it treated as missing, the implicit protocol would turn it
    // into 990.
    auto zero = ConnectionProfile::make(profileID, "n", "h", 0, "u", ConnectionProtocol::ftpsImplicit,
                                        AuthenticationMethod::password, credentialID, ".", 1);
    EXPECT_EQ(zero.port, 0);
}

// The limit stays within 1 to 16 on each path that can set it: make, assignment, JSON, arithmetic
// and designated initialization. Out-of-range input is pulled to the nearest bound and not
// rejected.
TEST(ConnectionProfileTest, EveryWayOfSettingTheLimitClamps) {
    // Pairs of given and stored values. The neighbours 16 and 17 fix the upper edge, and the two
    // 64-bit extremes show that the value is clamped before any narrowing could wrap it.
    const std::pair<std::int64_t, std::int64_t> cases[] = {
        {0, 1}, {-5, 1}, {1, 1}, {16, 16}, {17, 16}, {1000, 16}, {INT64_MIN, 1}, {INT64_MAX, 16}};
    for (auto [given, stored] : cases) {
        auto made = ConnectionProfile::make(profileID, "n", "h", std::nullopt, "u", ConnectionProtocol::sftp,
                                            AuthenticationMethod::password, credentialID, ".", given);
        EXPECT_EQ(made.concurrencyLimit, stored) << given;

        ConnectionProfile assigned = sampleProfile();
        assigned.concurrencyLimit = given;
        EXPECT_EQ(assigned.concurrencyLimit, stored) << given;

        Json document = sampleJson();
        document["maximumConcurrentTransfers"] = given;
        EXPECT_EQ(connectionProfileFromJson(document).concurrencyLimit, stored) << given;
    }
    ConnectionProfile modified = sampleProfile();
    // Compound operators clamp as well: 4 + 100 gives 104, which is stored as 16.
    modified.concurrencyLimit += 100;
    EXPECT_EQ(modified.concurrencyLimit, 16);
    // 16 - INT64_MAX is far below zero but still fits in 64 bits, so the subtraction does not
    // overflow and the result clamps to 1.
    modified.concurrencyLimit -= INT64_MAX;
    EXPECT_EQ(modified.concurrencyLimit, 1);
    // Already at the lower bound, so 1 - 1 = 0 goes back up to 1.
    --modified.concurrencyLimit;
    EXPECT_EQ(modified.concurrencyLimit, 1);
    // Designated initializers need an aggregate, so no constructor of the profile runs here. The
    // clamping therefore has to live in the type of the field itself.
    const ConnectionProfile designated{.name = "n", .host = "h", .concurrencyLimit = 40};
    EXPECT_EQ(designated.concurrencyLimit, 16);
    EXPECT_EQ(ConnectionProfile::clampedConcurrencyLimit(40), 16);
    EXPECT_TRUE(ConnectionProfile::concurrencyLimitRange.contains(16));
    EXPECT_FALSE(ConnectionProfile::concurrencyLimitRange.contains(0));
}

// Equality looks at the whole profile, while hasSameServer looks at host, port, username and
// protocol. A new field needs a row here to show which of the two it affects.
TEST(ConnectionProfileTest, EqualityCoversEveryFieldButSameServerOnlyTheAccount) {
    const ConnectionProfile base = sampleProfile();
    struct Change {
        const char* what;
        std::function<void(ConnectionProfile&)> apply;
        // The expected answer of hasSameServer after the change; inequality is expected for each
        // row regardless.
        bool sameServer;
    };
    // The base has no host key, so setting an empty one already makes a difference: absent and
    // empty are distinct. Hosts compare by exact case, so "Files.example.test" counts as another
    // server.
    const Change changes[] = {
        {"name", [](auto& p) { p.name = "Home"; }, true},
        {"id", [](auto& p) { p.id = UUID::random(); }, true},
        {"limit", [](auto& p) { p.concurrencyLimit = 9; }, true},
        {"credential", [](auto& p) { p.credentialID = UUID::random(); }, true},
        {"folder", [](auto& p) { p.defaultRemoteDirectory = "."; }, true},
        {"authentication", [](auto& p) { p.authentication = AuthenticationMethod::privateKey; }, true},
        {"host key present", [](auto& p) { p.trustedHostKey = ""; }, true},
        {"approval", [](auto& p) { p.approveCertificate(bytesOf("der"), Date{1}); }, true},
        {"host case", [](auto& p) { p.host = "Files.example.test"; }, false},
        {"username", [](auto& p) { p.username = "bob"; }, false},
        {"port", [](auto& p) { p.port = 2121; }, false},
        {"protocol", [](auto& p) { p.connectionProtocol = ConnectionProtocol::ftpsImplicit; }, false},
    };
    for (const auto& change : changes) {
        ConnectionProfile other = base;
        change.apply(other);
        EXPECT_NE(other, base) << change.what;
        EXPECT_EQ(other.hasSameServer(base), change.sameServer) << change.what;
    }
    // A plain copy stays equal, which shows that the differences above come from the edits and not
    // from copying.
    EXPECT_EQ(ConnectionProfile(base), base);
}

// Text fields compare by Unicode canonical equivalence and not byte by byte, so the two spellings
// of the same name below are one name.
TEST(ConnectionProfileTest, CanonicallyEquivalentTextsAreEqualAndHashAlike) {
    ConnectionProfile composed = sampleProfile();
    composed.name = "Caf\xC3\xA9"; // é as one scalar
    ConnectionProfile decomposed = sampleProfile();
    decomposed.name = "Cafe\xCC\x81"; // e + combining acute
    EXPECT_EQ(composed, decomposed);
    // Equal profiles must hash alike. A byte-based hash would break this rule and let a hash set
    // keep both spellings.
    EXPECT_EQ(std::hash<ConnectionProfile>{}(composed), std::hash<ConnectionProfile>{}(decomposed));
    std::unordered_set<ConnectionProfile> set{composed, decomposed, sampleProfile()};
    // Three profiles go in; the two spellings collapse into one and "Work" stays separate, which
    // leaves 2.
    EXPECT_EQ(set.size(), 2u);
}

// The log line identifies a profile by id, protocol, host and port, and reduces username and host
// key to yes-or-no flags.
TEST(ConnectionProfileTest, LogDescriptionNamesNoSecretsOrPersonalDetails) {
    ConnectionProfile profile = sampleProfile();
    profile.name = "Private Name";
    profile.username = "secretuser";
    profile.trustedHostKey = "ssh-ed25519 AAAAkey";
    // The whole line is compared, so adding, renaming or reordering a part fails here and calls
    // for a decision on whether it may be logged.
    EXPECT_EQ(
        profile.logDescription(),
        "profile=0F8FAD5B-D9CB-469F-A165-70867728950E protocol=ftpsExplicit host=files.example.test port=21 "
        "authentication=password usernameConfigured=true trustedSSHKey=true");
    // Covers the credential's id and the remote folder too; "7C9E6679" is the start of
    // credentialID.
    for (const char* hidden : {"Private", "secretuser", "AAAAkey", "7C9E6679", "/pub"}) {
        EXPECT_EQ(profile.logDescription().find(hidden), std::string::npos) << hidden;
    }
    // The two flags use different tests: the username counts as configured when it is not empty,
    // the host key when it is present.
    profile.username.clear();
    profile.trustedHostKey.reset();
    EXPECT_NE(profile.logDescription().find(" usernameConfigured=false trustedSSHKey=false"),
              std::string::npos);
    // An empty host key is still present, so the flag is true again.
    profile.trustedHostKey = "";
    EXPECT_NE(profile.logDescription().find("trustedSSHKey=true"), std::string::npos);
}

TEST(CertificateApprovalTest, MatchesOnlyTheSameFTPSEndpoint) {
    const ConnectionProfile profile = sampleProfile();
    // forProfile takes host, port and protocol from the profile, so the approval matches until one
    // of them changes.
    const auto approval = TLSCertificateApproval::forProfile(bytesOf("der"), profile, Date{5});
    EXPECT_TRUE(approval.matches(profile));

    struct Case {
        const char* what;
        // Receives both sides, because the last row has to change the approval along with the
        // profile.
        std::function<void(ConnectionProfile&, TLSCertificateApproval&)> apply;
    };
    const Case cases[] = {
        {"implicit profile",
         [](auto& p, auto&) {
             // The port stays at 21 here, so the protocol alone must prevent the match.
             p.connectionProtocol = ConnectionProtocol::ftpsImplicit;
         }},
        {"host case",
         [](auto& p, auto&) {
             p.host = "FILES.example.test";
         }},
        {"host spaces",
         [](auto& p, auto&) {
             // Hosts are not trimmed before the comparison, so one leading space is enough to lose
             // the approval.
             p.host = " files.example.test";
         }},
        {"port",
         [](auto& p, auto&) {
             p.port = 990;
         }},
        {"sftp approval for sftp profile",
         [](auto& p, auto& a) {
             // Both sides agree on host, port and protocol, yet the match fails: an approval
             // counts for the FTPS protocols alone, since SFTP uses no TLS certificate.
             p.connectionProtocol = ConnectionProtocol::sftp;
             a.connectionProtocol = ConnectionProtocol::sftp;
         }},
    };
    for (const auto& c : cases) {
        ConnectionProfile changed = profile;
        TLSCertificateApproval candidate = approval;
        c.apply(changed, candidate);
        EXPECT_FALSE(candidate.matches(changed)) << c.what;
    }
}

TEST(CertificateApprovalTest, ApprovingKeepsOnlyCurrentEndpointAndMovesARepeatToTheEnd) {
    ConnectionProfile profile = sampleProfile();
    profile.approveCertificate(bytesOf("one"), Date{1});
    profile.approveCertificate(bytesOf("two"), Date{2});
    // Approving "one" again removes its old entry and appends a new one with the new date, so
    // [one, two] becomes [two, one] and the size stays 2.
    profile.approveCertificate(bytesOf("one"), Date{3});
    ASSERT_EQ(profile.tlsCertificateApprovals.size(), 2u);
    EXPECT_EQ(profile.tlsCertificateApprovals[0].certificateDER, bytesOf("two"));
    EXPECT_EQ(profile.tlsCertificateApprovals[1].certificateDER, bytesOf("one"));
    EXPECT_EQ(profile.tlsCertificateApprovals[1].approvedAt, Date{3});
    EXPECT_EQ(profile.approvedCertificates(), (std::vector<Bytes>{bytesOf("two"), bytesOf("one")}));

    // Switching to implicit TLS hides the earlier approvals; the next approval drops them.
    profile.connectionProtocol = ConnectionProtocol::ftpsImplicit;
    EXPECT_TRUE(profile.approvedCertificates().empty());
    // The list still holds both entries: reading filters by the current endpoint and deletes
    // nothing, so switching back before the next approval would show them again.
    EXPECT_EQ(profile.tlsCertificateApprovals.size(), 2u);
    profile.approveCertificate(bytesOf("three"), Date{4});
    ASSERT_EQ(profile.tlsCertificateApprovals.size(), 1u);
    const auto& kept = profile.tlsCertificateApprovals.front();
    // The new entry carries the endpoint the profile has at the time of approval. The port is
    // still 21, because changing the protocol does not touch it.
    EXPECT_EQ(kept, (TLSCertificateApproval{bytesOf("three"), profile.host, profile.port,
                                            ConnectionProtocol::ftpsImplicit, Date{4}}));
}

TEST(CertificateApprovalTest, ApprovedCertificatesKeepStoredOrderAndDuplicates) {
    ConnectionProfile profile = sampleProfile();
    const auto now = Date{10};
    // Assigning the list directly bypasses approveCertificate, which would have removed the repeat
    // and the entry for the other host.
    profile.tlsCertificateApprovals = {
        TLSCertificateApproval::forProfile(bytesOf("a"), profile, now),
        TLSCertificateApproval{bytesOf("stale"), "old.example.test", 21, ConnectionProtocol::ftpsExplicit,
                               now},
        TLSCertificateApproval::forProfile(bytesOf("a"), profile, now),
    };
    // The stale entry is filtered out, but both copies of "a" remain: approvedCertificates filters
    // and does not remove duplicates.
    EXPECT_EQ(profile.approvedCertificates(), (std::vector<Bytes>{bytesOf("a"), bytesOf("a")}));
}

TEST(ConnectionProfileJsonTest, WritesTheStoredFormWithItsOmissions) {
    ConnectionProfile profile = sampleProfile();
    // Three bytes encode to four Base64 characters without padding: 30 82 01 becomes "MIIB". The
    // date is written as a plain number, fraction included.
    profile.approveCertificate(Bytes{0x30, 0x82, 0x01}, Date{123.5});
    // Keys come out in alphabetical order without spaces, so the text is stable enough to compare
    // as a whole. No trustedHostKey appears, since the sample has none.
    EXPECT_EQ(
        json::serialize(toJson(profile)),
        R"({"authentication":"password","connectionProtocol":"ftpsExplicit",)"
        R"("credentialID":"7C9E6679-7425-40DE-944B-E07FC1F90AE7","defaultRemoteDirectory":"/pub",)"
        R"("host":"files.example.test","id":"0F8FAD5B-D9CB-469F-A165-70867728950E",)"
        R"("maximumConcurrentTransfers":4,"name":"Work","port":21,)"
        R"("tlsCertificateApprovals":[{"approvedAt":123.5,"certificateDER":"MIIB",)"
        R"("connectionProtocol":"ftpsExplicit","host":"files.example.test","port":21}],"username":"alice"})");

    // An empty key is written as an empty string, which keeps it apart from an absent one.
    profile.trustedHostKey = "";
    EXPECT_EQ(toJson(profile).at("trustedHostKey"), "");
    profile.trustedHostKey.reset();
    profile.tlsCertificateApprovals.clear();
    // Absence is stored in two ways: a missing host key drops its key from the document, while an
    // empty approval list is still written as [].
    const Json written = toJson(profile);
    EXPECT_FALSE(written.contains("trustedHostKey"));
    EXPECT_EQ(written.at("tlsCertificateApprovals"), Json::array());
    EXPECT_FALSE(written.contains("concurrencyLimit"));
}

TEST(ConnectionProfileJsonTest, RoundTripsEveryField) {
    ConnectionProfile profile = sampleProfile(ConnectionProtocol::ftpsImplicit);
    // A 0 that survives the round trip shows that neither direction fills in the protocol's
    // default of 990.
    profile.port = 0;
    profile.trustedHostKey = "ssh-ed25519 AAAA";
    // The fractional seconds must come back exactly from the text, because the equality check
    // below includes the approval's date.
    profile.approveCertificate(bytesOf("cert"), Date{700000000.123456});
    profile.concurrencyLimit = 16;
    const auto text = json::serialize(toJson(profile));
    EXPECT_EQ(connectionProfileFromJson(json::parse(text)), profile);
}

TEST(ConnectionProfileJsonTest, ReadsOptionalKeysAndIgnoresUnknownOnes) {
    Json document = sampleJson();
    // Without a protocol the profile reads as sftp, not as the sample's ftpsExplicit. The stored
    // port is left as it is.
    document.erase("connectionProtocol");
    document.erase("tlsCertificateApprovals");
    document["unknown"] = 1;
    auto profile = connectionProfileFromJson(document);
    EXPECT_EQ(profile.connectionProtocol, ConnectionProtocol::sftp);
    EXPECT_TRUE(profile.tlsCertificateApprovals.empty());
    EXPECT_FALSE(profile.trustedHostKey);
    EXPECT_EQ(toJson(profile).at("tlsCertificateApprovals"), Json::array());

    // For these three keys null means the same as leaving the key out.
    document["connectionProtocol"] = nullptr;
    document["trustedHostKey"] = nullptr;
    document["tlsCertificateApprovals"] = nullptr;
    EXPECT_EQ(connectionProfileFromJson(document).connectionProtocol, ConnectionProtocol::sftp);
}

// Reading is strict: a missing required key, a wrong type or an unknown case throws
// JsonDecodingError and yields no partly filled profile.
TEST(ConnectionProfileJsonTest, RejectsMissingKeysWrongTypesAndUnknownCases) {
    // A well-formed approval that the later rows copy and damage in one place; "AAEC" decodes to
    // the bytes 00 01 02.
    const Json approval = json::parse(
        R"({"certificateDER":"AAEC","host":"h","port":21,"connectionProtocol":"ftpsExplicit","approvedAt":1})");
    struct Case {
        const char* what;
        std::function<void(Json&)> apply;
    };
    const Case cases[] = {
        {"no limit",
         [](Json& d) {
             d.erase("maximumConcurrentTransfers");
         }},
        {"limit under the field's name",
         [](Json& d) {
             d.erase("maximumConcurrentTransfers");
             // The C++ field name is no alias for the stored key, so this document still lacks its
             // limit.
             d["concurrencyLimit"] = 3;
         }},
        {"fractional limit",
         [](Json& d) {
             d["maximumConcurrentTransfers"] = 2.5;
         }},
        {"text limit",
         [](Json& d) {
             d["maximumConcurrentTransfers"] = "4";
         }},
        {"null limit",
         [](Json& d) {
             d["maximumConcurrentTransfers"] = nullptr;
         }},
        {"no id",
         [](Json& d) {
             d.erase("id");
         }},
        {"bad id",
         [](Json& d) {
             d["id"] = "not-a-uuid";
         }},
        {"no name",
         [](Json& d) {
             d.erase("name");
         }},
        {"numeric host",
         [](Json& d) {
             d["host"] = 1;
         }},
        {"no port",
         [](Json& d) {
             d.erase("port");
         }},
        {"port too large",
         [](Json& d) {
             // One past the 16-bit maximum. An unchecked cast would wrap it to 0, which is an
             // accepted port.
             d["port"] = 65536;
         }},
        {"negative port",
         [](Json& d) {
             // An unchecked cast would turn this into 65535, so the sign has to be checked before
             // narrowing.
             d["port"] = -1;
         }},
        {"no username",
         [](Json& d) {
             d.erase("username");
         }},
        {"unknown authentication",
         [](Json& d) {
             d["authentication"] = "key";
         }},
        {"no credential",
         [](Json& d) {
             d.erase("credentialID");
         }},
        {"unknown protocol",
         [](Json& d) {
             // A missing or null protocol falls back to sftp, but an unknown one must fail and not
             // be taken for sftp.
             d["connectionProtocol"] = "ftp";
         }},
        {"no folder",
         [](Json& d) {
             d.erase("defaultRemoteDirectory");
         }},
        {"numeric host key",
         [](Json& d) {
             d["trustedHostKey"] = 5;
         }},
        {"approvals not a list",
         [](Json& d) {
             d["tlsCertificateApprovals"] = Json::object();
         }},
        {"approval with unknown protocol",
         [&](Json& d) {
             Json bad = approval;
             bad["connectionProtocol"] = "ftp";
             // The valid approval comes first, so this shows that one bad element fails the whole
             // list instead of being skipped.
             d["tlsCertificateApprovals"] = Json::array({approval, bad});
         }},
        {"approval without date",
         [&](Json& d) {
             Json bad = approval;
             bad.erase("approvedAt");
             d["tlsCertificateApprovals"] = Json::array({bad});
         }},
        {"approval with bad Base64",
         [&](Json& d) {
             Json bad = approval;
             // Three characters without padding do not form a complete Base64 group.
             bad["certificateDER"] = "AAE";
             d["tlsCertificateApprovals"] = Json::array({bad});
         }},
        {"approval with text port",
         [&](Json& d) {
             Json bad = approval;
             bad["port"] = "21";
             d["tlsCertificateApprovals"] = Json::array({bad});
         }},
        {"not an object",
         [](Json& d) {
             d = Json::array();
         }},
    };
    Json good = sampleJson();
    good["tlsCertificateApprovals"] = Json::array({approval});
    // The undamaged document must be readable; otherwise the rows below could throw for a reason
    // they share and prove nothing.
    ASSERT_NO_THROW(connectionProfileFromJson(good));
    for (const auto& c : cases) {
        Json document = good;
        c.apply(document);
        EXPECT_THROW(connectionProfileFromJson(document), JsonDecodingError) << c.what;
    }
}

TEST(ConnectionProfileJsonTest, ReadingDoesNotValidateOrRepairThePort) {
    Json document = sampleJson();
    // 0 and 65535 are the ends of the 16-bit range, and both are kept as stored.
    document["port"] = 0;
    EXPECT_EQ(connectionProfileFromJson(document).port, 0);
    document["port"] = 65535;
    EXPECT_EQ(connectionProfileFromJson(document).port, 65535);
}

} // namespace
} // namespace quillmere
