#pragma once

#include <functional>
#include <string>

namespace quillmere {

// What the update model calls back: the updater is about to relaunch the application to install an update,
// or an update check ended with an error. Either may come from any thread.
class UpdaterDelegate {
public:
    virtual ~UpdaterDelegate() = default;
    // The updater waits to relaunch until `install` is called (once, from any thread). Answers whether the
    // relaunch is postponed.
    virtual bool postponeRelaunch(std::function<void()> install) = 0;
    virtual void updateCheckAborted(std::string domain, long long code) = 0;
};

// The software updater that finds, downloads and installs new versions with its own windows. This build
// ships none; a future one installs by quitting through the application's one quit path. Main thread unless
// said otherwise.
class UpdaterBackend {
public:
    virtual ~UpdaterBackend() = default;

    // Starts the updater once, with its delegate; throws an exception describing why it could not start.
    virtual void start(UpdaterDelegate& delegate) = 0;
    virtual bool automaticallyChecksForUpdates() const = 0;
    virtual void setAutomaticallyChecksForUpdates(bool automaticallyChecks) = 0;
    // Calls `observer` with every new value of the automatic-check preference, whoever changed it, on any
    // thread, until the backend is destroyed.
    virtual void observeAutomaticallyChecks(std::function<void(bool)> observer) = 0;
    // False while a check or an installation is under way.
    virtual bool canCheckForUpdates() const = 0;
    // Starts a check the user asked for; the updater shows its own window.
    virtual void checkForUpdates() = 0;
};

} // namespace quillmere
