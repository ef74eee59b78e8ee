/*
 * Drives an SFTP session against a scripted peer through listings, attributes, path resolution and
 * file reads. A test gives the peer its files, failures or request handler first, then opens a
 * PeerConnection and calls the session. It judges the outcome by the returned values or the
 * RemoteError case, by the requests the peer received and by the lines in the connection's log.
 * Request counts matter as much as results, since several tests are about round trips saved or
 * requests that must not be sent.
 */
#include "QuillmereCore/RemoteError.h"
#include "QuillmereSFTP/ChannelControl.h"
#include "QuillmereSFTP/SFTPDiagnostics.h"
#include "QuillmereSFTP/SFTPError.h"
#include "QuillmereSFTP/SFTPSession.h"
#include "SFTPTestPeer.h"
#include "SFTPTestSupport.h"

#include <atomic>
#include <gtest/gtest.h>
#include <numeric>

namespace quillmere::testing {
namespace {

using sftp::Attributes;
using sftp::PacketType;
using sftp::StatusCode;

// Permissions are given in octal with the file type in the top bits, as in 0100644 for a regular
// file. Size and times stay unset, as if the server had not sent them.
Attributes withPermissions(std::uint32_t permissions) {
    Attributes attributes;
    attributes.permissions = permissions;
    return attributes;
}

// The byte depends on the block as well as on the index: index 0 gives 0, index 256 gives 1 and
// index 4096 gives 16. A plain repeat every 256 bytes would hide data returned from the wrong
// offset.
Bytes patternBytes(std::size_t count) {
    Bytes bytes(count);
    for (std::size_t index = 0; index < count; ++index) {
        bytes[index] = std::uint8_t((index * 7 + index / 251) & 0xFF);
    }
    return bytes;
}

// Returns the case of the RemoteError the call throws. Another exception type passes through and
// fails the test by itself. When nothing is thrown the failure is recorded here, and the returned
// case is one that no test in this file expects, so the caller's comparison fails too.
template <class Function>
RemoteError::Case remoteErrorCase(Function&& function) {
    try {
        function();
    } catch (const RemoteError& error) {
        return error.errorCase();
    }
    ADD_FAILURE() << "no RemoteError was thrown";
    return RemoteError::Case::resumeUnsupported;
}

TEST(SFTPSessionListing, DropsDotEntriesKeepsServerOrderAndTakesKindsFromTheFileTypeBits) {
    SFTPTestPeer peer;
    Attributes file = withPermissions(0100644);
    file.size = 1234;
    file.accessTime = 1600000000;
    file.modificationTime = 1700000000;
    Attributes folder = withPermissions(040755);
    folder.size = 4096;
    // Each inner list is one READDIR reply, so the names arrive in two parts and must be joined in
    // order. Of eight names the two dot entries fall away, one of them in the middle of its reply.
    // "mystery" comes without permissions, which leaves its kind unknown and so other.
    peer.addDirectory("/data", {{{".", withPermissions(040755)}, {"zeta.txt", file}, {"..", {}}},
                                {{"alpha", folder},
                                 {"link", withPermissions(0120777)},
                                 {"fifo", withPermissions(010644)},
                                 {"socket", withPermissions(0140755)},
                                 {"mystery", {}}}});
    PeerConnection connection(peer);

    const auto entries = connection.session->listDirectory("/data");

    ASSERT_EQ(entries.size(), 6u);
    struct Expected {
        std::string name;
        RemoteEntryKind kind;
    };
    const std::vector<Expected> expected{
        {"zeta.txt", RemoteEntryKind::file},     {"alpha", RemoteEntryKind::directory},
        {"link", RemoteEntryKind::symbolicLink}, {"fifo", RemoteEntryKind::other},
        {"socket", RemoteEntryKind::other},      {"mystery", RemoteEntryKind::other}};
    for (std::size_t index = 0; index < expected.size(); ++index) {
        EXPECT_EQ(entries[index].name, expected[index].name);
        EXPECT_EQ(entries[index].path, "/data/" + expected[index].name);
        EXPECT_EQ(entries[index].kind, expected[index].kind) << expected[index].name;
        EXPECT_FALSE(entries[index].dateIsApproximate);
    }
    EXPECT_EQ(entries[0].byteCount, 1234u);
    EXPECT_EQ(entries[0].modificationDate, Date::fromUnixSeconds(1700000000));
    EXPECT_EQ(entries[1].byteCount, 4096u);
    // The link was sent without size or times: these stay unset and must not turn into 0 or 1970.
    EXPECT_EQ(entries[2].byteCount, std::nullopt);
    EXPECT_EQ(entries[2].modificationDate, std::nullopt);

    // The folder handle is released after the listing.
    EXPECT_TRUE(peer.waitForRequests(6)); // realpath, opendir, three readdir, close
    // The first two READDIR requests bring the names and the third learns that the folder has
    // ended, which leaves the CLOSE as the sixth request.
    EXPECT_EQ(peer.requests().back().type, PacketType::close);
}

TEST(SFTPSessionListing, ChildPathsFollowTheListedFolder) {
    struct Case {
        std::string folder;
        std::string expectedPath;
    };
    // The root must not give "//a.txt", and a trailing slash must not be doubled. A relative
    // folder stays relative in the child's path, although the listing also asks the server for a
    // resolved path.
    for (const auto& [folder, expectedPath] : std::vector<Case>{{"/", "/a.txt"}, {"docs/", "docs/a.txt"}}) {
        SFTPTestPeer peer;
        peer.addDirectory(folder, {{{".", {}}, {"..", {}}, {"a.txt", withPermissions(0100600)}}});
        PeerConnection connection(peer);
        const auto entries = connection.session->listDirectory(folder);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].path, expectedPath);
    }
}

