// bm-iqconvert: records a ring fed from an IQ file into another IQ format (WAV with auxi chunk,
// RF64, SigMF, raw .cs16, R&S .wv, BIQ). It reads what the recorders write. By default the file
// is fed as fast as the recorder takes it; with --realtime the file player replays it at its own
// rate (optionally looping) until it ends or the program is told to stop (SIGINT, SIGTERM), and
// the recording is finalised either way.

#include "dsp/iq_ring_buffer.h"
#include "files/biq_recorder.h"
#include "files/iq_file_header.h"
#include "files/iq_file_kind.h"
#include "files/iq_file_reader.h"
#include "files/raw_iq_recorder.h"
#include "files/rf64_recorder.h"
#include "files/sigmf_recorder.h"
#include "files/wav_file_player.h"
#include "files/wav_recorder.h"
#include "files/wv_recorder.h"
#include "platform/log.h"
#include "platform/number_format.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace bm;

namespace {

// Set from the signal handler and polled by both feeding loops, so an interrupted run still passes
// through the recorder's stop() in main().
volatile sig_atomic_t stopRequested = 0;
void onSignal(int) { stopRequested = 1; }

// The defaults quoted here repeat the initial values in Options and the limits in parseArgs();
// change them together.
constexpr const char* kUsage =
    "usage: bm-iqconvert [options] INPUT OUTPUT_FOLDER\n"
    "  INPUT          an IQ recording: WAV (16-bit stereo), RF64, a SigMF pair (.sigmf-meta or\n"
    "                 .sigmf-data, ci16_le), raw .cs16 named as the recorder names it\n"
    "                 (PREFIX_date_time_<Hz>Hz_<rate>sps[_NNN].cs16), R&S .wv or BIQ\n"
    "                 (BIQ only with --realtime, RF64 and .cs16 only without)\n"
    "  OUTPUT_FOLDER  folder for the recording (created when missing); the file in it is named\n"
    "                 PREFIX_date_time_frequency_rate with the format's extension\n"
    "options:\n"
    "  --format wav|rf64|sigmf|cs16|wv|biq   output format (default wav)\n"
    "  --mantissa-bits N              BIQ mantissa width, 2 ... 16 (default 6)\n"
    "  --ref-level DB                 .wv reference level (default 0)\n"
    "  --realtime                     replay at the file's rate through the file player\n"
    "  --loop                         with --realtime: start again at the end of the file\n"
    "  --swap-iq                      with --realtime: exchange I and Q\n"
    "  --center-frequency HZ          centre frequency when the file carries none\n"
    "  --segment-mb MB                continuous recording in segments of MB megabytes\n"
    "  --max-total-mb MB              with --segment-mb: stop after MB megabytes in all\n"
    "  --prefix TEXT                  file-name prefix (default IQ)\n"
    "  --author TEXT, --description TEXT, --hw TEXT   SigMF and BIQ metadata\n"
    "  --lat DEG --lon DEG [--alt M]  observer position for SigMF and BIQ metadata\n"
    "Every sample is recorded; a BIQ file's last block is completed with zeros.\n"
    "exit status: 0 done, 1 input or output could not be opened, 2 usage, 3 the recording ended\n"
    "early (size limit or write error; the files written are complete)\n";

// The optional fields tell an option that was not given from one given as 0. parseArgs() returns
// this only after the checks that involve several options have passed.
struct Options {
    std::string format = "wav";
    bool realtime = false, loop = false, swapIQ = false;
    std::optional<double> centerFrequency;
    std::optional<double> segmentMB, maxTotalMB;
    std::string prefix = "IQ";
    std::string author, description, hardware;
    std::optional<double> lat, lon;
    double alt = 0;
    int mantissaBits = 6;
    double refLevel = 0;
    fs::path input, output;
};

// Finite numbers only, the whole text consumed.
std::optional<double> parseNumber(const std::string& text) { return parseDouble(text); }

// The format whose recordings end as `path` does (its letter case aside), none for a name
// that no recording takes.
std::optional<std::string> recordingFormatOf(const fs::path& path) {
    std::string ext = path.extension().string();
    // The lambda takes an unsigned char because tolower() is undefined for negative values, which
    // a plain char can hold in a non-ASCII name.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    if (ext == ".wav" || ext == ".rf64" || ext == ".cs16" || ext == ".wv" || ext == ".biq") return ext.substr(1);
    if (ext == ".sigmf-data" || ext == ".sigmf-meta" || ext == ".sigmf") return "sigmf";
    return std::nullopt;
}

// Returns nothing in two cases that main() tells apart by the error text: empty means help was
// asked for, anything else is a usage error. Options may come in any order, so rules between
// options are checked after the loop.
std::optional<Options> parseArgs(int argc, char** argv, std::string& error) {
    Options o;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Advances i past the value, so the loop does not see it as an argument of its own. The
        // next argument is taken whatever it looks like, which lets "--lon -70" work.
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc) {
                error = a + " needs a value";
                return std::nullopt;
            }
            return std::string(argv[++i]);
        };
        // Checks only the lower bound; upper bounds are left to the caller or to the checks after
        // the loop. The target stays unchanged on failure.
        auto number = [&](std::optional<double>& into, double min) {
            auto v = value();
            if (!v) return false;
            auto n = parseNumber(*v);
            if (!n || *n < min) {
                error = a + ": not a valid number: " + *v;
                return false;
            }
            into = *n;
            return true;
        };
        if (a == "--format") {
            auto v = value();
            if (!v) return std::nullopt;
            if (*v != "wav" && *v != "rf64" && *v != "sigmf" && *v != "cs16" && *v != "wv" && *v != "biq") {
                error = "unknown format: " + *v;
                return std::nullopt;
            }
            o.format = *v;
        } else if (a == "--mantissa-bits") {
            std::optional<double> bits;
            if (!number(bits, 2)) return std::nullopt;
            // number() has already refused values below 2; this adds the upper end and refuses
            // fractions such as 6.5, which the cast would cut to 6.
            if (*bits > 16 || *bits != std::floor(*bits)) {
                error = "--mantissa-bits: a whole number 2 ... 16";
                return std::nullopt;
            }
            o.mantissaBits = static_cast<int>(*bits);
        } else if (a == "--ref-level") {
            std::optional<double> level;
            // The low floor is there to let negative levels through.
            if (!number(level, -1000)) return std::nullopt;
            o.refLevel = *level;
        } else if (a == "--realtime") {
            o.realtime = true;
        } else if (a == "--loop") {
            o.loop = true;
        } else if (a == "--swap-iq") {
            o.swapIQ = true;
        } else if (a == "--center-frequency") {
            if (!number(o.centerFrequency, 0)) return std::nullopt;
        } else if (a == "--segment-mb") {
            if (!number(o.segmentMB, 0.1)) return std::nullopt;
        } else if (a == "--max-total-mb") {
            if (!number(o.maxTotalMB, 0.1)) return std::nullopt;
        } else if (a == "--lat") {
            if (!number(o.lat, -90)) return std::nullopt;
        } else if (a == "--lon") {
            if (!number(o.lon, -180)) return std::nullopt;
        } else if (a == "--alt") {
            std::optional<double> alt;
            if (!number(alt, -1e5)) return std::nullopt;
            o.alt = *alt;
        } else if (a == "--prefix" || a == "--author" || a == "--description" || a == "--hw") {
            auto v = value();
            if (!v) return std::nullopt;
            if (a == "--prefix") {
                // The prefix becomes part of a file name: no folders, no hidden names.
                if (v->empty() || v->find('/') != std::string::npos || (*v)[0] == '.') {
                    error = "--prefix must be a plain name";
                    return std::nullopt;
                }
                o.prefix = *v;
            } else {
                (a == "--author" ? o.author : a == "--description" ? o.description : o.hardware) = *v;
            }
        } else if (a == "-h" || a == "--help") {
            // The empty text marks a help request, which prints the usage to stdout and exits with
            // 0.
            error = "";
            // Help wins as soon as it is reached, before later arguments are looked at.
            return std::nullopt;
        } else if (a.rfind("--", 0) == 0) {
            error = "unknown option: " + a;
            return std::nullopt;
        } else {
            positional.push_back(a);
        }
    }
    if (positional.size() != 2) {
        error = "expected INPUT and OUTPUT_FOLDER";
        return std::nullopt;
    }
    // Both coordinates or neither: startRecorder() tests only lat before it reads lon. The lower
    // limits were checked as the values were read.
    if ((o.lat && *o.lat > 90) || (o.lon && *o.lon > 180) || o.lat.has_value() != o.lon.has_value()) {
        error = "--lat and --lon go together, within ±90 and ±180 degrees";
        return std::nullopt;
    }
    // Both are settings of the file player, which the fast path does not use.
    if ((o.loop || o.swapIQ) && !o.realtime) {
        error = "--loop and --swap-iq need --realtime";
        return std::nullopt;
    }
    // The total limit is applied only to continuous recording, which --segment-mb switches on.
    if (o.maxTotalMB && !o.segmentMB) {
        error = "--max-total-mb needs --segment-mb";
        return std::nullopt;
    }
    o.input = positional[0];
    o.output = positional[1];
    // The recording goes into a folder under a name of its own; an output that names a file
    // (one that exists, or a recording's name) would become a folder of that name.
    std::error_code ec;
    // The error_code overloads report a path that cannot be examined as false instead of throwing.
    const bool isFile = fs::exists(o.output, ec) && !fs::is_directory(o.output, ec);
    const std::optional<std::string> format = recordingFormatOf(o.output);
    // A missing "out.wav" is refused with a hint to use --format wav, while an existing folder of
    // that name is accepted.
    if (isFile || (format && !fs::exists(o.output, ec))) {
        error = "OUTPUT_FOLDER names a file: " + o.output.string() +
                " (the recording is written into a folder under a name of its own: give a folder" +
                (format ? ", and --format " + *format + " for that format)" : ")");
        return std::nullopt;
    }
    return o;
}

