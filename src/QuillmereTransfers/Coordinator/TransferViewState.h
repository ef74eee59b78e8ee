#pragma once

#include "QuillmereCore/UUID.h"
#include "QuillmereTransfers/Download/DownloadProgress.h"
#include "QuillmereTransfers/Queue/TransferQueueSnapshot.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

namespace quillmere {

// The live state of one running attempt, as the transfer list shows it.
struct TransferActivity {
    // The worker's phase text of the latest report.
    std::string phase;
    // Bytes received (durable or not) over the attempt's recent seconds; 0 until the attempt has measured
    // long enough for the figure to be true (RateWindow).
    double bytesPerSecond = 0;
    // Remaining bytes over the smoothed rate; absent when the total or a rate is unknown.
    std::optional<double> secondsRemaining;
    // The durable count of the latest report, which the queue records only now and then.
    std::optional<std::uint64_t> durableBytes = std::nullopt;
    // When the count shown (receivedBytes, else durableBytes) last grew (or the attempt first reported), on
    // the coordinator's continuous clock: a rate is only as recent as that.
    std::chrono::nanoseconds grewAt{};
    // A folder download's files done and listed, from the latest report that counted them.
    std::optional<DownloadFileCounts> files = std::nullopt;
    // The bytes received so far, durable or not, from the latest report that counted them: what the row
    // shows, since on a slow line the durable count moves only once a chunk is complete.
    std::optional<std::uint64_t> receivedBytes = std::nullopt;
    // The mean time between the attempt's recent reports: a silence several times as long is a stall, however
    // slow the line (RateWindow::reportInterval).
    std::chrono::nanoseconds reportInterval{};
    // What preparing a folder download does, from the latest report while it does.
    std::optional<DownloadPreparation> preparation = std::nullopt;
    // How far the reading of kept bytes got, from the latest report while it reads.
    std::optional<DownloadCheck> checking = std::nullopt;

    // Member by member; a NaN rate never compares equal.
    friend bool operator==(const TransferActivity&, const TransferActivity&) = default;
};

// What the views show of the download engine, made fresh on each request. The snapshot and the two live
// fields are read at different moments; nothing keeps them consistent with each other.
struct TransferViewState {
    TransferQueueSnapshot queue;
    std::unordered_map<UUID, TransferActivity> activity;
    std::optional<std::string> error;
};

} // namespace quillmere