TEST(SFTPSessionListing, OnlyDotEntriesGiveAnEmptyList) {
    SFTPTestPeer peer;
    peer.addDirectory("/empty", {{{".", {}}, {"..", {}}}});
    PeerConnection connection(peer);
    EXPECT_TRUE(connection.session->listDirectory("/empty").empty());
}

TEST(SFTPSessionListing, ANameThatCannotBeAChildFailsTheWholeListing) {
    // The first two contain a slash, so joined to the folder they would point outside it or deeper
    // into it. The empty name would give the folder itself. The good entry sent before them is not
    // returned either.
    for (const std::string hostile : {"../x", "a/b", ""}) {
        SFTPTestPeer peer;
        peer.addDirectory("/data",
                          {{{"good", withPermissions(0100644)}, {hostile, withPermissions(0100644)}}});
        PeerConnection connection(peer);
        EXPECT_EQ(remoteErrorCase([&] { connection.session->listDirectory("/data"); }),
                  RemoteError::Case::invalidResponse)
            << hostile;
        const auto failures = connection.log->matching("operation=list directory=/data");
        // The failure is logged once, even though the name check is made by the client and the
        // server reported no error.
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_EQ(failures[0].level, LogLevel::error);
        EXPECT_NE(failures[0].message.find("raw=RemoteError.invalidResponse"), std::string::npos);
    }
}

// A listing for a folder's items leaves out, and counts, the names that are not text or not names: the rest
// of the folder lists, and names with control characters are names like any other.
TEST(SFTPSessionListing, AFolderListsItsItemsBesideNamesThatCannotBeRead) {
    SFTPTestPeer peer;
    const Attributes file = withPermissions(0100644);
    // The first literal is split because a hex escape takes in every hex digit after it, and the b
    // of "byte" is one. The bytes 0xFF and a final 0xE9 are not valid UTF-8. Together with "a/b"
    // and the empty name that makes the four left out, one of them a folder.
    peer.addDirectory("/data", {{{"good", file},
                                 {"bad\xFF"
                                  "byte",
                                  file},
                                 {"new\nline", file},
                                 {"a/b", file},
                                 {"", file},
                                 {"caf\xE9", withPermissions(040755)},
                                 {"bell\a", file}}});
    PeerConnection connection(peer);

    // listFolder skips what listDirectory fails on: "a/b" and the empty name end a listDirectory
    // call with invalidResponse.
    const RemoteFolderListing listed = connection.session->listFolder("/data");
    std::vector<std::string> paths;
    for (const RemoteEntry& entry : listed.entries) {
        paths.push_back(entry.path);
    }
    EXPECT_EQ(paths, (std::vector<std::string>{"/data/good", "/data/new\nline", "/data/bell\a"}));
    EXPECT_EQ(listed.unreadableCount, 4u);
    // One line carries the count for the whole folder, not one line for each name.
    EXPECT_EQ(connection.log->matching("Listing names left out as unreadable count=4 path=/data").size(), 1u);
}