// The running recorder, held through its base class, and the first file it opened. An empty path
// is how main() recognises a failed start.
struct Recording {
    std::unique_ptr<IQRecorder> recorder;
    fs::path firstFile;
};

// Each format has its own recorder class with its own start() parameters, so each branch creates
// the concrete type, sets its limits, starts it and only then moves it into the base pointer. The
// recorder reads from the given ring, which the caller fills.
Recording startRecorder(const Options& o, const std::shared_ptr<IQRingBuffer>& ring, const WAVFileInfo& info) {
    // The frequency in the file wins; --center-frequency fills in only when the file has none, and
    // 0 stands for unknown.
    const double cf = info.centerFrequency > 0 ? info.centerFrequency : o.centerFrequency.value_or(0);
    Recording r;
    auto configure = [&](IQRecorder& rec) {
        // Without --segment-mb the recorder keeps its own limits.
        if (o.segmentMB) {
            rec.continuous = true;
            // The smaller value counts, so a large --segment-mb cannot lift the recorder's own
            // file limit. Megabytes are decimal: 100 means 100,000,000 bytes.
            rec.fileSizeLimit = std::min<int64_t>(rec.fileSizeLimit, static_cast<int64_t>(*o.segmentMB * 1e6));
            // With no total given, the largest 64-bit value leaves the recording practically
            // unlimited.
            rec.totalSizeLimit = o.maxTotalMB ? static_cast<int64_t>(*o.maxTotalMB * 1e6) : INT64_MAX;
        }
    };
    if (o.format == "wav") {
        auto rec = std::make_unique<WAVRecorder>();
        configure(*rec);
        r.firstFile = rec->start(ring, info.sampleRate, cf, o.output, o.prefix);
        r.recorder = std::move(rec);
    } else if (o.format == "rf64") {
        auto rec = std::make_unique<RF64Recorder>();
        configure(*rec);
        r.firstFile = rec->start(ring, info.sampleRate, cf, o.output, o.prefix);
        r.recorder = std::move(rec);
    } else if (o.format == "sigmf") {
        auto rec = std::make_unique<SigMFRecorder>();
        configure(*rec);
        std::optional<GeoPosition> position;
        // Reading lon here relies on parseArgs() having refused one coordinate without the other.
        if (o.lat) position = GeoPosition{*o.lat, *o.lon, o.alt};
        r.firstFile = rec->start(ring, info.sampleRate, cf, o.output, 0, o.hardware, o.author, o.description, position,
                                 o.prefix);
        r.recorder = std::move(rec);
    } else if (o.format == "wv") {
        auto rec = std::make_unique<WVRecorder>();
        configure(*rec);
        r.firstFile = rec->start(ring, info.sampleRate, cf, o.refLevel, o.output, o.prefix);
        r.recorder = std::move(rec);
    } else if (o.format == "biq") {
        auto rec = std::make_unique<BIQRecorder>();
        // Set before start(); parseArgs() has limited the value to 2 ... 16, so it fits the narrow
        // type.
        rec->mantissaBits = static_cast<uint8_t>(o.mantissaBits);
        rec->appVersion = "bm-iqconvert";
        configure(*rec);
        // This recorder takes plain numbers for the position, so a missing one is passed as zeros.
        // An altitude without coordinates is dropped.
        r.firstFile = rec->start(ring, info.sampleRate, cf, o.output, o.author, o.description, o.hardware,
                                 o.lat.value_or(0), o.lon.value_or(0), o.lat ? o.alt : 0, o.prefix);
        r.recorder = std::move(rec);
    } else {
        // Only cs16 is left here, as parseArgs() admits no other format name.
        auto rec = std::make_unique<RawIQRecorder>();
        configure(*rec);
        r.firstFile = rec->start(ring, info.sampleRate, cf, o.output, o.prefix);
        r.recorder = std::move(rec);
    }
    return r;
}


