#include "QuillmereCore/Clock.h"
#include "QuillmereSFTP/SFTPSession.h"
#include "QuillmereTransfers/Download/DownloadWorker.h"
#include "QuillmereTransfers/Download/RemoteReadPipeline.h"
#include "SFTPTestPeer.h"
#include "SFTPTestSupport.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <vector>

namespace quillmere::testing {
namespace {

using sftp::PacketType;

Bytes patternBytes(std::size_t count) {
    Bytes bytes(count);
    for (std::size_t index = 0; index < count; ++index) {
        bytes[index] = std::uint8_t((index * 13 + index / 509) & 0xFF);
    }
    return bytes;
}

// A peer that cuts every read at `cut` bytes (none when 0), as some servers cut whatever is asked, and holds
// its replies to reads until released, so that what the client sends before any reply can be seen.
class CuttingPeer {
public:
    explicit CuttingPeer(std::uint32_t cut) : cut_(cut) {
        peer.setHandler([this](const PeerRequest& request) {
            PeerRequest answered = request;
            if (request.type == PacketType::read && cut_ != 0) {
                answered.length = std::min(request.length, cut_);
            }
            std::unique_lock lock(mutex_);
            if (request.type == PacketType::read && !released_) {
                held_.push_back(answered);
                heldChanged_.notify_all();
                return;
            }
            lock.unlock();
            peer.answerFromFiles(answered);
        });
    }

    // Waits until `count` reads are held; how many are.
    std::size_t waitForHeldReads(std::size_t count) {
        std::unique_lock lock(mutex_);
        heldChanged_.wait_for(lock, std::chrono::seconds(10), [&] { return held_.size() >= count; });
        return held_.size();
    }

    void release() {
        std::vector<PeerRequest> held;
        {
            std::lock_guard lock(mutex_);
            released_ = true;
            held.swap(held_);
        }
        for (const PeerRequest& request : held) {
            peer.answerFromFiles(request);
        }
    }

    std::vector<PeerRequest> reads() const {
        std::vector<PeerRequest> reads;
        for (const PeerRequest& request : peer.requests()) {
            if (request.type == PacketType::read) {
                reads.push_back(request);
            }
        }
        return reads;
    }

    SFTPTestPeer peer;

private:
    const std::uint32_t cut_;
    std::mutex mutex_;
    std::condition_variable heldChanged_;
    bool released_ = false;
    std::vector<PeerRequest> held_;
};

// A server that reads its file as a stream must never be asked to go back: a download's reads reach it in
// offset order, each where the one before it ended, and none is cut short (its rest would be asked for behind
// the reads sent meanwhile). Before the first reply they hold the bytes the engine keeps in flight on a short
// round trip, however long each read is.
TEST(SFTPReadOrder, ADownloadsReadsGoOutInOffsetOrderAndNoneIsCutShort) {
    struct Row {
        const char* description;
        std::uint32_t cut;                   // the server's own cut of every read; 0: none
        std::optional<std::uint64_t> stated; // the longest read the server says it answers whole
        std::uint32_t readLength;            // how long the reads go out
    };
    const Row rows[] = {
        {"states nothing, answers any length whole", 0, std::nullopt, 32768},
        {"states nothing, cuts reads at 32 KiB", 32768, std::nullopt, 32768},
        {"states 255 KiB and answers that whole", 0, 261120, 65536},
        {"states 16 KiB and cuts reads there", 16384, 16384, 16384},
    };
    const Bytes contents = patternBytes(6 * 1024 * 1024 + 12345);
    const std::size_t window = DownloadWorkerSettings{}.maximumReadsInFlight;
    constexpr std::size_t bytesBeforeAnyReply =
        RemoteReadPipeline::startingWindow * RemoteReadPipeline::pieceLength;

    for (const Row& row : rows) {
        SCOPED_TRACE(row.description);
        CuttingPeer server(row.cut);
        if (row.stated) {
            server.peer.stateReadLimit(*row.stated);
        }
        server.peer.addFile("/big.bin", contents);
        PeerConnection connection(server.peer);
        const std::shared_ptr<RemoteReadableFile> file = connection.session->openFile("/big.bin");
        const SystemClock clock;
        RemoteReadPipeline pipeline(*file, 0, contents.size(), window, {}, clock);

        auto received = std::async(std::launch::async, [&] {
            Bytes bytes;
            while (bytes.size() < contents.size()) {
                const Bytes piece = pipeline.next();
                bytes.insert(bytes.end(), piece.begin(), piece.end());
            }
            return bytes;
        });
        const std::size_t readsBeforeAnyReply = bytesBeforeAnyReply / row.readLength;
        EXPECT_EQ(server.waitForHeldReads(readsBeforeAnyReply), readsBeforeAnyReply)
            << "reads sent before any reply";
        server.release();
        EXPECT_EQ(received.get(), contents);
        file->close();

        std::uint64_t next = 0;
        for (const PeerRequest& read : server.reads()) {
            ASSERT_EQ(read.offset, next) << "a read out of order";
            const std::uint64_t left = contents.size() - read.offset;
            ASSERT_EQ(read.length, std::min<std::uint64_t>(row.readLength, left));
            next += read.length;
        }
        EXPECT_EQ(next, contents.size());
        connection.session->close();
    }
}

} // namespace
} // namespace quillmere::testing
