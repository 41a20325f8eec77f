// Brindlemoor: the program's entry point.

#include "app/application.h"

#include <malloc.h>

#include <atomic>
#include <clocale>
#include <csignal>

namespace {
std::atomic<bool> gTerminate{false};
// The first signal asks for an orderly exit (settings are saved); a second one means that exit is
// not happening (something is stuck) and ends the program at once.
void onTerminateSignal(int sig) {
    if (gTerminate.exchange(true)) {
        std::signal(sig, SIG_DFL);
        std::raise(sig);
    }
}
}  // namespace

int main(int, char**) {
    std::setlocale(LC_ALL, "C");
    // Keep freed heap memory for reuse instead of handing it back to the kernel at once: the GL
    // driver allocates and frees buffers of a few hundred KB every frame, and each round trip
    // costs page faults and TLB flushes on every core (on a software renderer that was two
    // thirds of the main thread's time). Sample rings are larger and still get their own mapping.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 128 << 20);
    std::signal(SIGINT, onTerminateSignal);
    std::signal(SIGTERM, onTerminateSignal);
    bm::Application app;
    if (!app.start()) return 1;
    return app.run(gTerminate);
}