void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Feeds the whole data range of the opened data file into the ring as fast as the recorder
// keeps up.
void feedFast(int fd, const WAVFileInfo& info, IQRingBuffer& ring, IQRecorder& rec) {
    // 65536 complex samples of two 16-bit values each. Writing starts with the ring at most half
    // full, so a chunk must not be larger than the free half.
    constexpr size_t kChunk = 4 * 65536;
    std::vector<uint8_t> buffer(kChunk);
    uint64_t offset = info.dataStartOffset;
    // Four bytes per complex sample. Counting from the sample total leaves out anything stored
    // after the data, such as trailing chunks.
    uint64_t remaining = static_cast<uint64_t>(info.totalComplexSamples) * 4;  // whole samples only
    // The capacity counts single 16-bit values: half of it is the number of complex samples, a
    // quarter is half the ring.
    const int64_t halfRing = ring.capacity / 4;                                 // complex samples
    // The test of isRunning() matters when the recorder ends at a size limit: the backlog would no
    // longer shrink, and the wait below would have no end.
    while (remaining > 0 && !stopRequested && rec.isRunning()) {
        // This wait ties the reading speed to the recorder, so samples not yet recorded are not
        // overwritten by a fast disk.
        if (ring.recordBacklogComplexSamples() > halfRing) {
            sleepMs(1);
            continue;
        }
        const size_t want = static_cast<size_t>(std::min<uint64_t>(remaining, kChunk));
        const ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset));
        if (n <= 0) {
            // A signal can interrupt the read; going round again tests stopRequested before the
            // next attempt.
            if (n < 0 && errno == EINTR) continue;
            break;  // the file is shorter than its header says
        }
        // A short read may end inside a sample. Of 1026 bytes, 1024 are used, and the next read
        // starts at the two left over because the offset moves by whole samples only.
        const size_t whole = static_cast<size_t>(n) / 4 * 4;
        // Fewer than four bytes cannot form a sample, and trying again would return the same ones.
        if (whole == 0) break;
        // The count is in 16-bit values, not bytes or complex samples: 1024 bytes are 512 values.
        ring.writeIQ(reinterpret_cast<const int16_t*>(buffer.data()), static_cast<int64_t>(whole / 2));
        offset += whole;
        remaining -= whole;
    }
    // What is still in the ring goes to the file at the recorder's stop.
}

}  // namespace

