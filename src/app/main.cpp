// Brindlemoor: the program's entry point.

#include "app/application.h"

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
    std::signal(SIGINT, onTerminateSignal);
    std::signal(SIGTERM, onTerminateSignal);
    bm::Application app;
    if (!app.start()) return 1;
    return app.run(gTerminate);
}