// A server that answers every READDIR with new names and never ends the folder: the listing fails once
// the names received pass the cap on listing data, as an FTPS listing does, with what it gathered bounded.
TEST(SFTPSessionListing, AListingThatNeverEndsFailsPastTheCapOnListingData) {
    constexpr std::size_t namesPerReply = 100;
    constexpr std::size_t nameLength = 200;
    SFTPTestPeer peer;
    // Registered without any names so that opening the folder succeeds; the handler below supplies
    // the READDIR replies.
    peer.addDirectory("/endless", {});
    std::atomic<std::size_t> replies = 0;
    peer.setHandler([&](const PeerRequest& request) {
        if (request.type != PacketType::readdir) {
            peer.answerFromFiles(request);
            return;
        }
        const std::size_t reply = replies++;
        std::vector<PeerName> names;
        for (std::size_t index = 0; index < namesPerReply; ++index) {
            std::string name = std::to_string(reply) + "-" + std::to_string(index);
            // Padding brings each name to 200 bytes, so a reply carries 100 * 200 = 20,000 bytes
            // of names. The reply number and index at the front keep the names distinct.
            name.resize(nameLength, 'x');
            names.push_back({std::move(name), withPermissions(0100644)});
        }
        peer.sendName(request.id, names);
    });
    PeerConnection connection(peer);

    // The cap is reported as ftpCommandUnsupported, for an SFTP listing too. The limit checked
    // next allows one reply more than the whole replies that fit under the cap, because the reply
    // that passes it has to arrive before it can be counted.
    EXPECT_EQ(remoteErrorCase([&] { connection.session->listDirectory("/endless"); }),
              RemoteError::Case::ftpCommandUnsupported);
    // The names alone of this many replies pass the cap: no listing grows beyond it.
    EXPECT_LE(replies.load(), RemoteSession::maximumListingBytes / (namesPerReply * nameLength) + 1);
}

TEST(SFTPSessionAttributes, NameIsTheLastComponentAndThePathIsKeptAsGiven) {
    struct Case {
        std::string path;
        std::string name;
    };
    SFTPTestPeer peer;
    Attributes folder = withPermissions(040755);
    for (const auto& path : {"/", "/home/user/", ""}) {
        peer.addDirectory(path, {}, folder);
    }
    PeerConnection connection(peer);
    // A trailing slash does not make the name empty: "/home/user/" is named "user". Where no
    // component is left, as for "/" and the empty path, the name is "/". The path is returned
    // exactly as asked for, so the empty one stays empty.
    for (const auto& [path, name] : std::vector<Case>{{"/", "/"}, {"/home/user/", "user"}, {"", "/"}}) {
        const auto entry = connection.session->attributes(path);
        EXPECT_EQ(entry.name, name) << path;
        EXPECT_EQ(entry.path, path);
        EXPECT_EQ(entry.kind, RemoteEntryKind::directory);
    }
}

TEST(SFTPSession, CanonicalPathIsTheServersResolvedName) {
    SFTPTestPeer peer;
    PeerConnection connection(peer);
    EXPECT_EQ(connection.session->canonicalPath("."), "/home/user");
    const auto records = connection.log->messages();
    const std::string prefix = "session=" + connection.diagnostics->id().uuidString() + " ";
    // Both lines name the path that was asked for, ".", and not the resolved one.
    EXPECT_NE(std::find(records.begin(), records.end(), prefix + "Starting canonical path=."), records.end());
    EXPECT_NE(std::find(records.begin(), records.end(), prefix + "Completed canonical path=."),
              records.end());
}

