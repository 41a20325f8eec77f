/*
 * Finds USRP devices, opens one through a table of UHD function pointers, and runs the thread that
 * copies its samples into a ring buffer. connect() opens the device; startStreaming() makes the
 * streamer and starts receiveLoop(), which fills the ring until stopStreaming() or a failure ends
 * it; disconnect() stops first and then frees the handles. Clock, rate, frequency and gain changes
 * may come during a stream: they park the loop, make their calls under uhdLock_, and unpark it.
 * Set the rate before the frequency, because tuning works from the rate the device last reported.
 * Function pointers can be null, so methods test those they depend on before use.
 */
#include "sources/devices/b210_connection.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <random>

#include "platform/log.h"
#include "platform/number_format.h"
#include "platform/text.h"
#include "platform/thread.h"

namespace bm {
namespace {

// Host wall-clock time in seconds since the Unix epoch. alignToPPS() writes this scale into the
// board, so the two clocks can be compared directly.
double unixNow() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Gives 32 hex digits from two 64-bit draws. The generator belongs to the calling thread, so no
// lock is needed.
std::string randomId() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    return fmt::format("{:016x}{:016x}", rng(), rng());
}

std::string mhz(double rate) { return formatDescription(rate / 1e6); }

// key=value pieces of a device-argument string (empty pieces dropped, split at the first "=").
std::vector<std::pair<std::string, std::string>> argPieces(std::string_view args, bool trim) {
    // "serial=AB12,,type=b200" gives (serial, AB12) and (type, b200). A piece without "=" becomes
    // a key with an empty value, which connect() refuses and findDevices() skips.
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t at = 0;
    // The test is <= because a piece may start at the very end of the string; it is empty and gets
    // dropped. After the last piece, at is size + 1, which ends the loop.
    while (at <= args.size()) {
        auto end = args.find(',', at);
        if (end == std::string_view::npos) end = args.size();
        std::string_view piece = args.substr(at, end - at);
        at = end + 1;
        if (piece.empty()) continue;
        auto eq = piece.find('=');
        if (eq == std::string_view::npos) {
            out.emplace_back(std::string(piece), std::string());
            continue;
        }
        std::string k(piece.substr(0, eq)), v(piece.substr(eq + 1));
        // Discovery trims what the library printed. connect() does not, so a key or value with a
        // stray space fails its check instead of being passed on in another form than the one
        // checked.
        if (trim) {
            k = std::string(bm::trim(k, " \t\r\n"));
            v = std::string(bm::trim(v, " \t\r\n"));
        }
        out.emplace_back(k, v);
    }
    return out;
}

// The ASCII ranges are spelled out so that the answer does not depend on the locale and bytes
// above 127 are refused. An empty string is refused too.
bool plainWord(std::string_view s, bool allowDash) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [&](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               (allowDash && (c == '-' || c == '_'));
    });
}

}  // namespace

bool B210Connection::isPlainSerial(std::string_view serial) { return plainWord(serial, false); }

// Builds the argument string connect() accepts, or nothing when the serial has any character other
// than an ASCII letter or digit.
std::optional<std::string> B210Connection::deviceArgsForSerial(std::string_view serial) {
    if (!isPlainSerial(serial)) return std::nullopt;
    return "serial=" + std::string(serial);
}

