/*
 * Carries samples to ffmpeg and back as files: a test puts PCM down with writeFile, converts it
 * with runFfmpeg, reads the result through readFile or readS16 and rates it with snrDb. writeFile
 * copies memory as it lies while readS16 joins the low byte first, so a round trip relies on a
 * little-endian host. A file that cannot be opened reads as empty, without an error.
 */
#pragma once
// Helpers for the codec tests: test signals, SNR, and running ffmpeg (Debian's) on files.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <numbers>
#include <string>
#include <vector>

extern char** environ;

namespace codectest {

inline constexpr const char* kFfmpeg = "/usr/bin/ffmpeg";

inline bool haveFfmpeg() { return ::access(kFfmpeg, X_OK) == 0; }

// Two tones and a slow sweep, 8 kS/s, like voice-band audio.
inline std::vector<std::int16_t> testSignal(std::size_t n, double amplitude = 0.3) {
    std::vector<std::int16_t> out(n);
    double sweep = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / 8000.0;
        // Summing the phase step by step keeps the wave continuous while its frequency swings
        // between 100 and 500 Hz every two seconds.
        sweep += 2.0 * std::numbers::pi * (300.0 + 200.0 * std::sin(2.0 * std::numbers::pi * 0.5 * t)) / 8000.0;
        const double v = 0.5 * std::sin(2.0 * std::numbers::pi * 440.0 * t) + 0.3 * std::sin(2.0 * std::numbers::pi * 1250.0 * t) +
                         0.2 * std::sin(sweep);
        // The weights 0.5, 0.3 and 0.2 add up to 1, so an amplitude of up to 1 stays within 16
        // bits.
        out[i] = static_cast<std::int16_t>(std::lround(amplitude * 32767.0 * v));
    }
    return out;
}

// SNR in dB of `test` against `ref`, from sample `skip` on (the codecs adapt first).
inline double snrDb(const std::vector<std::int16_t>& ref, const std::vector<std::int16_t>& test, std::size_t skip = 400) {
    double signal = 0.0, noise = 0.0;
    const std::size_t n = std::min(ref.size(), test.size());
    for (std::size_t i = skip; i < n; ++i) {
        const double r = ref[i], d = static_cast<double>(test[i]) - r;
        signal += r * r;
        noise += d * d;
    }
    // Identical samples leave no noise to divide by; a range emptied by `skip` ends here too.
    if (noise == 0.0) return 200.0;
    return 10.0 * std::log10(signal / noise);
}

inline void writeFile(const std::string& path, const void* data, std::size_t bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(static_cast<const char*>(data), static_cast<std::streamsize>(bytes));
}

inline std::vector<std::uint8_t> readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

inline std::vector<std::int16_t> readS16(const std::string& path) {
    const auto bytes = readFile(path);
    // Halving the size drops an odd last byte.
    std::vector<std::int16_t> out(bytes.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    return out;
}

// Runs ffmpeg with `args` (after the program name); true when it exits with 0.
inline bool runFfmpeg(const std::vector<std::string>& args) {
    std::vector<std::string> all{kFfmpeg, "-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv only points into the strings of `all`, which must not change until the spawn is done.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, kFfmpeg, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal has no exit code and counts as failed.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace codectest