int main(int argc, char** argv) {
    // Progress lines then appear one by one even when the output goes to a pipe.
    makeStdoutLineBuffered();
    std::string error;
    const auto options = parseArgs(argc, argv, error);
    if (!options) {
        if (!error.empty()) std::fprintf(stderr, "bm-iqconvert: %s\n", error.c_str());
        std::fputs(kUsage, error.empty() ? stdout : stderr);
        // An empty error means help, which counts as success.
        return error.empty() ? 0 : 2;
    }
    const Options& o = *options;

    // The zeroed flags leave out SA_RESTART, so a blocking read returns with EINTR on a signal
    // instead of carrying on. The handlers are in place before any file is opened.
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    // RF64 and .cs16 files are read as stored; the player plays neither.
    const std::string inputExtension = iqFileExtension(o.input.string());
    if (o.realtime && (inputExtension == "rf64" || inputExtension == "cs16")) {
        logLine("bm-iqconvert: RF64 and .cs16 input is converted without --realtime (the file player plays neither)");
        return 2;
    }
    // BIQ blocks are decoded by the player; the fast path copies stored samples as they are.
    if (!o.realtime && iqFileKindFor(o.input.string()) == IQFileKind::biq) {
        logLine("bm-iqconvert: BIQ input needs --realtime");
        return 2;
    }

    // The player exists in both modes, but the fast path feeds a ring of its own, so the player's
    // is kept to the minimum there.
    WAVFilePlayer player(o.realtime ? WAVFilePlayer::defaultRingCapacity : 1);
    std::optional<WAVFileInfo> info;
    int dataFd = -1;
    if (o.realtime) {
        info = openIQFile(player, o.input);
        if (!info) {
            logf("bm-iqconvert: cannot open {}", o.input.string());
            return 1;
        }
    } else {
        IQFileHeaderRead read = readRecordingFileHeader(o.input);
        for (const std::string& note : read.notes) logLine("bm-iqconvert: " + note);
        if (!read.info) {
            logf("bm-iqconvert: cannot open {}: {}", o.input.string(), read.error);
            return 1;
        }
        info = read.info;
        // From here main() owns the descriptor and closes it after feeding, or when the recorder
        // does not start.
        dataFd = read.fd;
        logf("bm-iqconvert: {} — rate={} Hz, CF={} Hz, samples={}", o.input.string(), formatDescription(info->sampleRate),
             formatDescription(info->centerFrequency), info->totalComplexSamples);
    }
    // In realtime mode the recorder shares the ring the player fills. The fast path gets by with a
    // quarter of that size because feedFast() waits for the recorder.
    std::shared_ptr<IQRingBuffer> ring =
        o.realtime ? player.ringBuffer : std::make_shared<IQRingBuffer>(WAVFilePlayer::defaultRingCapacity / 4);
    if (o.realtime) {
        // The player empties its ring when it starts, so it goes first; the recording then takes
        // the samples from that moment on, as a live recording does.
        player.setLooping(o.loop);
        player.setSwapIQ(o.swapIQ);
        player.start();
    }
    // The recorder has to be running before feedFast() is called, since that loop ends at once
    // when it is not.
    Recording rec = startRecorder(o, ring, *info);
    if (rec.firstFile.empty()) {
        if (dataFd >= 0) ::close(dataFd);
        logf("bm-iqconvert: recording did not start");
        return 1;
    }

    // Three things end the replay: a signal, the end of the file, or the recorder stopping by
    // itself. With --loop the file's end normally does not count.
    if (o.realtime) {
        while (!stopRequested && player.isRunning() && rec.recorder->isRunning()) sleepMs(10);
        player.stop();  // what is still in the ring goes to the file at the recorder's stop
    } else {
        feedFast(dataFd, *info, *ring, *rec.recorder);
        ::close(dataFd);
    }
    if (stopRequested) logLine("bm-iqconvert: stop requested, finishing the recording");
    // Has to be read before stop(), after which a recorder that ended early looks like any other.
    const bool endedByItself = !rec.recorder->isRunning();
    // Writes out what the ring still holds, so the source must have finished by now and the sample
    // total is read afterwards.
    rec.recorder->stop();
    logf("bm-iqconvert: {} samples written to {}{}", rec.recorder->totalSamplesWritten(), o.output.string(),
         endedByItself ? " (the recording ended by itself)" : "");
    // A stop by signal counts as success; 3 is kept for a recorder that ended before it was told
    // to.
    return endedByItself ? 3 : 0;
}
