// bm-receiver-sim: a network receiver on the control side, for trying Brindlemoor without one.
//   bm-receiver-sim [--model tesmer|pavlix|wenhart|trummock] [--bind 127.0.0.1] [--port 50000]
//                   [--name TEXT] [--serial TEXT] [--offset HZ] [--level DBFS] [--noise DBFS]
//                   [--modulation cw|am|nfm|wfm] [--signal carrier|moving] [--channel-step HZ]
//                   [--vectors N] [--no-stream]
//                   [--fault nak|silent|wrong-device|drop-after=SECONDS|stall-after=SECONDS]
//   bm-receiver-sim --write-file PATH [--rate HZ] [--seconds S] [--file-format cf32|cs16] [signal options]
// Port 0 takes any free port; the "listening on" line names it. When a client starts streaming,
// UDP samples of the known signal go to the client's address on the same port number. With
// --write-file it writes the samples a stream at that rate carries to a file, for other programs
// to play, and ends.
#include "receiver_sim.h"

#include "platform/log.h"
#include "platform/number_format.h"

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace {

// The text goes to stderr for --help as well; the caller picks the exit status, 0 for help and 2
// for a bad command line.
void usage() {
    std::fprintf(stderr,
                 "usage: bm-receiver-sim [--model tesmer|pavlix|wenhart|trummock] [--bind ADDR]\n"
                 "                       [--port N] [--name TEXT] [--serial TEXT]\n"
                 "                       [--offset HZ] [--level DBFS] [--noise DBFS]\n"
                 "                       [--modulation cw|am|nfm|wfm] [--signal carrier|moving]\n"
                 "                       [--channel-step HZ] [--vectors N] [--no-stream]\n"
                 "                       [--fault nak|silent|wrong-device|drop-after=SECONDS|stall-after=SECONDS]\n"
                 "       bm-receiver-sim --write-file PATH [--rate HZ] [--seconds S] [--file-format cf32|cs16]\n"
                 "                       [--offset HZ] [--level DBFS] [--noise DBFS] [--modulation M] [--signal S]\n");
}

// Takes decimal digits only, so a sign or a space is refused. The limit of five characters keeps
// the sum at 99999 or less, so it cannot overflow before the range check: "70000" passes the loop
// and fails there, while "00080" gives 80. out is written only on success.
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

// A fault to play, for trying how a client copes: refusals, silence, another device, or a
// receiver that dies (drop) or stops sending (stall) some seconds into each stream.
struct Fault {
    // Without --fault the kind stays none, and the simulator just runs until it gets a signal.
    enum class Kind { none, nak, silent, wrongDevice, dropAfter, stallAfter } kind = Kind::none;
    double seconds = 0;
};

// The three plain faults are matched as whole words, the timed ones as NAME=SECONDS. out.kind can
// already be set when the seconds turn out to be invalid, so out must not be used after a false
// return.
bool parseFault(const std::string& text, Fault& out) {
    if (text == "nak") out.kind = Fault::Kind::nak;
    else if (text == "silent") out.kind = Fault::Kind::silent;
    else if (text == "wrong-device") out.kind = Fault::Kind::wrongDevice;
    else {
        const auto eq = text.find('=');
        if (eq == std::string::npos) return false;
        const std::string name = text.substr(0, eq);
        if (name == "drop-after") out.kind = Fault::Kind::dropAfter;
        else if (name == "stall-after") out.kind = Fault::Kind::stallAfter;
        else return false;
        // "drop-after=2.5" splits into the name "drop-after" and 2.5 seconds. The limit of 86400
        // is one day.
        const std::optional<double> v = bm::parseDouble(text.substr(eq + 1), 0, 86400);
        if (!v) return false;
        out.seconds = *v;
    }
    return true;
}

// Another model's name: every client's model check refuses it.
const char* otherModelName(bm::sim::SimModel m) {
    switch (m) {
        case bm::sim::SimModel::tesmer: return "Pavlix";
        case bm::sim::SimModel::pavlix: return "Wenhart";
        case bm::sim::SimModel::wenhart: return "Trummock";
        case bm::sim::SimModel::trummock: return "Wenhart";
    }
    // Reached only by a value that is none of the four enumerators.
    return "Pavlix";
}

}  // namespace

