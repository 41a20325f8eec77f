// fake_iiod [port]: serves a PlutoSDR-like IIOD on 127.0.0.1 until interrupted.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "fake_iiod/fake_iiod.h"

int main(int argc, char** argv) {
    int port = argc > 1 ? std::atoi(argv[1]) : 30431;
    if (port < 0 || port > 65535) {
        std::fprintf(stderr, "fake_iiod: bad port\n");
        return 2;
    }
    bm::tools::FakeIIOD server;
    if (!server.start(static_cast<std::uint16_t>(port))) {
        std::fprintf(stderr, "fake_iiod: cannot listen on 127.0.0.1:%d\n", port);
        return 1;
    }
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
