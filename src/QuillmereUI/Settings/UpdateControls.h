#pragma once

#include <QObject>
#include <optional>
#include <string>

namespace quillmere {

// What the settings window drives of the software updater: the automatic-check switch, the reason the
// updater could not start, and a check the user asks for. Main thread; the signals mean changed values.
class UpdateControls : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    virtual bool automaticallyChecks() const = 0;
    virtual void setAutomaticallyChecks(bool automaticallyChecks) = 0;
    // Why the updater could not start; none when it started.
    virtual std::optional<std::string> startupError() const = 0;
    virtual void checkForUpdates() = 0;

Q_SIGNALS:
    void automaticallyChecksChanged();
    void startupErrorChanged();
};

} // namespace quillmere