TEST(SFTPSession, StatusRepliesMapToTheRemoteErrorTheCallerActsOn) {
    struct Case {
        StatusCode status;
        RemoteError::Case expected;
    };
    // Only a missing file and a denied permission have their own case. The rest become
    // disconnected although the connection goes on working, as the canonicalPath call below shows.
    const std::vector<Case> cases{
        {StatusCode::noSuchFile, RemoteError::Case::fileNotFound},
        {StatusCode::permissionDenied, RemoteError::Case::permissionDenied},
        {StatusCode::eof, RemoteError::Case::disconnected},
        {StatusCode::failure, RemoteError::Case::disconnected},
        {StatusCode::badMessage, RemoteError::Case::disconnected},
        {StatusCode::operationUnsupported, RemoteError::Case::disconnected},
    };
    SFTPTestPeer peer;
    for (const auto& [status, expected] : cases) {
        // The path carries the status number, so one peer and one connection can serve every row.
        peer.failPath("/failing-" + std::to_string(int(status)), status);
    }
    PeerConnection connection(peer);
    for (const auto& [status, expected] : cases) {
        const std::string path = "/failing-" + std::to_string(int(status));
        EXPECT_EQ(remoteErrorCase([&] { connection.session->attributes(path); }), expected) << int(status);
        EXPECT_EQ(remoteErrorCase([&] { connection.session->openFile(path); }), expected) << int(status);
    }
    // A status is the server's answer to one request: the connection stays usable.
    EXPECT_EQ(connection.session->canonicalPath("."), "/home/user");
    // openFile failed on this path as well, but under another operation name, so one line is
    // expected here. The space at the end keeps a longer path from matching.
    const auto failures = connection.log->matching("operation=attributes path=/failing-2 ");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_NE(failures[0].message.find(" stage=ready "), std::string::npos);
    EXPECT_NE(failures[0].message.find(" raw=SFTPError.status=SSH_FX_NO_SUCH_FILE"), std::string::npos);
}

TEST(SFTPSession, RepliesThatBreakTheProtocolFailAsInvalidResponse) {
    struct Case {
        std::string name;
        std::function<void(SFTPTestPeer&, const PeerRequest&)> reply;
    };
    // In the first three rows the reply carries the right identifier but its content does not fit
    // a STAT. In the fourth the identifier belongs to no request. In the last the length is zero,
    // so there is not even a type byte. The caller waiting for the STAT must fail in every row
    // instead of waiting on.
    const std::vector<Case> cases{
        {"attributes cut short",
         [](SFTPTestPeer& peer, const PeerRequest& request) {
             Bytes bytes;
             sftp::PacketWriter writer(bytes);
             writer.begin(PacketType::attrs);
             writer.uint32(request.id);
             writer.uint32(sftp::attributeSize); // promises a size, sends none
             writer.finish();
             peer.sendRaw(bytes);
         }},
        {"handle for a stat",
         [](SFTPTestPeer& peer, const PeerRequest& request) {
             peer.sendHandle(request.id, "h");
         }},
        {"status OK for a stat",
         [](SFTPTestPeer& peer, const PeerRequest& request) {
             peer.sendStatus(request.id, 0);
         }},
        {"reply to nobody",
         [](SFTPTestPeer& peer, const PeerRequest& request) {
             peer.sendStatus(request.id + 1000, 2);
         }},
        {"empty packet",
         [](SFTPTestPeer& peer, const PeerRequest&) {
             peer.sendRaw(Bytes{0, 0, 0, 0});
         }},
    };
    for (const auto& testCase : cases) {
        // Each row gets a new peer and connection, so a stream broken by one reply cannot decide
        // the result of the next.
        SFTPTestPeer peer;
        peer.setHandler([&](const PeerRequest& request) {
            if (request.type == PacketType::stat) {
                testCase.reply(peer, request);
            }
        });
        PeerConnection connection(peer);
        EXPECT_EQ(remoteErrorCase([&] { connection.session->attributes("/x"); }),
                  RemoteError::Case::invalidResponse)
            << testCase.name;
    }
}

TEST(SFTPSession, AnOversizedLengthFailsAtOnceWithoutWaitingForItsBody) {
    SFTPTestPeer peer;
    peer.setHandler([&](const PeerRequest& request) {
        if (request.type == PacketType::stat) {
            peer.sendRaw(Bytes{0xFF, 0xFF, 0xFF, 0xF0, 103}); // a 4 GiB DATA packet, and nothing more
        }
    });
    PeerConnection connection(peer);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(remoteErrorCase([&] { connection.session->attributes("/x"); }),
              RemoteError::Case::invalidResponse);
    // The promised body never comes, so a client that tried to collect it would wait for its
    // timeout. The length has to be refused as soon as its four bytes are read.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // 0xFFFFFFF0 is 4294967280 in decimal.
    EXPECT_FALSE(connection.log->matching("raw=SFTPError.oversizedPacket(length=4294967280)").empty());
    // The stream cannot be trusted after that: the connection is cut for everything else too.
    EXPECT_EQ(remoteErrorCase([&] { connection.session->canonicalPath("."); }),
              RemoteError::Case::disconnected);
}

