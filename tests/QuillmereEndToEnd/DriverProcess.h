#pragma once

#include "EndToEndTestSupport.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <vector>

extern char** environ;

// The benchmark driver as a process of its own: the download engine as a program, on a data folder that
// outlives each run.
namespace quillmere::testing {

// One run of the driver with its output in a log file. A run still going when the object goes is killed.
class DriverProcess {
public:
    DriverProcess(const std::vector<std::string>& arguments, std::filesystem::path log)
        : log_(std::move(log)) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        std::vector<char*> argv;
        for (const std::string& argument : arguments) {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        argv.push_back(nullptr);
        const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            throwSystemError(spawned, "posix_spawn");
        }
    }
    ~DriverProcess() {
        if (!status_) {
            ::kill(pid_, SIGKILL);
            reap(0);
        }
    }
    DriverProcess(const DriverProcess&) = delete;
    DriverProcess& operator=(const DriverProcess&) = delete;

    bool ended() { return status_ || reap(WNOHANG); }

    // Kills a run that is still going; false when it had already ended by itself.
    bool kill() {
        if (ended()) {
            return false;
        }
        ::kill(pid_, SIGKILL);
        reap(0);
        return WIFSIGNALED(*status_) && WTERMSIG(*status_) == SIGKILL;
    }

    // The exit code once the run ends by itself within `limit`; nullopt when it does not (it is killed) or
    // when it ended by a signal.
    std::optional<int> exitCode(std::chrono::milliseconds limit) {
        if (!waitUntil([&] { return ended(); }, limit, std::chrono::milliseconds(5))) {
            return std::nullopt;
        }
        return WIFEXITED(*status_) ? std::optional<int>(WEXITSTATUS(*status_)) : std::nullopt;
    }

    std::string output() const {
        std::error_code missing;
        return std::filesystem::exists(log_, missing) ? readFile(log_) : std::string();
    }

private:
    bool reap(int options) {
        int status = 0;
        const pid_t reaped = ::waitpid(pid_, &status, options);
        if (reaped == pid_) {
            status_ = status;
            return true;
        }
        return false;
    }

    std::filesystem::path log_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// The driver's arguments for one download (`jobOption` "--file" or "--folder") from the loopback sshd into
// `destination`, with its data folder and password file in `directory`; each run gives up after `limit`.
inline std::vector<std::string> loopbackDriverArguments(const std::filesystem::path& directory,
                                                        const std::filesystem::path& destination,
                                                        std::string_view jobOption,
                                                        const std::string& remotePath,
                                                        std::chrono::seconds limit) {
    const TestServers& servers = TestServers::get();
    writeFileAtomically(directory / "password", servers.password());
    return {
        QUILLMERE_BENCH_DRIVER,
        "--data",
        (directory / "data").string(),
        "--destination",
        destination.string(),
        "--protocol",
        "sftp",
        "--host",
        servers.host(),
        "--port",
        std::to_string(servers.port(TestServer::sshd)),
        "--user",
        servers.user(),
        "--host-key",
        servers.hostKey(SSHHostKeyType::ed25519).line,
        "--password-file",
        (directory / "password").string(),
        "--timeout",
        std::to_string(limit.count()),
        std::string(jobOption),
        remotePath,
    };
}

} // namespace quillmere::testing
