// A stand-in for the service's two diagnostic endpoints, for the upload benchmark: it registers every report
// under one ticket and counts the archive's bytes without keeping them. It listens on 127.0.0.1 on a port of
// its own, prints that port as its first line, and runs until its standard input closes.
#include <cstdio>
#include <httplib.h>
#include <iostream>
#include <string>
#include <thread>

int main() {
    httplib::Server server;
    server.set_keep_alive_max_count(1);
    server.Post("/v1/diagnostics", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(R"({"id":"bench","reference":"BENCH-1","uploadToken":"bench-upload"})",
                             "application/json");
    });
    server.Put("/v1/diagnostics/bench/archive", [](const httplib::Request&, httplib::Response& response,
                                                   const httplib::ContentReader& reader) {
        std::uint64_t received = 0;
        reader([&](const char*, size_t length) {
            received += length;
            return true;
        });
        response.set_content(R"({"id":"bench","reference":"BENCH-1","receivedAt":")" +
                                 std::to_string(received) + R"("})",
                             "application/json");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        std::cerr << "cannot listen on 127.0.0.1\n";
        return 1;
    }
    std::cout << port << std::endl;
    std::thread listener([&] { server.listen_after_bind(); });
    while (!server.is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    server.stop();
    listener.join();
    return 0;
}
