#include "DelayRelay.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <vector>

namespace quillmere::bench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto delay = 40ms;

FileDescriptor tcpSocket() {
    FileDescriptor socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) {
        throw std::runtime_error("socket failed");
    }
    // A relay that loses data must fail the test, not hang it.
    const timeval timeout{10, 0};
    setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    return socket;
}

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

FileDescriptor connectTo(std::uint16_t port) {
    FileDescriptor socket = tcpSocket();
    const sockaddr_in address = loopback(port);
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
        throw std::runtime_error("connect failed");
    }
    return socket;
}

void sendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t put = ::send(fd, data, size, MSG_NOSIGNAL);
        ASSERT_GT(put, 0) << "send failed";
        data += put;
        size -= static_cast<std::size_t>(put);
    }
}

void sendAll(int fd, const std::string& text) {
    sendAll(fd, text.data(), text.size());
}

// Everything until the end of the stream; nullopt when the wait timed out or the socket failed.
std::optional<std::string> receiveToEnd(int fd, std::size_t expected = 0) {
    std::string result(std::max<std::size_t>(expected, 1) + 65536, '\0');
    std::size_t size = 0;
    while (true) {
        if (result.size() - size < 65536) {
            result.resize(result.size() * 2);
        }
        const ssize_t got = ::recv(fd, result.data() + size, result.size() - size, 0);
        if (got < 0) {
            return std::nullopt;
        }
        if (got == 0) {
            result.resize(size);
            return result;
        }
        size += static_cast<std::size_t>(got);
    }
}

// A server to relay to, the relay in front of it, and one connection through both.
class RelayedConnection {
public:
    explicit RelayedConnection(std::size_t bufferLimit = 64 * 1024 * 1024,
                               std::chrono::nanoseconds relayDelay = delay)
        : listener_(tcpSocket()) {
        const sockaddr_in address = loopback(0);
        socklen_t length = sizeof address;
        sockaddr_in bound{};
        if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0 ||
            ::listen(listener_.get(), 4) < 0 ||
            getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&bound), &length) < 0) {
            throw std::runtime_error("cannot listen");
        }
        relay_.emplace(DelayRelay::Options{0, bound, relayDelay, bufferLimit});
        running_ = std::jthread([this](std::stop_token stop) { relay_->run(stop); });
        client = connectTo(relay_->port());
        server = FileDescriptor(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!server) {
            throw std::runtime_error("the relay did not connect");
        }
    }

    FileDescriptor client;
    FileDescriptor server;

private:
    FileDescriptor listener_;
    std::optional<DelayRelay> relay_;
    std::jthread running_; // stops and joins the relay first
};

enum class Side { client, server };

struct Ends {
    int sender;
    int receiver;
};

Ends ends(RelayedConnection& connection, Side sender) {
    return sender == Side::client ? Ends{connection.client.get(), connection.server.get()}
                                  : Ends{connection.server.get(), connection.client.get()};
}

class EachDirection : public ::testing::TestWithParam<Side> {};

INSTANTIATE_TEST_SUITE_P(Relay, EachDirection, ::testing::Values(Side::client, Side::server),
                         [](const auto& info) {
                             return info.param == Side::client ? "upstream" : "downstream";
                         });

// Bytes written apart over longer than the delay: each one must be held back by the whole delay, not only the
// first of a connection or of a batch, and must not wait for later ones.
TEST_P(EachDirection, EveryByteLeavesTheDelayAfterItArrived) {
    RelayedConnection connection;
    const auto [sender, receiver] = ends(connection, GetParam());
    constexpr int count = 8;
    std::vector<Clock::time_point> sent(count);
    std::jthread writer([&, sender = sender] {
        for (int index = 0; index < count; ++index) {
            sent[index] = Clock::now();
            const char byte = static_cast<char>('a' + index);
            sendAll(sender, &byte, 1);
            std::this_thread::sleep_for(15ms);
        }
    });
    std::string received;
    std::vector<Clock::time_point> arrived;
    while (received.size() < count) {
        char buffer[count];
        const ssize_t got = ::recv(receiver, buffer, sizeof buffer, 0);
        ASSERT_GT(got, 0);
        received.append(buffer, static_cast<std::size_t>(got));
        arrived.resize(received.size(), Clock::now());
    }
    writer.join();
    EXPECT_EQ(received, "abcdefgh");
    for (int index = 0; index < count; ++index) {
        const auto late = arrived[index] - sent[index];
        EXPECT_GE(late, delay) << "byte " << index;
        EXPECT_LT(late, delay + 2s) << "byte " << index;
    }
}