// Asks the library for the devices present and turns each argument string into a record. Returns
// an empty list when a needed function is missing or the search fails. Once the string vector is
// made, every way out has to free it.
std::vector<B210DiscoveredDevice> B210Connection::findDevices(UHDLibrary& uhd) {
    std::vector<B210DiscoveredDevice> out;
    if (!uhd.isAvailable || !uhd.uhd_string_vector_make || !uhd.uhd_string_vector_free || !uhd.uhd_string_vector_at ||
        !uhd.uhd_string_vector_size || !uhd.uhd_usrp_find)
        return out;
    void* vec = nullptr;
    if (uhd.uhd_string_vector_make(&vec) != 0 || !vec) return out;
    if (uhd.uhd_usrp_find("", &vec) != 0) {
        uhd.uhd_string_vector_free(&vec);
        return out;
    }
    std::size_t count = 0;
    uhd.uhd_string_vector_size(vec, &count);
    for (std::size_t i = 0; i < count; ++i) {
        // The buffer is zeroed and the library is told it is one byte shorter, so the text stays
        // terminated even when it is cut off.
        char text[512] = {};
        uhd.uhd_string_vector_at(vec, i, text, sizeof text - 1);
        B210DiscoveredDevice d;
        d.id = randomId();
        // The untrimmed text is kept whole; the loop below picks out the three known keys, and a
        // key that is absent leaves its field as it was constructed.
        d.fullArgs.assign(text, strnlen(text, sizeof text));
        for (auto& [k, v] : argPieces(d.fullArgs, true)) {
            if (k.empty() || v.empty()) continue;
            if (k == "serial") d.serial = v;
            else if (k == "name") d.name = v;
            else if (k == "type") d.type = v;
        }
        out.push_back(std::move(d));
    }
    logf("B210: found {} USRP device(s)", count);
    uhd.uhd_string_vector_free(&vec);
    return out;
}

B210Connection::B210Connection(std::int64_t bufferCapacity, UHDLibrary& uhd)
    : uhd_(uhd), ringBuffer_(std::make_shared<IQRingBuffer>(bufferCapacity)) {}

B210Connection::~B210Connection() { disconnect(); }

// Logs the library's own text for the last failure. "None" means it has nothing to report and is
// left out.
void B210Connection::printLastError() {
    if (!uhd_.uhd_get_last_error) return;
    char text[512] = {};
    uhd_.uhd_get_last_error(text, sizeof text - 1);
    std::string s(text, strnlen(text, sizeof text));
    if (s != "None") logLine("B210: UHD error: " + s);
}

// Checks the arguments, opens the device, then sets clock, time source and antenna. Returns false
// without touching the open device if one is already connected. Rate, frequency and gain are left
// for the caller to set.
bool B210Connection::connect(const std::string& deviceArgs, const std::string& clockSource) {
    if (!uhd_.isAvailable || !uhd_.uhd_usrp_make) {
        logLine("B210: UHD library not available");
        return false;
    }
    if (usrp_) {
        logLine("B210: already connected");
        return false;
    }
    // The argument string reaches the library verbatim: only a plain serial and simple
    // device-selection keys may pass, never a file path or a transport option of a peer's choosing.
    for (auto& [k, v] : argPieces(deviceArgs, false)) {
        // "serial=30AB12" passes; "serial=30-AB" is refused because a serial allows no dash, while
        // "type=b-200" passes. A piece with no value fails as well, since a plain word cannot be
        // empty.
        bool known = k == "serial" || k == "type" || k == "name" || k == "product";
        if (!known || (k == "serial" ? !isPlainSerial(v) : !plainWord(v, true))) {
            logLine("B210: refusing device arguments '" + deviceArgs + "' — only a plain alphanumeric serial is accepted");
            return false;
        }
    }
    // The buffer settings are added after the check, which would refuse their keys.
    std::string args = deviceArgs + std::string(B210Config::usbBufferArgs);
    logLine("B210: connecting with args: " + args);
    void* usrp = nullptr;
    int rc = uhd_.uhd_usrp_make(&usrp, args.c_str());
    if (rc != 0 || !usrp) {
        logf("B210: uhd_usrp_make failed: error {}", rc);
        printLastError();
        return false;
    }
    usrp_ = usrp;
    deviceName_.clear();
    if (uhd_.uhd_usrp_get_mboard_name) {
        char name[128] = {};
        uhd_.uhd_usrp_get_mboard_name(usrp_, 0, name, sizeof name - 1);
        deviceName_.assign(name, strnlen(name, sizeof name));
    }
    logLine("B210: connected to " + deviceName_);
    // The serial is known only when the caller selected the device by it.
    for (auto& [k, v] : argPieces(deviceArgs, false))
        if (k == "serial") deviceSerial_ = v;
    // One metadata object serves every receive of this connection; disconnect() frees it.
    if (uhd_.uhd_rx_metadata_make) uhd_.uhd_rx_metadata_make(&metadata_);
    setClockSource(clockSource);
    ppsAligned_ = false;
    ppsStartTimeUnix_ = 0;
    timeSourceActual_ = "internal";
    if (startOnPPS) {
        // The device may refuse the external source, so the answer is compared with the request. A
        // mismatch is logged and the connection still succeeds.
        std::string r = setTimeSource("external");
        if (r != "external")
            logLine("B210: PPS requested but time source came back '" + r + "' — the PPS input will not be sampled");
    }
    if (uhd_.uhd_usrp_set_rx_antenna) uhd_.uhd_usrp_set_rx_antenna(usrp_, "RX2", 0);
    overflowCount_ = 0;
    samplesReceived_ = 0;
    timeoutCount_ = 0;
    adcPeakRaw_ = 0;
    return true;
}

