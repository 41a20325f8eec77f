// bm-receiver-sim: a network receiver on the control side, for trying Brindlemoor without one.
//   bm-receiver-sim [--model tesmer|pavlix|wenhart|trummock] [--bind 127.0.0.1] [--port 50000]
//                   [--name TEXT] [--serial TEXT] [--offset HZ] [--level DBFS] [--noise DBFS]
//                   [--modulation cw|am|nfm|wfm] [--channel-step HZ] [--no-stream]
// Port 0 takes any free port; the "listening on" line names it. When a client starts streaming,
// UDP samples of the known signal go to the client's address on the same port number.
#include "receiver_sim.h"

#include "platform/log.h"
#include "platform/number_format.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void usage() {
    std::fprintf(stderr,
                 "usage: bm-receiver-sim [--model tesmer|pavlix|wenhart|trummock] [--bind ADDR]\n"
                 "                       [--port N] [--name TEXT] [--serial TEXT]\n"
                 "                       [--offset HZ] [--level DBFS] [--noise DBFS]\n"
                 "                       [--modulation cw|am|nfm|wfm] [--channel-step HZ]\n"
                 "                       [--no-stream]\n");
}

bool parsePort(const std::string& s, std::uint16_t& out) {
    if (s.empty() || s.size() > 5) return false;
    unsigned long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned long>(c - '0');
    }
    if (v > 65535) return false;
    out = static_cast<std::uint16_t>(v);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    bm::makeStdoutLineBuffered();
    bm::sim::ReceiverSimConfig config;
    config.port = 50000;
    config.streamData = true;
    auto number = [](const std::string& name, const std::string& text, double min, double max, double& out) {
        const std::optional<double> v = bm::parseDouble(text, min, max);
        if (!v) {
            std::fprintf(stderr, "bm-receiver-sim: invalid %s '%s' (%g to %g)\n", name.c_str(), text.c_str(), min, max);
            return false;
        }
        out = *v;
        return true;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            usage();
            return 0;
        }
        if (arg == "--no-stream") {
            config.streamData = false;
            continue;
        }
        if (i + 1 >= argc) {
            usage();
            return 2;
        }
        const std::string value = argv[++i];
        if (arg == "--model") {
            if (!bm::sim::parseSimModel(value, config.model)) {
                std::fprintf(stderr, "bm-receiver-sim: unknown model '%s'\n", value.c_str());
                return 2;
            }
        } else if (arg == "--bind") {
            config.bindAddress = value;
        } else if (arg == "--port") {
            if (!parsePort(value, config.port)) {
                std::fprintf(stderr, "bm-receiver-sim: invalid port '%s' (0-65535)\n", value.c_str());
                return 2;
            }
        } else if (arg == "--name") {
            config.deviceName = value;
        } else if (arg == "--serial") {
            config.serialNumber = value;
        } else if (arg == "--offset") {
            if (!number("offset", value, -125e6, 125e6, config.signal.offsetHz)) return 2;
        } else if (arg == "--level") {
            if (!number("level", value, -140, 0, config.signal.levelDbfs)) return 2;
        } else if (arg == "--noise") {
            if (!number("noise", value, -140, 0, config.signal.noiseDbfs)) return 2;
        } else if (arg == "--channel-step") {
            if (!number("channel step", value, -125e6, 125e6, config.channelStepHz)) return 2;
        } else if (arg == "--modulation") {
            if (!bm::sim::parseSignalModulation(value, config.signal.modulation)) {
                std::fprintf(stderr, "bm-receiver-sim: unknown modulation '%s'\n", value.c_str());
                return 2;
            }
        } else {
            usage();
            return 2;
        }
    }

    // Wait for SIGINT/SIGTERM synchronously: block them before any thread starts.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    bm::sim::ReceiverSim sim(config);
    if (!sim.start()) return 1;
    int sig = 0;
    sigwait(&set, &sig);
    bm::logLine("ReceiverSim: stopping");
    sim.stop();
    return 0;
}
