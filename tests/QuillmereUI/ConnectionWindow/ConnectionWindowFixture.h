#pragma once

#include "QuillmereCore/Bytes.h"
#include "QuillmereUI/AppModel/ModelFixture.h"
#include "QuillmereUI/ConnectionWindow/ConnectionWindow.h"
#include "QuillmereUI/Shell/WindowOpener.h"
#include "support/FakeRemoteSession.h"

#include <QDialog>
#include <QLabel>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillmere::testing {

// What a window asked of the shell, in order: "open <id>", "transfers", "rekey <id>".
class RecordingOpener final : public WindowOpener {
public:
    void openConnectionWindow(const UUID& id) override { calls.push_back("open " + id.uuidString()); }
    void openAllTransfers() override { calls.push_back("transfers"); }
    void rekeyConnectionWindow(QWidget*, const UUID& id) override {
        calls.push_back("rekey " + id.uuidString());
    }

    std::vector<std::string> calls;
};

// The parts a window is given, as placeholders that record what was asked of them.
struct RecordingParts {
    std::vector<UUID> queuePanes;
    std::vector<std::optional<ConnectionProfile>> editors;

    ConnectionWindow::Parts parts() {
        ConnectionWindow::Parts parts;
        parts.queuePane = [this](const UUID& instanceID) -> QWidget* {
            queuePanes.push_back(instanceID);
            auto* pane = new QLabel(QStringLiteral("Transfers"));
            pane->setObjectName(QStringLiteral("queue-pane"));
            return pane;
        };
        parts.editor = [this](std::optional<ConnectionProfile> existing, QWidget* window) -> QDialog* {
            editors.push_back(existing);
            auto* editor = new QDialog(window);
            editor->setObjectName(QStringLiteral("editor"));
            return editor;
        };
        return parts;
    }
};

// A model over a real queue whose sessions come from an in-memory server serving "/home/deploy".
struct WindowWorld {
    std::shared_ptr<FakeRemoteServer> server = std::make_shared<FakeRemoteServer>("/home/deploy");
    ModelWithQueue m;
    RecordingOpener opener;
    RecordingParts parts;

    explicit WindowWorld(std::optional<TransferQueueSnapshot> queue = std::nullopt,
                         const std::function<void(QuillmereModel::Services&)>& adjust = {})
        : m(std::move(queue), [&](QuillmereModel::Services& services) {
              services.connector = server->connector();
              if (adjust) {
                  adjust(services);
              }
          }) {
        server->addDirectory("/home/deploy/reports");
        server->addFile("/home/deploy/readme.txt", bytesOf("hello"));
    }

    QuillmereModel& model() const { return *m.model; }

    // A shown window of that identifier.
    std::unique_ptr<ConnectionWindow> open(const UUID& id) {
        auto window = std::make_unique<ConnectionWindow>(model(), opener, id, parts.parts());
        window->resize(1120, 700);
        window->show();
        return window;
    }
};

// "Build Server", deploy@fileserver on port 2222, starting in its home folder.
inline ConnectionProfile buildServer() {
    ConnectionProfile profile = makeProfile("fileserver", "deploy");
    profile.name = "Build Server";
    profile.port = 2222;
    profile.defaultRemoteDirectory = ".";
    return profile;
}

} // namespace quillmere::testing