// Asks the receive loop to stay out of the library and waits until it says it has. The loop
// retakes uhdLock_ almost as soon as it drops it, and a mutex promises no fairness, so a control
// call relying on the lock alone could wait a long time. Requests are counted, so overlapping ones
// keep the loop parked until the last is released.
void B210Connection::parkRecv() {
    {
        std::lock_guard lock(ctlLock_);
        ++pauseCount_;
    }
    // With no loop running nobody would answer. The raised count still stands, so the caller must
    // unpark in this case too, as after a timeout.
    if (!running_.load() || streamEnded_.load()) return;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (running_.load() && !streamEnded_.load()) {
        {
            std::lock_guard lock(ctlLock_);
            // A flag left set by an earlier park is good enough: the loop is then between two
            // checks of the count, and will see the raised count before it receives again.
            if (recvParked_) return;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            logLine("B210: parkRecv timed out — proceeding under uhdLock");
            return;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

// Pairs with one parkRecv(). The floor at zero keeps a surplus call from cancelling a later park.
void B210Connection::unpark() {
    std::lock_guard lock(ctlLock_);
    pauseCount_ = std::max(0, pauseCount_ - 1);
}

// Any text but "external" selects the internal clock. The result is what the device reports where
// it can be read back, so callers should use it rather than assume their request was met.
std::string B210Connection::setClockSource(const std::string& source) {
    std::string mapped = source == "external" ? "external" : "internal";
    if (!usrp_ || !uhd_.uhd_usrp_set_clock_source) return "internal";
    parkRecv();
    std::optional<std::string> reported;
    {
        std::lock_guard lock(uhdLock_);
        int rc = uhd_.uhd_usrp_set_clock_source(usrp_, mapped.c_str(), 0);
        if (rc != 0) {
            logf("B210: set_clock_source({}) failed: {} — falling back to internal", mapped, rc);
            printLastError();
            // Puts the device back on its own clock, so that it is not left waiting on a reference
            // it could not take.
            if (mapped == "external") uhd_.uhd_usrp_set_clock_source(usrp_, "internal", 0);
        }
        if (uhd_.uhd_usrp_get_clock_source) {
            char text[32] = {};
            if (uhd_.uhd_usrp_get_clock_source(usrp_, 0, text, sizeof text - 1) == 0)
                reported = std::string(text, strnlen(text, sizeof text));
        }
    }
    unpark();
    if (reported) {
        logLine("B210: clock source = " + *reported);
        return *reported;
    }
    return mapped;
}

// Works like setClockSource() but does not park the receive loop; connect() calls it before a
// stream exists. The result is also kept for the PPS log lines.
std::string B210Connection::setTimeSource(const std::string& source) {
    std::string mapped = source == "external" ? "external" : "internal";
    if (!usrp_ || !uhd_.uhd_usrp_set_time_source) return "internal";
    std::optional<std::string> reported;
    {
        std::lock_guard lock(uhdLock_);
        int rc = uhd_.uhd_usrp_set_time_source(usrp_, mapped.c_str(), 0);
        if (rc != 0) {
            logf("B210: set_time_source({}) failed: {} — falling back to internal", mapped, rc);
            printLastError();
            if (mapped == "external") uhd_.uhd_usrp_set_time_source(usrp_, "internal", 0);
        }
        if (uhd_.uhd_usrp_get_time_source) {
            char text[32] = {};
            if (uhd_.uhd_usrp_get_time_source(usrp_, 0, text, sizeof text - 1) == 0)
                reported = std::string(text, strnlen(text, sizeof text));
        }
    }
    timeSourceActual_ = reported ? *reported : mapped;
    logLine("B210: time source = " + timeSourceActual_);
    return timeSourceActual_;
}

// How far to tune the local oscillator above the wanted frequency. At 0.6 of the rate it falls
// outside the captured band, which reaches 0.5 of the rate either side: 2 MS/s gives 1.2 MHz
// against a band edge at 1 MHz. Above 5 MS/s there is no offset.
double B210Connection::loOffset(double rate) { return rate > 5000000 ? 0.0 : std::min(0.6 * rate, 6000000.0); }

void B210Connection::setSampleRate(double rate) {
    if (!usrp_ || !uhd_.uhd_usrp_set_rx_rate || !uhd_.uhd_usrp_get_rx_rate) return;
    parkRecv();
    {
        std::lock_guard lock(uhdLock_);
        int rc = uhd_.uhd_usrp_set_rx_rate(usrp_, rate, 0);
        if (rc != 0) {
            logf("B210: set_rx_rate failed: {}", rc);
            printLastError();
        } else {
            double actual = 0;
            uhd_.uhd_usrp_get_rx_rate(usrp_, 0, &actual);
            // The device rounds to a rate it can make, so the offset and filter below follow the
            // reported rate, not the requested one.
            actualSampleRate_ = actual;
            if (std::fabs(actual - rate) <= 1.0) logLine("B210: sample rate set to " + mhz(actual) + " MS/s");
            else logLine("B210: rate mismatch — requested " + mhz(rate) + " MS/s, got " + mhz(actual) + " MS/s");
            double offset = loOffset(actual);
            // The filter is centred on the oscillator, so it must reach past the far edge of the
            // shifted band. At 2 MS/s the offset is 1.2 MHz and the far edge lies 2.2 MHz away;
            // 1.1 * (2 + 2.4) = 4.84 MHz reaches 2.42 MHz each side.
            double bandwidth = offset > 0 ? 1.1 * (actual + 2 * offset) : actual;
            if (uhd_.uhd_usrp_set_rx_bandwidth) uhd_.uhd_usrp_set_rx_bandwidth(usrp_, bandwidth, 0);
            logf("B210: analog RX bandwidth {:.2f} MHz (offset {:.2f} MHz)", bandwidth / 1e6, offset / 1e6);
        }
    }
    unpark();
}

void B210Connection::setFrequency(double hz) {
    if (!usrp_ || !uhd_.uhd_usrp_set_rx_freq || !uhd_.uhd_usrp_get_rx_freq) return;
    // Before any rate is set the stored rate is 0, which gives offset 0 and automatic tuning.
    double offset = loOffset(actualSampleRate_.load());
    char empty[1] = {0};
    uhd_tune_request_t request{};
    request.target_freq = hz;
    request.rf_freq_policy = offset > 0 ? UHDLibrary::tunePolicyManual : UHDLibrary::tunePolicyAuto;
    // For 100 MHz at 2 MS/s the oscillator goes to 101.2 MHz, and the automatic DSP stage shifts
    // the remaining 1.2 MHz back to the target.
    request.rf_freq = hz + offset;
    request.dsp_freq_policy = UHDLibrary::tunePolicyAuto;
    request.dsp_freq = 0;
    request.args = empty;
    uhd_tune_result_t result{};
    parkRecv();
    {
        std::lock_guard lock(uhdLock_);
        int rc = uhd_.uhd_usrp_set_rx_freq(usrp_, &request, 0, &result);
        if (rc == 0) {
            double actual = 0;
            uhd_.uhd_usrp_get_rx_freq(usrp_, 0, &actual);
            actualFrequency_ = actual;
        } else {
            logf("B210: set_rx_freq failed: {}", rc);
            printLastError();
        }
    }
    unpark();
}

void B210Connection::setGain(double db) {
    if (!usrp_ || !uhd_.uhd_usrp_set_rx_gain || !uhd_.uhd_usrp_get_rx_gain) return;
    // Out-of-range requests are limited to 0 to 76 dB; actualGain_ then holds the value the device
    // reports.
    double g = std::clamp(db, B210Config::gainMin, B210Config::gainMax);
    parkRecv();
    {
        std::lock_guard lock(uhdLock_);
        int rc = uhd_.uhd_usrp_set_rx_gain(usrp_, g, 0, "");
        if (rc == 0) {
            double actual = 0;
            uhd_.uhd_usrp_get_rx_gain(usrp_, 0, "", &actual);
            actualGain_ = actual;
        } else {
            logf("B210: set_rx_gain failed: {}", rc);
        }
    }
    unpark();
}

// Sets the board clock to Unix time on a pulse edge, then checks it against the host. It blocks
// for up to the timeout plus ppsVerifyWait. A false result does not prevent streaming.
bool B210Connection::alignToPPS(double timeout) {
    // Cleared first so that every early return leaves the board marked as not aligned.
    ppsAligned_ = false;
    if (!usrp_ || !uhd_.uhd_usrp_get_time_last_pps || !uhd_.uhd_usrp_set_time_next_pps) {
        logLine("B210: PPS alignment unavailable (libuhd too old)");
        return false;
    }
    // Takes the lock for one read at a time, so it is not held during the sleeps between polls.
    auto lastPPS = [&](std::int64_t& full, double& frac) {
        std::lock_guard lock(uhdLock_);
        return uhd_.uhd_usrp_get_time_last_pps(usrp_, 0, &full, &frac) == 0;
    };
    std::int64_t full0 = 0;
    double frac0 = 0;
    if (!lastPPS(full0, frac0)) {
        logLine("B210: get_time_last_pps failed — not aligning");
        return false;
    }
    double last0 = static_cast<double>(full0) + frac0;
    logf("B210: PPS align start — time_source={} last_pps={:.6f}", timeSourceActual_, last0);
    double deadline = unixNow() + timeout;
    bool edge = false;
    // A change in the last pulse time proves that pulses arrive. It also places us within about 20
    // ms after an edge, leaving most of a second to set the time for the next one.
    while (unixNow() < deadline) {
        std::int64_t full = 0;
        double frac = 0;
        if (lastPPS(full, frac) && (full != full0 || frac != frac0)) {
            edge = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!edge) {
        logf("B210: no 1PPS edge in {:.1f}s — last_pps stuck at {:.6f} (time_source={}); starting immediately instead",
             timeout, last0, timeSourceActual_);
        return false;
    }
    // The edge just seen marks a whole second, so the next pulse is that second plus one. Rounding
    // tolerates a host clock slightly off either way: 1000.02 and 999.98 both give 1001, where
    // truncation would give 1000 for the second.
    auto next = static_cast<std::int64_t>(std::round(unixNow())) + 1;
    {
        std::lock_guard lock(uhdLock_);
        int rc = uhd_.uhd_usrp_set_time_next_pps(usrp_, next, 0.0, 0);
        if (rc != 0) {
            logf("B210: set_time_next_pps failed: {}", rc);
            printLastError();
            return false;
        }
    }
    // The new time takes effect at the next pulse, so that pulse must pass before the check means
    // anything.
    std::this_thread::sleep_for(std::chrono::duration<double>(ppsVerifyWait));
    std::int64_t full = 0;
    double frac = 0;
    if (!lastPPS(full, frac)) {
        logLine("B210: PPS alignment could not be verified");
        return false;
    }
    double board = static_cast<double>(full) + frac;
    // The board value is the time of the last pulse, not of this moment, so the skew includes the
    // time since that pulse: pulse at 1001, checked at 1001.2, gives -0.2. ppsVerifyWait must
    // therefore end less than half a second after a pulse.
    double skew = board - unixNow();
    if (std::fabs(skew) > 0.5) {
        logf("B210: PPS alignment rejected — board/host skew {:.3f} s (host clock too far off to label the second)", skew);
        return false;
    }
    ppsAligned_ = true;
    logf("B210: PPS aligned — board time {:.3f}, host skew {:+.3f} s", board, skew);
    return true;
}

// Call it only while no receive thread runs, since that thread uses both the streamer and the
// buffer. It does no harm when there is no streamer.
void B210Connection::freeStreamer() {
    if (streamer_ && uhd_.uhd_rx_streamer_free) uhd_.uhd_rx_streamer_free(&streamer_);
    streamer_ = nullptr;
    recvBuffer_.clear();
    recvBuffer_.shrink_to_fit();
}

// Prepares the streamer, buffer and ring, issues the start command, then starts the thread.
// Returns false on a library failure, but throws ThreadsRefused when no thread can be made; the
// streamer is released in both cases and the device stays connected.
bool B210Connection::startStreaming() {
    if (!usrp_ || !uhd_.uhd_rx_streamer_make || !uhd_.uhd_usrp_get_rx_stream || !uhd_.uhd_rx_streamer_max_num_samps ||
        !uhd_.uhd_rx_streamer_issue_stream_cmd) {
        logLine("B210: missing UHD functions for streaming");
        return false;
    }
    if (running_.load()) {
        // A receive thread that ended by itself is replaced, not reported as streaming.
        if (!streamEnded_.load()) {
            logLine("B210: already streaming");
            return false;
        }
        // running_ is still set after a loop ended by itself, so this joins the old thread and
        // frees its streamer before new ones are made.
        stopStreaming();
    }
    // The result is read later from ppsAligned_; without alignment the stream starts at once.
    if (startOnPPS) alignToPPS(ppsTimeout);
    int rc = uhd_.uhd_rx_streamer_make(&streamer_);
    if (rc != 0 || !streamer_) {
        logf("B210: rx_streamer_make failed: {}", rc);
        streamer_ = nullptr;
        return false;
    }
    char cpu[] = "sc16", otw[] = "sc16", empty[] = "";
    std::size_t channel = 0;
    uhd_stream_args_t args{cpu, otw, empty, &channel, 1};
    rc = uhd_.uhd_usrp_get_rx_stream(usrp_, &args, streamer_);
    if (rc != 0) {
        logf("B210: get_rx_stream failed: {}", rc);
        printLastError();
        freeStreamer();
        return false;
    }
    std::size_t n = 0;
    uhd_.uhd_rx_streamer_max_num_samps(streamer_, &n);
    // One receive is at most a few thousand samples; anything absurd is capped, not allocated.
    n = std::clamp<std::size_t>(n, 1, 1 << 20);
    maxSampsPerRecv_ = n;
    logf("B210: max samples per recv: {}", n);
    recvBuffer_.assign(2 * n, 0);
    ringBuffer_->reset();

    uhd_stream_cmd_t cmd{UHDLibrary::streamModeStartContinuous, 0, true, 0, 0.0};
    ppsStartTimeUnix_ = 0;
    if (startOnPPS && ppsAligned_.load() && uhd_.uhd_usrp_get_time_now) {
        std::int64_t full = 0;
        double frac = 0;
        if (uhd_.uhd_usrp_get_time_now(usrp_, 0, &full, &frac) == 0) {
            // Two whole seconds on leaves between one and two seconds to get ready: at board time
            // 100.9 the start is 102, 1.1 s away. With the board aligned, a whole second falls on
            // a pulse.
            std::int64_t start = full + 2;
            cmd.stream_now = false;
            cmd.time_spec_full_secs = start;
            ppsStartTimeUnix_ = static_cast<double>(start);
            logf("B210: scheduling stream start at PPS second {} ({:.1f} s from now)", start,
                 static_cast<double>(start) - (static_cast<double>(full) + frac));
        } else {
            logLine("B210: get_time_now failed — starting immediately");
        }
    }
    rc = uhd_.uhd_rx_streamer_issue_stream_cmd(streamer_, &cmd);
    if (rc != 0) {
        logf("B210: issue_stream_cmd failed: {}", rc);
        printLastError();
        freeStreamer();
        return false;
    }
    // Set before the thread starts, because the loop leaves at once if it finds running_ false.
    running_ = true;
    streamEnded_ = false;
    overflowCount_ = 0;
    samplesReceived_ = 0;
    timeoutCount_ = 0;
    std::optional<std::thread> thread = tryStartThread([this] { receiveLoop(); });
    if (thread) {
        thread_ = std::move(*thread);
    } else {
        logf("B210: ⚠️ not streaming — {}", kNoThreadReason);
        running_ = false;
        // The device has already been told to stream, so it is told to stop before the streamer is
        // freed.
        uhd_stream_cmd_t stop{UHDLibrary::streamModeStopContinuous, 0, true, 0, 0.0};
        uhd_.uhd_rx_streamer_issue_stream_cmd(streamer_, &stop);
        freeStreamer();
        throw ThreadsRefused();
    }
    logLine("B210: streaming started");
    return true;
}

// Runs on its own thread until running_ is cleared or the stream fails. Each pass answers park
// requests, receives one block, writes it to the ring and updates the peak and counters.
void B210Connection::receiveLoop() {
    if (!streamer_ || recvBuffer_.empty() || !uhd_.uhd_rx_streamer_recv || !uhd_.uhd_rx_metadata_error_code) {
        logLine("B210: receiveLoop missing handles");
        // running_ stays set, so a later start or stop still joins this thread.
        streamEnded_ = true;
        if (streamEndedHandler_) streamEndedHandler_();
        return;
    }
    setCurrentThreadName("B210 rx");
    requestRealtimePriority("B210", sched_get_priority_max(SCHED_FIFO));
    double start = unixNow();
    // A scheduled start may deliver nothing for its first seconds, so it gets 30 s for the first
    // sample instead of 5.
    double deadline = start + (ppsStartTimeUnix_.load() > 0 ? 30.0 : 5.0);
    std::int16_t heldPeak = 0;
    std::int64_t sincePublish = 0;
    bool gotSamples = false;
    int emptyRun = 0;
    bool lateReported = false;
    bool ended = false;
    while (running_.load()) {
        bool parked;
        {
            // The count is read and the flag set under one lock, so parkRecv() cannot see a flag
            // that disagrees with the count the loop acted on.
            std::lock_guard lock(ctlLock_);
            recvParked_ = pauseCount_ > 0;
            parked = recvParked_;
        }
        if (parked) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            continue;
        }
        std::size_t n = 0;
        int code = 0;
        int rc;
        {
            // Held for the whole receive, up to the 0.1 s timeout when nothing arrives.
            std::lock_guard lock(uhdLock_);
            void* buffers[1] = {recvBuffer_.data()};
            rc = uhd_.uhd_rx_streamer_recv(streamer_, buffers, maxSampsPerRecv_, &metadata_, 0.1, false, &n);
            if (metadata_) uhd_.uhd_rx_metadata_error_code(metadata_, &code);
        }
        if (rc != 0) {
            // An error while stopping is expected and is not reported as a lost stream.
            if (running_.load()) {
                logf("B210: recv error {}", rc);
                ended = true;
            }
            break;
        }
        n = std::min(n, maxSampsPerRecv_);  // never trust a count beyond the buffer
        if (n > 0) {
            if (!gotSamples && ppsStartTimeUnix_.load() > 0)
                logf("B210: first samples at {:.3f} (scheduled {:.0f})", unixNow(), ppsStartTimeUnix_.load());
            samplesReceived_ += static_cast<std::int64_t>(n);
            ringBuffer_->writeIQ(recvBuffer_.data(), static_cast<std::int64_t>(2 * n));
            std::int16_t blockPeak = 0;
            for (std::size_t i = 0; i < 2 * n; i += 8) {
                // The absolute value is taken as int because -32768 has no positive 16-bit
                // counterpart; it is limited to 32767.
                int m = std::min(std::abs(static_cast<int>(recvBuffer_[i])), 32767);
                blockPeak = std::max<std::int16_t>(blockPeak, static_cast<std::int16_t>(m));
            }
            heldPeak = std::max(heldPeak, blockPeak);
            // Publish once 100,000 samples have gathered, whatever the block size.
            sincePublish += static_cast<std::int64_t>(n);
            if (sincePublish >= 100000) {
                adcPeakRaw_ = heldPeak;
                // The held peak falls by 5% per publication, so a short burst fades from the
                // reading: 20000 starts the next round at 19000.
                heldPeak = static_cast<std::int16_t>(heldPeak * 0.95);
                sincePublish = 0;
            }
            gotSamples = true;
            emptyRun = 0;
        } else if (gotSamples) {
            ++emptyRun;
            ++timeoutCount_;
            // Eleven empty receives in a row, about 1.1 s when each runs to its timeout, end the
            // stream. Any samples in between reset the run.
            if (emptyRun >= 11) {
                logf("B210: excessive timeouts ({}) — USB may be failing", emptyRun);
                ended = true;
                break;
            }
        } else if (unixNow() > deadline) {
            logLine("B210: no samples after stream start — giving up");
            ended = true;
            break;
        }
        if (code == UHDLibrary::metadataOverflow) {
            // An overflow means samples were lost, but the stream goes on.
            ++overflowCount_;
        } else if (code == UHDLibrary::metadataLateCommand && !lateReported) {
            lateReported = true;
            logLine("B210: LATE_COMMAND — scheduled stream start was already in the past");
        }
    }
    logLine("B210: receive thread exiting");
    {
        std::lock_guard lock(ctlLock_);
        // A flag left set would let a later parkRecv() return before a new thread had really
        // parked.
        recvParked_ = false;
    }
    if (ended && running_.load()) {
        // Set before the handler runs, so code it triggers already sees the stream as ended. The
        // handler runs on this thread: calling stopStreaming() or disconnect() from inside it
        // would make the thread join itself.
        streamEnded_ = true;
        logLine("B210: stream ended unexpectedly — the source has stopped receiving");
        if (streamEndedHandler_) streamEndedHandler_();
    }
}

// The order matters: running_ is cleared so the loop leaves, the device is told to stop, the
// thread is joined, and only then are the streamer and buffer freed. Does nothing when no stream
// was started.
void B210Connection::stopStreaming() {
    if (!running_.load()) return;
    running_ = false;
    if (streamer_ && uhd_.uhd_rx_streamer_issue_stream_cmd) {
        std::lock_guard lock(uhdLock_);
        uhd_stream_cmd_t stop{UHDLibrary::streamModeStopContinuous, 0, true, 0, 0.0};
        uhd_.uhd_rx_streamer_issue_stream_cmd(streamer_, &stop);
    }
    if (thread_.joinable()) thread_.join();
    freeStreamer();
    std::int64_t samples = samplesReceived_.load();
    // Overflows per million samples: 3 in 60,000,000 give 0.05. With no samples the rate is 0,
    // avoiding a division by zero.
    double rate = samples > 0 ? static_cast<double>(overflowCount_.load()) * 1e6 / static_cast<double>(samples) : 0.0;
    logf("B210: stopped — {} samples, {} overflows ({:.2f}/M), {} timeouts", samples, overflowCount_.load(), rate,
         timeoutCount_.load());
}

// The stream goes first because its thread uses the metadata and device handles freed here.
// Handles are nulled, so a second call, such as the destructor's, frees nothing twice.
void B210Connection::disconnect() {
    stopStreaming();
    if (metadata_ && uhd_.uhd_rx_metadata_free) uhd_.uhd_rx_metadata_free(&metadata_);
    metadata_ = nullptr;
    if (usrp_ && uhd_.uhd_usrp_free) uhd_.uhd_usrp_free(&usrp_);
    usrp_ = nullptr;
    deviceName_.clear();
    deviceSerial_.clear();
    actualFrequency_ = 0;
    actualSampleRate_ = 0;
    actualGain_ = 0;
    logLine("B210: disconnected");
}

}  // namespace bm
