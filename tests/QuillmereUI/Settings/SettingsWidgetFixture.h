#pragma once

#include "QuillmereUI/AppModel/QuillmereModel.h"
#include "QuillmereUI/Settings/SettingsServices.h"
#include "QuillmereUI/Settings/UpdateControls.h"
#include "SettingsTestSupport.h"
#include "support/ui/ModelTestServices.h"

#include <QLabel>
#include <QString>
#include <QStringList>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

namespace quillmere::testing {

// Update controls that only hold their values and count checks.
class FakeUpdateControls final : public UpdateControls {
public:
    bool automatic = true;
    std::optional<std::string> error;
    int checks = 0;

    bool automaticallyChecks() const override { return automatic; }
    void setAutomaticallyChecks(bool value) override {
        if (value != automatic) {
            automatic = value;
            Q_EMIT automaticallyChecksChanged();
        }
    }
    std::optional<std::string> startupError() const override { return error; }
    void checkForUpdates() override { ++checks; }
};

// An application model over fakes whose logging model writes real files into a private folder, with
// settings services that record what the panes ask of the desktop.
struct SettingsWidgetFixture {
    ModelTestServices fakes;
    std::shared_ptr<FileLogWriter> writer;
    std::unique_ptr<QuillmereModel> model;
    FakeSubmitter submitter;
    std::vector<std::filesystem::path> revealed;
    std::vector<std::pair<QString, QStringList>> started;
    std::vector<AlertSound> sounds{{"bell"}, {"complete"}, {"message"}};
    int syncs = 0;
    int statusRefreshes = 0;

    // `cloud`: the saved connections' sync service, none as in the shipped build.
    explicit SettingsWidgetFixture(bool loggingEnabled = true,
                                   std::shared_ptr<CloudService> cloud = nullptr) {
        fakes.defaults->set(std::string(FileLogWriter::enabledKey), loggingEnabled);
        FileLogWriterOptions options;
        options.clock = fakes.clock;
        writer = std::make_shared<FileLogWriter>(
            FileLogWriterConfiguration{fakes.dataFolder() / "Logs", fakes.defaults, std::nullopt}, options);
        auto services = fakes.services();
        services.logWriter = writer;
        services.cloud = std::move(cloud);
        model = std::make_unique<QuillmereModel>(services);
    }

    LoggingModel& logging() const { return model->logging(); }

    // `withAccount`: the services of an application that has an account model.
    SettingsServices services(bool withAccount = true) {
        SettingsServices services;
        if (withAccount) {
            services.account = &submitter;
            services.accountPane = [](QWidget* parent) {
                auto* pane = new QLabel(QStringLiteral("Signed out"), parent);
                pane->setObjectName(QStringLiteral("account-pane"));
                return pane;
            };
        }
        services.syncNow = [this]() -> QCoro::Task<> {
            ++syncs;
            co_return;
        };
        services.refreshNotificationStatus = [this]() -> QCoro::Task<> {
            ++statusRefreshes;
            co_return;
        };
        services.reveal = [this](const std::filesystem::path& item) {
            revealed.push_back(item);
        };
        services.availableSounds = [this] {
            return sounds;
        };
        services.startProgram = [this](const QString& program, const QStringList& arguments) {
            started.emplace_back(program, arguments);
            return true;
        };
        return services.withDefaults(*model);
    }

    // Writes one log entry so there is a log file, and counts it.
    void addLogEntry() {
        logging().logger().notice("Connected to the server");
        writer->flush();
    }
};

} // namespace quillmere::testing
