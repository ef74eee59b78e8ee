// Relays TCP connections on 127.0.0.1 to a loopback server, holding every byte back by a fixed delay in
// each direction: a long network link stood in for on one machine, for timing clients that must keep
// enough requests in flight.

#include "DelayRelay.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <pthread.h>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using quillmere::bench::DelayRelay;

constexpr const char* usage =
    "usage: quillmere-bench-relay --listen PORT --to HOST:PORT [--delay-ms MS] [--buffer-mib MIB]\n"
    "Listens on 127.0.0.1:PORT (0: any free port; the chosen one is printed as \"listening on "
    "127.0.0.1:PORT\")\n"
    "and relays every connection to HOST:PORT (a loopback address), each byte leaving MS milliseconds\n"
    "(default 25) after it arrived, in both directions. Each direction buffers up to MIB MiB (default 64).\n"
    "Runs until SIGINT or SIGTERM.\n";

// std::stol stops at the first character it can't use, so comparing `used` with the length rejects
// trailing text: "22x" gives used 2 against size 3.
long parseNumber(const std::string& text, const std::string& option, long low, long high) {
    std::size_t used = 0;
    long value = 0;
    try {
        value = std::stol(text, &used);
    } catch (const std::exception&) {
        // Text that isn't a number and a value too large for long both end here; zero can't match
        // the length of non-empty text, so the check below rejects them. Empty text would match,
        // hence its own test.
        used = 0;
    }
    if (text.empty() || used != text.size() || value < low || value > high) {
        throw std::invalid_argument(option + " needs a whole number from " + std::to_string(low) + " to " +
                                    std::to_string(high));
    }
    return value;
}

// Options come in pairs of name and value, in any order; a repeated one overwrites the earlier
// value. Errors are thrown for main to print with the usage text.
DelayRelay::Options parseOptions(int argc, char** argv) {
    DelayRelay::Options options;
    bool haveListen = false;
    bool haveTarget = false;
    for (int index = 1; index < argc; ++index) {
        const std::string option = argv[index];
        if (option == "--help" || option == "-h") {
            std::fputs(usage, stdout);
            std::exit(0);
        }
        if (index + 1 >= argc) {
            throw std::invalid_argument(option + " needs a value");
        }
        const std::string value = argv[++index];
        if (option == "--listen") {
            // The range check makes the narrowing cast lossless.
            options.listenPort = static_cast<std::uint16_t>(parseNumber(value, option, 0, 65535));
            haveListen = true;
        } else if (option == "--to") {
            options.target = quillmere::bench::loopbackEndpoint(value);
            haveTarget = true;
        } else if (option == "--delay-ms") {
            options.delay = std::chrono::milliseconds(parseNumber(value, option, 0, 60'000));
        } else if (option == "--buffer-mib") {
            // The cast comes first so the product is computed in std::size_t: the upper limit,
            // 4096, gives 4294967296 bytes, more than 32 bits hold.
            options.bufferLimit = static_cast<std::size_t>(parseNumber(value, option, 1, 4096)) * 1024 * 1024;
        } else {
            throw std::invalid_argument("unknown option " + option);
        }
    }
    if (!haveListen || !haveTarget) {
        throw std::invalid_argument("--listen and --to are needed");
    }
    return options;
}

} // namespace

int main(int argc, char** argv) {
    DelayRelay::Options options;
    try {
        options = parseOptions(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n%s", error.what(), usage);
        return 2;
    }

    // The signals are taken by sigwait below, not by whichever thread they would interrupt.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Must precede the worker's start: a new thread inherits the mask, and one with these signals
    // unblocked could be ended by them before sigwait sees them.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    try {
        DelayRelay relay(options);
        std::printf("listening on 127.0.0.1:%u\n", static_cast<unsigned>(relay.port()));
        // Stdout to a pipe is block-buffered, so a program waiting to read the port would
        // otherwise see nothing while the relay runs. The constructor is already listening by now.
        std::fflush(stdout);
        int status = 0;
        // Declared after `relay` and `status`, which it uses by reference, so it is stopped and
        // joined before they are destroyed. An exception leaving the thread would call
        // std::terminate, hence the catch inside.
        std::jthread worker([&relay, &status](std::stop_token stop) {
            try {
                relay.run(stop);
            } catch (const std::exception& error) {
                std::fprintf(stderr, "relay: %s\n", error.what());
                status = 1;
                // Blocked in every thread, the signal stays pending, so it isn't lost if sigwait
                // hasn't been reached yet.
                kill(getpid(), SIGTERM); // ends the wait below
            }
        });
        int received = 0;
        sigwait(&signals, &received);
        worker.request_stop();
        // Joining makes the worker's write to `status` visible before it is read.
        worker.join();
        return status;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "relay: %s\n", error.what());
        return 1;
    }
}