TEST(SFTPSession, AServerThatDoesNotSpeakVersion3IsRefused) {
    SFTPTestPeer peer;
    peer.setVersion(4);
    // Connecting itself fails, before there is a session to call, and the exception is an
    // SFTPError and not a RemoteError.
    EXPECT_THROW(PeerConnection connection(peer), SFTPError);
}

TEST(SFTPReader, ReadsReturnWhatTheServerSendsAndEmptyAtTheEnd) {
    SFTPTestPeer peer;
    const Bytes contents = patternBytes(100000);
    peer.addFile("/file.bin", contents);
    PeerConnection connection(peer);
    auto file = connection.session->openFile("/file.bin");
    EXPECT_TRUE(file->supportsConcurrentReads());

    // The file has 100,000 bytes. The read at 90,000 asks for 65,536 and gets the 10,000 that are
    // left. Reads at the end and beyond it give empty bytes and no error, so a caller can tell the
    // end of the file from a lost connection.
    EXPECT_EQ(file->read(0, 65536).get(), Bytes(contents.begin(), contents.begin() + 65536));
    EXPECT_EQ(file->read(90000, 65536).get(),
              Bytes(contents.begin() + 90000, contents.end())); // crosses the end
    EXPECT_TRUE(file->read(100000, 10).get().empty());
    EXPECT_TRUE(file->read(500000, 10).get().empty());
    // Successful reads write nothing.
    EXPECT_TRUE(connection.log->matching("read path=").empty());
}

TEST(SFTPReader, RepliesInAnyOrderReachTheirOwnReads) {
    SFTPTestPeer peer;
    const Bytes contents = patternBytes(8 * 4096);
    peer.addFile("/file.bin", contents);
    std::vector<PeerRequest> held;
    std::mutex heldMutex;
    peer.setHandler([&](const PeerRequest& request) {
        if (request.type != PacketType::read) {
            peer.answerFromFiles(request);
            return;
        }
        std::lock_guard lock(heldMutex);
        held.push_back(request);
        // Nothing is answered until eight reads are here, and then the last comes first. This
        // works only if read sends its request and returns without waiting: a client that waited
        // for the first reply would never send the second. Each reply has to be matched by
        // identifier, since arrival order is exactly wrong.
        if (held.size() == 8) {
            for (auto it = held.rbegin(); it != held.rend(); ++it) {
                peer.answerFromFiles(*it);
            }
        }
    });
    PeerConnection connection(peer);
    auto file = connection.session->openFile("/file.bin");
    std::vector<std::future<Bytes>> reads;
    for (std::uint64_t piece = 0; piece < 8; ++piece) {
        reads.push_back(file->read(piece * 4096, 4096));
    }
    for (std::size_t piece = 0; piece < 8; ++piece) {
        // Piece n must hold the bytes from n * 4096, whichever reply came first.
        EXPECT_EQ(reads[piece].get(), Bytes(contents.begin() + std::ptrdiff_t(piece * 4096),
                                            contents.begin() + std::ptrdiff_t((piece + 1) * 4096)))
            << piece;
    }
}

TEST(SFTPReader, AFailedReadCarriesTheMappedErrorAndOneFailureLine) {
    SFTPTestPeer peer;
    peer.addFile("/file.bin", patternBytes(10));
    peer.setHandler([&](const PeerRequest& request) {
        if (request.type == PacketType::read) {
            peer.sendStatus(request.id, static_cast<std::uint32_t>(StatusCode::permissionDenied));
        } else {
            peer.answerFromFiles(request);
        }
    });
    PeerConnection connection(peer);
    auto file = connection.session->openFile("/file.bin");
    // The error comes out through the future. The offset lies far past the ten bytes of the file,
    // but the handler refuses the read before the contents matter.
    EXPECT_EQ(remoteErrorCase([&] { file->read(65536, 4096).get(); }), RemoteError::Case::permissionDenied);
    const auto failures = connection.log->matching("operation=read path=/file.bin offset=65536 length=4096 ");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].level, LogLevel::error);
    EXPECT_NE(failures[0].message.find("raw=SFTPError.status=SSH_FX_PERMISSION_DENIED"), std::string::npos);
}