int main(int argc, char** argv) {
    bm::makeStdoutLineBuffered();
    bm::sim::ReceiverSimConfig config;
    Fault fault;
    std::string writePath;
    // Used only with --write-file. The defaults give 5e6 samples a second for 4 seconds, 20
    // million samples.
    double fileRate = 5e6;
    double fileSeconds = 4;
    bm::sim::SampleFileFormat fileFormat = bm::sim::SampleFileFormat::cf32;
    // These two are set before the arguments are read, so that --port and --no-stream can override
    // them.
    config.port = 50000;
    config.streamData = true;
    // Prints the error itself, so a caller only has to return 2. On failure out keeps the value it
    // had.
    auto number = [](const std::string& name, const std::string& text, double min, double max, double& out) {
        const std::optional<double> v = bm::parseDouble(text, min, max);
        if (!v) {
            std::fprintf(stderr, "bm-receiver-sim: invalid %s '%s' (%g to %g)\n", name.c_str(), text.c_str(), min, max);
            return false;
        }
        out = *v;
        return true;
    };
    // Options are taken from left to right, so a repeated option overrides the earlier one.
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
        // Each option handled below this point takes a value, so a flag without one, such as
        // --no-stream, must be handled above it or it would swallow the next argument.
        if (i + 1 >= argc) {
            usage();
            return 2;
        }
        // The value is taken whatever it looks like. That lets "--level -20" work, and it also
        // means "--name --port" names the device "--port".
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
        } else if (arg == "--vectors") {
            // Parsed as a double to share the range check, then held against its floor: 2.5
            // differs from 2 and is refused. After that the cast to int loses nothing.
            double vectors = 0;
            if (!number("vectors", value, 1, bm::sim::kMaxInterleavedVectors, vectors)) return 2;
            if (vectors != std::floor(vectors)) {
                std::fprintf(stderr, "bm-receiver-sim: invalid vectors '%s' (a whole number)\n", value.c_str());
                return 2;
            }
            config.interleavedVectors = static_cast<int>(vectors);
        } else if (arg == "--fault") {
            if (!parseFault(value, fault)) {
                std::fprintf(stderr,
                             "bm-receiver-sim: unknown fault '%s' (nak, silent, wrong-device, drop-after=SECONDS, "
                             "stall-after=SECONDS)\n",
                             value.c_str());
                return 2;
            }
        } else if (arg == "--signal") {
            if (!bm::sim::parseSignalKind(value, config.signal.kind)) {
                std::fprintf(stderr, "bm-receiver-sim: unknown signal '%s' (carrier, moving)\n", value.c_str());
                return 2;
            }
        } else if (arg == "--write-file") {
            // An empty writePath is what selects the simulator further down, so an empty path here
            // would start a server instead of writing a file.
            if (value.empty()) {
                std::fprintf(stderr, "bm-receiver-sim: --write-file needs a path\n");
                return 2;
            }
            writePath = value;
        } else if (arg == "--rate") {
            if (!number("rate", value, 1000, 125e6, fileRate)) return 2;
        } else if (arg == "--seconds") {
            if (!number("seconds", value, 0.001, 3600, fileSeconds)) return 2;
        } else if (arg == "--file-format") {
            if (value == "cf32") fileFormat = bm::sim::SampleFileFormat::cf32;
            else if (value == "cs16") fileFormat = bm::sim::SampleFileFormat::cs16;
            else {
                std::fprintf(stderr, "bm-receiver-sim: unknown file format '%s' (cf32, cs16)\n", value.c_str());
                return 2;
            }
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

    // File mode ends the program before the signals are blocked, so Ctrl-C still interrupts a long
    // write in the usual way.
    if (!writePath.empty()) {
        std::string error;
        if (!bm::sim::writeSignalFile(config.signal, fileRate, fileSeconds, fileFormat, writePath, error)) {
            std::fprintf(stderr, "bm-receiver-sim: %s\n", error.c_str());
            return 1;
        }
        bm::logf("ReceiverSim: wrote {} s of the {} signal at {} S/s to {}", bm::formatDescription(fileSeconds),
                 bm::sim::signalKindName(config.signal.kind), fileRate, writePath);
        return 0;
    }

    // Wait for SIGINT/SIGTERM synchronously: block them before any thread starts.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // New threads inherit this mask, so neither signal can end the process from one of the
    // simulator's threads. It stays pending until sigtimedwait below collects it.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    using K = Fault::Kind;
    // This must come before the simulator is built, because the simulator keeps its own copy of
    // the config. It also replaces a name given with --name.
    if (fault.kind == K::wrongDevice) config.deviceName = otherModelName(config.model);
    bm::sim::ReceiverSim sim(config);
    // start() logs the reason for a failure itself.
    if (!sim.start()) return 1;
    if (fault.kind == K::nak) sim.nakEverything();
    if (fault.kind == K::silent) sim.setAnswering(false);
    if (fault.kind == K::nak || fault.kind == K::silent || fault.kind == K::wrongDevice)
        bm::logf("ReceiverSim: fault {} — {}", fault.kind == K::nak ? "nak" : fault.kind == K::silent ? "silent" : "wrong-device",
                 fault.kind == K::nak           ? "every request gets a NAK"
                 : fault.kind == K::silent      ? "requests are read and never answered"
                                                : "reporting the device name '" + sim.deviceName() + "'");

    // The timed faults count from the first packet of each client's stream; a new connection
    // re-arms them.
    const bool timed = fault.kind == K::dropAfter || fault.kind == K::stallAfter;
    // Set by the first tick on which the packet count has moved; from then on streamingSince
    // stands still and the fault's seconds run.
    bool streamingSeen = false;
    std::chrono::steady_clock::time_point streamingSince{};
    std::int64_t packets = sim.packetsStreamed();
    // Starts at -1, which no connection count equals, so the fault is armed for the first client.
    int armedFor = -1;  // connections accepted when the fault last fired
    while (true) {
        // A tenth of a second, which is also the resolution of the timed faults: they fire on the
        // first tick at or after the requested time.
        const timespec tick{0, 100'000'000};
        // Returns the signal's number, or -1 when the tick runs out, which falls through to the
        // fault timing.
        const int sig = sigtimedwait(&set, nullptr, &tick);
        if (sig == SIGINT || sig == SIGTERM) break;
        // The other faults were set up once before the loop, so from here it only waits for a
        // signal.
        if (!timed) continue;
        const int accepted = sim.snapshot().connectionsAccepted;
        const std::int64_t sent = sim.packetsStreamed();
        const bool flowing = sent != packets;
        packets = sent;
        // The fault has already fired for this number of connections: after firing at 3 it rests
        // until the count reaches 4. packets is updated before this test, so what was sent while
        // resting is not mistaken for a new stream.
        if (accepted == armedFor) continue;
        const auto now = std::chrono::steady_clock::now();
        if (!streamingSeen) {
            streamingSeen = flowing;
            // Rewritten on each tick without packets, so it ends up holding the time of the first
            // tick that saw some.
            streamingSince = now;
            continue;
        }
        // The duration is a double, so fractions count: with drop-after=2.5 the loop goes on
        // ticking until 2.5 seconds have passed.
        if (now - streamingSince < std::chrono::duration<double>(fault.seconds)) continue;
        armedFor = accepted;
        streamingSeen = false;
        // Dropping shuts the control sockets down, and the serving threads then end their own
        // streams. Stalling takes only the streams away, so the client keeps a control link that
        // still answers.
        if (fault.kind == K::dropAfter) {
            bm::logf("ReceiverSim: fault drop-after={} — closing every connection", bm::formatDescription(fault.seconds));
            sim.dropConnections();
        } else {
            bm::logf("ReceiverSim: fault stall-after={} — UDP stream stopped, control connection kept open",
                     bm::formatDescription(fault.seconds));
            sim.stallStreams();
        }
    }
    bm::logLine("ReceiverSim: stopping");
    // Stops the threads before returning; the destructor's own call to stop() then finds nothing
    // left to do.
    sim.stop();
    return 0;
}
