#pragma once

#include "QuillmereUI/AppModel/FolderPicker.h"

#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillmere::testing {

// Folder panels that answer at once: each panel takes the next answer given with answer() (nullopt: the
// user cancelled; none left: cancelled too) and records what it was opened with. Main thread.
class FakeFolderPicker final : public FolderPicker {
public:
    struct Opened {
        bool download = false; // else the locate panel
        std::vector<std::string> names;
        QWidget* window = nullptr;
        // The locate panel's.
        LocateFolderPurpose purpose = LocateFolderPurpose::original;
        std::vector<std::filesystem::path> starts;
    };

    void answer(std::optional<std::filesystem::path> folder) { answers_.push_back(std::move(folder)); }
    const std::vector<Opened>& opened() const { return opened_; }

    QCoro::Task<std::optional<std::filesystem::path>>
    chooseDownloadFolder(std::vector<std::string> names, QWidget* window,
                         std::vector<std::filesystem::path> starts) override {
        opened_.push_back(
            Opened{true, std::move(names), window, LocateFolderPurpose::original, std::move(starts)});
        co_return next();
    }
    QCoro::Task<std::optional<std::filesystem::path>>
    chooseLocateFolder(QWidget* window, LocateFolderPurpose purpose,
                       std::vector<std::filesystem::path> starts) override {
        opened_.push_back(Opened{false, {}, window, purpose, std::move(starts)});
        co_return next();
    }

private:
    std::optional<std::filesystem::path> next() {
        if (answers_.empty()) {
            return std::nullopt;
        }
        std::optional<std::filesystem::path> folder = std::move(answers_.front());
        answers_.pop_front();
        return folder;
    }

    std::deque<std::optional<std::filesystem::path>> answers_;
    std::vector<Opened> opened_;
};

} // namespace quillmere::testing