TEST(SFTPReader, AttributesNeedASizeAndTakeTheDateOnlyWhenSent) {
    SFTPTestPeer peer;
    Attributes sizeOnly;
    sizeOnly.size = 42;
    peer.addFile("/sized", Bytes(42), sizeOnly);
    peer.addFile("/unsized", Bytes(1), withPermissions(0100644));
    PeerConnection connection(peer);

    // A missing time leaves the date unset, while a missing size is an error, because a file
    // version cannot be made without a byte count. Opening the unsized file still succeeds; the
    // error appears when its attributes are asked for.
    EXPECT_EQ(connection.session->openFile("/sized")->attributes(), (RemoteFileVersion{42, std::nullopt}));
    auto unsized = connection.session->openFile("/unsized");
    EXPECT_EQ(remoteErrorCase([&] { unsized->attributes(); }), RemoteError::Case::invalidResponse);
    EXPECT_EQ(connection.log->matching("operation=file attributes path=/unsized ").size(), 1u);
}

TEST(SFTPReader, CloseReleasesTheHandleOnceAndLaterReadsFailWithoutARequest) {
    SFTPTestPeer peer;
    peer.addFile("/file.bin", patternBytes(10));
    PeerConnection connection(peer);
    auto file = connection.session->openFile("/file.bin");

    file->close();
    file->close();
    // The count of three also shows that the second close sent nothing.
    ASSERT_TRUE(peer.waitForRequests(3)); // open, its stat, close
    // Taken before the failing calls, so that the comparison below proves they were refused
    // without reaching the peer.
    const auto requestsAfterClose = peer.requestCount();
    EXPECT_EQ(remoteErrorCase([&] { file->read(0, 10).get(); }), RemoteError::Case::disconnected);
    EXPECT_EQ(remoteErrorCase([&] { file->attributes(); }), RemoteError::Case::disconnected);

    const auto requests = peer.requests();
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                            [](const PeerRequest& request) { return request.type == PacketType::close; }),
              1);
    EXPECT_EQ(peer.requestCount(), requestsAfterClose);
    EXPECT_TRUE(connection.log->matching("close file=").empty());
    // One line for the read and one for the attributes. The repeated close is no failure and
    // leaves none.
    EXPECT_EQ(connection.log->matching("raw=SFTPError.invalidHandle").size(), 2u);
    // The connection itself stays open.
    EXPECT_EQ(connection.session->canonicalPath("."), "/home/user");
}

// Answers from the peer's files, but holds a request of `type` back until a STAT arrives: a client that waits
// for that answer before it asks for the attributes times out.
void holdUntilAStat(SFTPTestPeer& peer, PacketType type) {
    // Shared because the handler outlives this function and has to be copyable. There is a single
    // slot: a second request of the type that arrives before a STAT replaces the first. The peer
    // is captured by reference and must outlive its handler.
    auto held = std::make_shared<std::optional<PeerRequest>>();
    peer.setHandler([&peer, type, held](const PeerRequest& request) {
        if (request.type == type) {
            *held = request;
            return;
        }
        // The held request is answered before the STAT, so replies keep the order of the requests.
        // Emptying the slot in the same step keeps a later STAT from answering it twice.
        if (request.type == PacketType::stat && *held) {
            peer.answerFromFiles(*std::exchange(*held, std::nullopt));
        }
        peer.answerFromFiles(request);
    });
}

TEST(SFTPReader, OpeningAsksForTheAttributesInTheSameRoundTrip) {
    SFTPTestPeer peer;
    sftp::Attributes attributes;
    attributes.size = 10;
    attributes.accessTime = 1700000000;
    attributes.modificationTime = 1700000000;
    peer.addFile("/file.bin", patternBytes(10), attributes);
    holdUntilAStat(peer, PacketType::open);
    // The short timeout makes a client fail quickly if it sends its STAT only after the OPEN has
    // been answered, since the peer holds that answer until the STAT arrives.
    PeerConnection connection(peer, std::chrono::seconds(2));

    auto file = connection.session->openFile("/file.bin");
    const RemoteFileVersion version = file->attributes();
    EXPECT_EQ(version.byteCount, 10u);
    EXPECT_EQ(version.modificationDate, Date::fromUnixSeconds(1700000000));
    // The first attributes call used the answer that came with the open, so the count is still
    // OPEN and STAT. That answer serves once: the next call sends a STAT and brings the count to
    // three.
    EXPECT_EQ(peer.requestCount(), 2u);
    // Later answers are asked for anew.
    EXPECT_EQ(file->attributes().byteCount, 10u);
    EXPECT_EQ(peer.requestCount(), 3u);
    EXPECT_EQ(peer.requests().back().type, PacketType::stat);
}

