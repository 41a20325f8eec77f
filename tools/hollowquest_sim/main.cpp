// Remote-receiver server simulator: `hollowquest_sim [port]` (default 50000). Streams a 1 kHz
// tone and a synthetic spectrum to one client at a time until interrupted.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "hollowquest_server_sim.h"

namespace {
// The handler only sets this flag, since little else is allowed inside a signal handler; main()
// polls it.
volatile std::sig_atomic_t stopRequested = 0;
void onSignal(int) { stopRequested = 1; }
}  // namespace

int main(int argc, char** argv) {
    constexpr const char* usage = "usage: hollowquest_sim [port 0-65535]\n";
    long port = 50000;
    if (argc > 1) {
        if (const std::string arg = argv[1]; arg == "--help" || arg == "-h") {
            std::fputs(usage, stdout);
            return 0;
        }
        char* end = nullptr;
        port = std::strtol(argv[1], &end, 10);
        // Refuses extra arguments, text without digits, trailing characters and values that would
        // not survive the cast to 16 bits.
        if (argc > 2 || end == argv[1] || *end != '\0' || port < 0 || port > 65535) {
            std::fputs(usage, stderr);
            return 2;
        }
    }
    // Installed before the server starts, so a signal during startup is remembered and ends the
    // wait loop on its first test.
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    bm::HollowquestServerSim sim({});
    std::string error;
    if (!sim.start(static_cast<std::uint16_t>(port), error)) {
        std::fprintf(stderr, "hollowquest_sim: cannot listen on port %ld: %s\n", port, error.c_str());
        return 1;
    }
    // sim.port() gives the real port when 0 was asked for; the flush makes the line reach a pipe
    // at once.
    std::printf("hollowquest_sim: listening on 127.0.0.1:%u\n", sim.port());
    std::fflush(stdout);
    while (!stopRequested) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    sim.stop();
    return 0;
}