// One side sends and half-closes; the other must read everything, then the end of the stream no sooner than
// the delay, answer, close, and the first must read the answer and an end of its own.
TEST_P(EachDirection, EndOfStreamFollowsTheDataAndBothSidesClose) {
    RelayedConnection connection;
    const auto [closer, other] = ends(connection, GetParam());
    sendAll(closer, "bye");
    const auto closed = Clock::now();
    ASSERT_EQ(::shutdown(closer, SHUT_WR), 0);
    EXPECT_EQ(receiveToEnd(other), "bye");
    EXPECT_GE(Clock::now() - closed, delay);

    sendAll(other, "ok");
    if (GetParam() == Side::client) {
        connection.server.reset();
    } else {
        connection.client.reset();
    }
    EXPECT_EQ(receiveToEnd(closer), "ok");
}

struct BulkCase {
    const char* name;
    std::size_t bufferLimit;
    std::size_t bytes;
};

class Bulk : public ::testing::TestWithParam<BulkCase> {};

INSTANTIATE_TEST_SUITE_P(
    Relay, Bulk,
    ::testing::Values(BulkCase{"largeBuffer", 64 * 1024 * 1024, 64 * 1024 * 1024},
                      // Reading must stop when the buffer is full and resume as it drains.
                      BulkCase{"smallBuffer", 256 * 1024, 8 * 1024 * 1024}),
    [](const auto& info) { return std::string(info.param.name); });

// Both directions at once, every byte in order.
TEST_P(Bulk, BothDirectionsArriveIntact) {
    const BulkCase& bulk = GetParam();
    RelayedConnection connection(bulk.bufferLimit);
    std::mt19937_64 random(42);
    std::string upstream(bulk.bytes, '\0');
    std::string downstream(bulk.bytes, '\0');
    for (std::string* data : {&upstream, &downstream}) {
        for (std::size_t offset = 0; offset + sizeof(std::uint64_t) <= data->size();
             offset += sizeof(std::uint64_t)) {
            const std::uint64_t word = random();
            std::memcpy(data->data() + offset, &word, sizeof word);
        }
    }

    std::optional<std::string> atServer;
    std::optional<std::string> atClient;
    {
        std::jthread clientWriter([&] {
            sendAll(connection.client.get(), upstream);
            ::shutdown(connection.client.get(), SHUT_WR);
        });
        std::jthread serverWriter([&] {
            sendAll(connection.server.get(), downstream);
            ::shutdown(connection.server.get(), SHUT_WR);
        });
        std::jthread serverReader([&] { atServer = receiveToEnd(connection.server.get(), bulk.bytes); });
        atClient = receiveToEnd(connection.client.get(), bulk.bytes);
    }

    ASSERT_TRUE(atServer && atClient);
    EXPECT_TRUE(*atServer == upstream) << "upstream: " << atServer->size() << " of " << upstream.size();
    EXPECT_TRUE(*atClient == downstream) << "downstream: " << atClient->size() << " of " << downstream.size();
}

// The delay must cost latency only: what a fast sender puts in flight during one delay is taken in at once
// and held, not trickled through a small buffer (which would cap throughput at buffer size per delay).
// The delay is long beside the time any machine takes to hand over the bytes; the check is not a time:
// when the sender is done, none of its bytes may have reached the server yet.
TEST(Relay, TakesInADelaysWorthOfDataWithoutWaiting) {
    constexpr auto longDelay = 10s;
    constexpr std::size_t bytes = 32 * 1024 * 1024;
    RelayedConnection connection(64 * 1024 * 1024, longDelay);
    const std::string data(bytes, 'x');

    const auto started = Clock::now();
    sendAll(connection.client.get(), data);
    ::shutdown(connection.client.get(), SHUT_WR);
    char first = 0;
    EXPECT_EQ(::recv(connection.server.get(), &first, 1, MSG_DONTWAIT), -1)
        << "the sender was held up until its bytes were delivered";

    ASSERT_EQ(::recv(connection.server.get(), &first, 1, 0), 1);
    EXPECT_GE(Clock::now() - started, longDelay);
    const auto rest = receiveToEnd(connection.server.get(), bytes);
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->size() + 1, bytes);
}

TEST(RelayTarget, OnlyLoopbackAddressesAreAccepted) {
    for (const char* text : {"127.0.0.1:22", "localhost:2222", "127.1.2.3:65535"}) {
        EXPECT_NO_THROW(loopbackEndpoint(text)) << text;
    }
    for (const char* text : {"10.0.0.1:22", "192.168.1.1:22", "0.0.0.0:22", "example.org:22", "::1:22",
                             "127.0.0.1", "127.0.0.1:0", "127.0.0.1:65536", "127.0.0.1:22x"}) {
        EXPECT_THROW(loopbackEndpoint(text), std::invalid_argument) << text;
    }
}

} // namespace
} // namespace quillmere::bench