TEST(SFTPReader, AttributesAskedForBehindTheReadsComeBackWithThem) {
    SFTPTestPeer peer;
    peer.addFile("/file.bin", patternBytes(10));
    holdUntilAStat(peer, PacketType::read);
    PeerConnection connection(peer, std::chrono::seconds(2));
    auto file = connection.session->openFile("/file.bin");
    // Uses up the answer that came with the open. Otherwise the later attributes call could be
    // served from it and would prove nothing about the prefetch.
    EXPECT_EQ(file->attributes().byteCount, 10u); // open, stat

    auto data = file->read(0, 10);
    // This STAT is what makes the peer release the read, so it must go out while the read is still
    // waiting. The attributes call below then takes its answer, which keeps the total at four.
    file->prefetchAttributes();
    EXPECT_EQ(data.get(), patternBytes(10));
    EXPECT_EQ(file->attributes().byteCount, 10u);
    EXPECT_EQ(peer.requestCount(), 4u); // open, stat, read, stat: no STAT of its own
}

TEST(SFTPReader, CloseGoesOnWithoutTheServersAnswerAndStillReportsAFailure) {
    SFTPTestPeer peer;
    peer.addFile("/file.bin", patternBytes(10));
    peer.addFile("/other.bin", patternBytes(10));
    peer.setHandler([&](const PeerRequest& request) {
        if (request.type != PacketType::close) { // closes are answered below, after the caller went on
            peer.answerFromFiles(request);
        }
    });
    PeerConnection connection(peer);
    auto file = connection.session->openFile("/file.bin");

    file->close();
    // The connection serves the next request while the close waits for its answer.
    EXPECT_EQ(connection.session->canonicalPath("."), "/home/user");
    auto other = connection.session->openFile("/other.bin");
    other->close();
    // Wait for both closes to arrive, because close returns without a reply and the identifiers
    // are needed to answer them.
    ASSERT_TRUE(peer.waitForRequests(7)); // open, stat, close, realpath, open, stat, close
    std::vector<PeerRequest> closes;
    for (const PeerRequest& request : peer.requests()) {
        if (request.type == PacketType::close) {
            closes.push_back(request);
        }
    }
    ASSERT_EQ(closes.size(), 2u);
    // Requests are kept in order of arrival, so the first close belongs to /file.bin and succeeds,
    // and the second belongs to /other.bin and fails.
    peer.sendStatus(closes[0].id, 0);
    peer.sendStatus(closes[1].id, static_cast<std::uint32_t>(sftp::StatusCode::failure));

    // The failure arrives after close has returned, so it can show up only in the log, and the
    // line has to be waited for. The successful answer was sent before it and must leave no line.
    EXPECT_TRUE(connection.log->waitForMatching("operation=close file=/other.bin ", std::chrono::seconds(5)));
    EXPECT_TRUE(connection.log->matching("close file=/file.bin").empty());
}

TEST(SFTPReader, ReleasingTheSessionLeavesItsFilesUnableToRead) {
    SFTPTestPeer peer;
    peer.addFile("/file.bin", patternBytes(10));
    PeerConnection connection(peer);
    auto file = connection.session->openFile("/file.bin");
    // The file object is kept while the session goes away. Its reads must then fail with an
    // ordinary disconnected error and not hang or use what is gone.
    connection.session.reset();
    EXPECT_EQ(remoteErrorCase([&] { file->read(0, 10).get(); }), RemoteError::Case::disconnected);
    // Closing a file of a cut connection never fails; it leaves one line.
    file->close();
    // Unlike a second close, which is silent, this first close could not release the handle on the
    // server, and the line records that.
    EXPECT_EQ(connection.log->matching("operation=close file=/file.bin ").size(), 1u);
}

} // namespace
} // namespace quillmere::testing
