#pragma once

#include "QuillmereCore/Clock.h"
#include "QuillmereCore/UserDefaults.h"
#include "QuillmereLogging/FileLogWriter.h"
#include "QuillmereUI/Settings/DiagnosticsSubmitter.h"
#include "QuillmereUI/Settings/LoggingModel.h"
#include "QuillmereUI/Toolkit/Async.h"
#include "support/LogRecorder.h"
#include "support/TemporaryDirectory.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace quillmere::testing {

// A save panel that records what it was asked and answers when the test says (at once when `answer` is set
// before it is shown).
class FakeSavePanel {
public:
    std::optional<std::optional<std::filesystem::path>> answer;
    std::vector<LoggingModel::SavePanelRequest> requests;
    std::vector<QWidget*> windows;

    LoggingModel::SavePanel panel() {
        return [this](const LoggingModel::SavePanelRequest& request, QWidget* window,
                      std::function<void(std::optional<std::filesystem::path>)> done) {
            requests.push_back(request);
            windows.push_back(window);
            if (answer) {
                done(*answer);
            } else {
                pending_ = std::move(done);
            }
        };
    }
    // Answers the panel that waits; false when none does.
    bool respond(std::optional<std::filesystem::path> file) {
        if (!pending_) {
            return false;
        }
        auto done = std::exchange(pending_, nullptr);
        done(std::move(file));
        return true;
    }

private:
    std::function<void(std::optional<std::filesystem::path>)> pending_;
};

// The account's side of sending: records each call with what the archive's folder looked like during it, and
// answers with `receipt` or throws `failure`. Held calls end when the test releases them.
class FakeSubmitter final : public DiagnosticsSubmitter {
public:
    struct Call {
        std::filesystem::path archive;
        std::string description;
        std::string email;
        bool archiveExisted = false;
        mode_t folderMode = 0;
    };

    DiagnosticReceipt receipt{"ticket-1", "QM-7F3K-2Q", "2025-03-07T23:30:00Z"};
    std::optional<std::string> failure;
    std::string email;
    bool hold = false;
    std::vector<Call> calls;

    QCoro::Task<DiagnosticReceipt> submitDiagnostics(std::filesystem::path archive, std::string description,
                                                     std::string email) override {
        struct stat info {};
        ::stat(archive.parent_path().c_str(), &info);
        calls.push_back(
            {archive, description, email, std::filesystem::exists(archive), info.st_mode & 07777});
        if (hold) {
            held_ = std::make_shared<Continuation<>>();
            const auto waiting = held_;
            co_await *waiting;
        }
        if (failure) {
            throw std::runtime_error(*failure);
        }
        co_return receipt;
    }
    std::string accountEmail() const override { return email; }

    bool release() {
        if (!held_) {
            return false;
        }
        std::exchange(held_, nullptr)->resume();
        return true;
    }

private:
    std::shared_ptr<Continuation<>> held_;
};

// A real log writer on a private folder with its switch in memory, a manual clock, a fake save panel and a
// recorder of the model's log lines: what a LoggingModel test builds on.
struct LoggingFixture {
    TemporaryDirectory folder{"quillmere-logging-"};
    std::shared_ptr<InMemoryUserDefaults> defaults = std::make_shared<InMemoryUserDefaults>();
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<LogRecorder> log = LogRecorder::make();
    FakeSavePanel panel;

    std::filesystem::path logFolder() const { return folder / "Logs"; }

    // `enabled` is the stored switch the writer starts with; `removeFile` replaces its file deletion.
    std::shared_ptr<FileLogWriter>
    makeWriter(bool enabled, std::function<void(const std::filesystem::path&)> removeFile = {},
               std::optional<std::string> unavailableReason = std::nullopt) {
        defaults->set(std::string(FileLogWriter::enabledKey), enabled);
        FileLogWriterOptions options;
        options.clock = clock;
        options.removeFile = std::move(removeFile);
        return std::make_shared<FileLogWriter>(
            FileLogWriterConfiguration{logFolder(), defaults, std::move(unavailableReason)}, options);
    }

    LoggingModel::Services services(std::shared_ptr<FileLogWriter> writer) {
        return {std::move(writer), clock, panel.panel(), log};
    }
};

} // namespace quillmere::testing
