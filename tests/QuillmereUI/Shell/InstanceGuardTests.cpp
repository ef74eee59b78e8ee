/*
 * Checks how a start either becomes the primary process or hands its message to the one already
 * running. claim() works on a lock file and a socket file: it returns a primary guard, whose
 * listen() gives the server, or a guard that is not primary once the message is handed over, or it
 * throws InstanceGuardError. A message is one line ending in a newline, which the server turns
 * into activateRequested or urlReceived, or drops. Handing over needs the server's event loop to
 * turn meanwhile, so those claims go through onThread.
 */
#include "QuillmereUI/Shell/InstanceGuard.h"
#include "QuillmereUI/Shell/InstanceServer.h"
#include "support/LogRecorder.h"
#include "support/TemporaryDirectory.h"
#include "support/ui/RunTask.h"

#include <QLocalSocket>
#include <QSignalSpy>
#include <csignal>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quillmere {
namespace {

using namespace std::chrono_literals;
using testing::waitUntil;

// Gives each test its own lock and socket, apart from those of an installed application. folder
// comes first because locations is built from it.
struct GuardFolder {
    testing::TemporaryDirectory folder{"quillmere-guard-"};
    InstanceLocations locations{folder / "quillmere.socket", folder / "Quillmere.lock"};
};

// claim() blocks until the running process answers, and the running process answers from the event loop:
// the later start runs on a thread of its own while this one runs the loop.
template <typename Call>
auto onThread(Call call) {
    // The async policy forces a real thread. A deferred call would run only inside get(), and the
    // poll below would never see it ready.
    auto result = std::async(std::launch::async, std::move(call));
    // A zero wait only polls, so this thread keeps turning the loop that answers the claim.
    EXPECT_TRUE(waitUntil([&] { return result.wait_for(0s) == std::future_status::ready; }));
    // An exception thrown by the call comes out here, on the test's own thread.
    return result.get();
}

TEST(InstanceGuard, TheFirstStartRunsAndLaterStartsHandOverTheirMessagesInOrder) {
    GuardFolder folder;
    // Needs no second thread: the folder is empty, so there is nobody whose answer it would wait
    // for.
    const InstanceGuard primary = InstanceGuard::claim(folder.locations, InstanceMessage::activate());
    ASSERT_TRUE(primary.isPrimary());
    const auto server = primary.listen();
    std::vector<std::string> arrived;
    QObject::connect(server.get(), &InstanceServer::activateRequested,
                     [&] { arrived.push_back("activate"); });
    QObject::connect(server.get(), &InstanceServer::urlReceived,
                     [&](const QString& url) { arrived.push_back(url.toStdString()); });

    const std::string url = "com.orvik.quillmere.auth://callback?code=abc&state=1";
    // onThread returns only when this claim is done, so the second start cannot overtake the first
    // and the order of arrival is fixed.
    EXPECT_FALSE(onThread([&] {
                     return InstanceGuard::claim(folder.locations, InstanceMessage::activate());
                 }).isPrimary());
    EXPECT_FALSE(onThread([&] {
                     return InstanceGuard::claim(folder.locations, InstanceMessage::opening(url));
                 }).isPrimary());
    ASSERT_TRUE(waitUntil([&] { return arrived.size() == 2; }));
    EXPECT_EQ(arrived, (std::vector<std::string>{"activate", url}));

    // While the primary lives, a start that cannot reach it never runs beside it.
    server->close();
    // primary still holds the lock, so the later start can neither run nor be answered. The limit
    // is cut to 300 ms to keep the wait short.
    InstanceGuardLimits quick;
    quick.busy = 300ms;
    EXPECT_THROW(
        try {
            InstanceGuard::claim(folder.locations, InstanceMessage::activate(), quick);
        } catch (const InstanceGuardError& error) {
            // The case is checked here and the error thrown on, so that EXPECT_THROW still sees
            // its type.
            EXPECT_EQ(error.errorCase(), InstanceGuardError::Case::busy);
            throw;
        },
        InstanceGuardError);
}

TEST(InstanceGuard, ASocketLeftByAProcessThatDiedIsReplaced) {
    GuardFolder folder;
    {
        // A socket file with nobody listening, as a crashed process leaves it.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, folder.locations.socketFile.c_str());
        // bind creates the file and close does not remove it, so the path stays taken. Binding to
        // it again would fail until the old file is removed.
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        ::close(fd);
        ASSERT_TRUE(std::filesystem::exists(folder.locations.socketFile));
    }
    const InstanceGuard primary = InstanceGuard::claim(folder.locations, InstanceMessage::activate());
    ASSERT_TRUE(primary.isPrimary());
    const auto server = primary.listen();
    QSignalSpy activated(server.get(), &InstanceServer::activateRequested);
    // Shows that the server listens on the new socket at the same path, where a later start looks
    // for it.
    EXPECT_FALSE(onThread([&] {
                     return InstanceGuard::claim(folder.locations, InstanceMessage::activate());
                 }).isPrimary());
    EXPECT_TRUE(waitUntil([&] { return activated.count() == 1; }));
}

TEST(InstanceGuard, ALockHeldWithoutAServerMakesTheStartGiveUpAtTheLimitWithoutRunning) {
    GuardFolder folder;
    // Carries one byte from the child to the parent, so that the claim begins only after the lock
    // is really held.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child never leaves this block: pause() keeps it alive with the lock until it is killed
    // below, and _exit would end it without running the test program's exit handlers.
    if (child == 0) {
        // A process that holds the lock and never listens: starting, or stuck while quitting.
        const int fd = ::open(folder.locations.lockFile.c_str(), O_RDWR | O_CREAT, 0600);
        // The lock belongs to the open file, which is left open on purpose: it lasts as long as
        // the child does.
        const bool locked = fd >= 0 && ::flock(fd, LOCK_EX) == 0;
        const char byte = locked ? 1 : 0;
        [[maybe_unused]] const ssize_t written = ::write(ready[1], &byte, 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    // The parent has closed its own write end, so a child that dies without writing makes read
    // return 0 instead of blocking for ever.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(byte, 1);

    InstanceGuardLimits limits;
    limits.busy = 500ms;
    const auto started = std::chrono::steady_clock::now();
    // Stays empty if claim() returns without throwing, which then fails the comparison below.
    std::optional<InstanceGuardError::Case> failure;
    try {
        InstanceGuard::claim(folder.locations, InstanceMessage::activate(), limits);
    } catch (const InstanceGuardError& error) {
        failure = error.errorCase();
        EXPECT_FALSE(std::string(error.what()).empty());
    }
    // The start has to keep trying for the whole 500 ms, since a holder that is still starting may
    // yet begin to listen.
    EXPECT_GE(std::chrono::steady_clock::now() - started, limits.busy);
    EXPECT_EQ(failure, InstanceGuardError::Case::busy);

    // Once the holder has gone, the next start runs.
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // waitpid has returned, so the kernel has closed the child's file and released the lock with
    // it.
    EXPECT_TRUE(InstanceGuard::claim(folder.locations, InstanceMessage::activate(), limits).isPrimary());
}

TEST(InstanceGuard, AnAddressTooLongForTheSocketIsRefusedBeforeAnythingIsSent) {
    GuardFolder folder;
    const std::string url =
        "com.orvik.quillmere.auth://callback?" + std::string(InstanceMessage::sizeLimit, 'a');
    try {
        // The folder is empty and this start could have become primary, so the refusal comes from
        // the length of the message alone.
        InstanceGuard::claim(folder.locations, InstanceMessage::opening(url));
        FAIL() << "claimed with an oversized message";
    } catch (const InstanceGuardError& error) {
        EXPECT_EQ(error.errorCase(), InstanceGuardError::Case::messageTooLong);
    }
}

TEST(InstanceServer, DropsWhatIsNotOneWellFormedLineWithoutAnsweringOrReporting) {
    GuardFolder folder;
    const auto log = testing::LogRecorder::make();
    // Opened straight on the socket, with no claim behind it. The hand-over at the end shows that
    // an answering server is enough to make a later start step back.
    const auto server = InstanceServer::listen(folder.locations.socketFile, nullptr, log->logger("app"));
    QSignalSpy activated(server.get(), &InstanceServer::activateRequested);
    QSignalSpy urls(server.get(), &InstanceServer::urlReceived);

    // The first case sends no newline, so the server must give up on length alone. The second is
    // valid JSON, but its line is 8 + sizeLimit + 2 bytes before the newline, 10 over the limit.
    // The others fit and fail on their content.
    const struct {
        const char* name;
        QByteArray bytes;
    } cases[] = {
        {"longer than the limit", QByteArray(static_cast<qsizetype>(InstanceMessage::sizeLimit) + 10, 'x')},
        {"over the limit before its newline",
         "{\"url\":\"" + QByteArray(static_cast<qsizetype>(InstanceMessage::sizeLimit), 'a') + "\"}\n"},
        {"not JSON", "activate\n"},
        {"another key", "{\"open\":true}\n"},
        {"activate false", "{\"activate\":false}\n"},
        {"url not a string", "{\"url\":42}\n"},
        {"empty url", "{\"url\":\"\"}\n"},
        {"two requests in one", "{\"activate\":true,\"url\":\"x://y\"}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QLocalSocket client;
        client.connectToServer(QString::fromStdString(folder.locations.socketFile.string()));
        ASSERT_TRUE(waitUntil([&] { return client.state() == QLocalSocket::ConnectedState; }));
        client.write(c.bytes);
        QByteArray answer;
        ASSERT_TRUE(waitUntil([&] {
            // Read before the state is checked, so bytes that arrive together with the disconnect
            // are still collected. The server closing the connection is the sign that it has
            // dropped the message.
            answer += client.readAll();
            return client.state() == QLocalSocket::UnconnectedState;
        }));
        EXPECT_TRUE(answer.isEmpty()) << answer.toStdString();
    }
    EXPECT_EQ(activated.count(), 0);
    EXPECT_EQ(urls.count(), 0);
    EXPECT_EQ(log->messages(LogLevel::notice, "Instance message dropped").size(), std::size(cases));
    // The server still takes a good line afterwards.
    EXPECT_FALSE(onThread([&] {
                     return InstanceGuard::claim(folder.locations, InstanceMessage::activate());
                 }).isPrimary());
    EXPECT_TRUE(waitUntil([&] { return activated.count() == 1; }));
}

TEST(InstanceMessage, AStartHandsOverTheFirstAddressItWasOpenedWith) {
    // Options and plain paths are passed over. "C:thing" does not count as an address, while a
    // longer scheme with a single slash does. In the last case two addresses follow "-x" and the
    // first of them wins.
    const struct {
        std::vector<std::string> arguments;
        InstanceMessage expected;
    } cases[] = {
        {{}, InstanceMessage::activate()},
        {{"--verbose"}, InstanceMessage::activate()},
        {{"relative/path"}, InstanceMessage::activate()},
        {{"C:thing"}, InstanceMessage::activate()},
        {{"com.orvik.quillmere.auth://callback?code=1"},
         InstanceMessage::opening("com.orvik.quillmere.auth://callback?code=1")},
        {{"-x", "com.orvik.quillmere.auth:/a", "b://c"},
         InstanceMessage::opening("com.orvik.quillmere.auth:/a")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(InstanceMessage::fromArguments(c.arguments), c.expected);
        // What one end writes the other reads back.
        const std::string line = c.expected.encoded();
        // Has to stop the test on failure: for an empty line, size() - 1 below would wrap round.
        ASSERT_TRUE(line.ends_with("\n"));
        // decode() takes the line without its newline.
        EXPECT_EQ(InstanceMessage::decode(std::string_view(line).substr(0, line.size() - 1)), c.expected);
    }
}

} // namespace
} // namespace quillmere
