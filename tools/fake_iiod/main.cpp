// fake_iiod [port]: serves a PlutoSDR-like IIOD on 127.0.0.1 until interrupted.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "fake_iiod/fake_iiod.h"

// Parses the optional port, starts the server, and waits here until a termination signal arrives.
// Exit status 2 means a bad argument, 1 a port that could not be opened.
int main(int argc, char** argv) {
    constexpr const char* usage = "usage: fake_iiod [port 0-65535]   (default 30431; 0: one the system picks)\n";
    long port = 30431;
    if (argc > 1) {
        const std::string arg = argv[1];
        if (arg == "--help" || arg == "-h") {
            std::fputs(usage, stdout);
            return 0;
        }
        // Strict: "abc" is not port 0, which would listen somewhere unasked.
        char* end = nullptr;
        port = std::strtol(argv[1], &end, 10);
        // The end pointer catches text with no digits as well as trailing text: "80x" stops at the
        // x. A number too large for a long comes back as LONG_MAX and fails the range test.
        if (argc > 2 || end == argv[1] || *end != '\0' || port < 0 || port > 65535) {
            std::fprintf(stderr, "fake_iiod: bad port\n%s", usage);
            return 2;
        }
    }
    bm::tools::FakeIIOD server;
    if (!server.start(static_cast<std::uint16_t>(port))) {
        std::fprintf(stderr, "fake_iiod: cannot listen on 127.0.0.1:%ld\n", port);
        return 1;
    }
    // Prints the port in use, which differs from the argument when that was 0.
    std::printf("fake_iiod: listening on 127.0.0.1:%u\n", server.port());
    std::fflush(stdout);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    int sig = 0;
    sigwait(&set, &sig);
    server.stop();
    return 0;
}
