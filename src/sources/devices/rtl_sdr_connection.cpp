/*
 * Finds and opens RTL-SDR receivers through librtlsdr and turns their byte stream into 16-bit I/Q
 * in a shared ring. The calls run connect, configure, startStreaming, with stopStreaming or
 * disconnect to end. While streaming, one receive thread does the reads; the setters only leave
 * requests under ctrlLock_, which that thread picks up between two reads. Library functions are
 * tested for null before use, so a library lacking an optional one loses that feature and the rest
 * still works. After a read error the thread ends by itself, sets streamEnded_ and calls the
 * handler.
 */
#include "sources/devices/rtl_sdr_connection.h"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>

#include "platform/log.h"
#include "platform/number_format.h"
#include "platform/thread.h"

namespace bm {
namespace {

std::string newId() {
    // One generator per thread, seeded once, so no lock is needed.
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    return fmt::format("{:016x}{:016x}", rng(), rng());
}

// Text up to the first zero byte, with invalid UTF-8 bytes replaced.
std::string cText(const char* bytes, std::size_t size) {
    std::string raw(bytes, strnlen(bytes, size));
    std::string out;
    for (std::size_t i = 0; i < raw.size();) {
        auto c = static_cast<unsigned char>(raw[i]);
        // The lead byte gives the number of continuation bytes, or -1 when it can't start a
        // character: 0xC0 and 0xC1 would be overlong, and above 0xF4 lies past the Unicode range.
        int extra = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 && c >= 0xC2 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 && c <= 0xF4 ? 3 : -1;
        // The last continuation byte must lie inside the text. With "A\xC3", i = 1 and extra = 1
        // give 2 < 2, so the cut-off character is replaced.
        bool ok = extra >= 0 && i + static_cast<std::size_t>(extra) < raw.size() + (extra == 0);
        for (int k = 1; ok && k <= extra; ++k)
            ok = (static_cast<unsigned char>(raw[i + static_cast<std::size_t>(k)]) & 0xC0) == 0x80;
        if (!ok) {
            out += "\xEF\xBF\xBD";
            // Skipping one byte only lets a valid character right after the bad byte still be
            // decoded.
            ++i;
            continue;
        }
        out.append(raw, i, static_cast<std::size_t>(extra) + 1);
        i += static_cast<std::size_t>(extra) + 1;
    }
    return out;
}

}  // namespace

// Gives an empty list when the library is absent. Each scan makes new ids, so an id can't match a
// device across two scans; the index is what connect takes. A device whose USB strings can't be
// read is still listed.
std::vector<RTLSDRDiscoveredDevice> RTLSDRConnection::findDevices(RTLSDRLibrary& rtl) {
    std::vector<RTLSDRDiscoveredDevice> out;
    if (!rtl.isAvailable || !rtl.rtlsdr_get_device_count) return out;
    std::uint32_t count = rtl.rtlsdr_get_device_count();
    for (std::uint32_t i = 0; i < count; ++i) {
        RTLSDRDiscoveredDevice d;
        d.id = newId();
        d.index = static_cast<int>(i);
        if (rtl.rtlsdr_get_device_name) {
            if (const char* name = rtl.rtlsdr_get_device_name(i)) d.name = cText(name, 256);
        }
        if (rtl.rtlsdr_get_device_usb_strings) {
            char m[256] = {}, p[256] = {}, s[256] = {};
            if (rtl.rtlsdr_get_device_usb_strings(i, m, p, s) == 0) {
                d.manufacturer = cText(m, sizeof m);
                d.product = cText(p, sizeof p);
                d.serial = cText(s, sizeof s);
            }
        }
        out.push_back(std::move(d));
    }
    logf("RTL-SDR: found {} device(s)", count);
    return out;
}

RTLSDRConnection::RTLSDRConnection(std::int64_t bufferCapacity, RTLSDRLibrary& rtl)
    : rtl_(rtl), ringBuffer_(std::make_shared<IQRingBuffer>(bufferCapacity)) {}

// The receive thread has to be joined before the members go, since destroying a joinable
// std::thread terminates the process.
RTLSDRConnection::~RTLSDRConnection() { disconnect(); }

bool RTLSDRConnection::connect(int deviceIndex) {
    if (!rtl_.isAvailable || !rtl_.rtlsdr_open) {
        logLine("RTL-SDR: librtlsdr not available");
        return false;
    }
    if (dev_) {
        logLine("RTL-SDR: already connected");
        return false;
    }
    RTLSDRLibrary::Dev* dev = nullptr;
    // A negative index never reaches the library, where the cast would turn -1 into 4294967295.
    int rc = deviceIndex < 0 ? -1 : rtl_.rtlsdr_open(&dev, static_cast<std::uint32_t>(deviceIndex));
    if (rc != 0 || !dev) {
        logf("RTL-SDR: rtlsdr_open({}) failed: {}", deviceIndex, rc);
        dev_ = nullptr;
        return false;
    }
    dev_ = dev;
    auto index = static_cast<std::uint32_t>(deviceIndex);
    if (rtl_.rtlsdr_get_device_name) {
        if (const char* name = rtl_.rtlsdr_get_device_name(index)) deviceName_ = cText(name, 256);
    }
    if (rtl_.rtlsdr_get_device_usb_strings) {
        char m[256] = {}, p[256] = {}, s[256] = {};
        if (rtl_.rtlsdr_get_device_usb_strings(index, m, p, s) == 0) deviceSerial_ = cText(s, sizeof s);
    }
    // disconnect keeps the old gain table, so it is emptied here before the new tuner is asked.
    gainStepsTenths_.clear();
    if (rtl_.rtlsdr_get_tuner_gains) {
        // With a null pointer the library only returns the number of steps; the second call fills
        // the list. If that one yields nothing, the table stays empty and snapGainTenths passes
        // requests through unchanged.
        int n = rtl_.rtlsdr_get_tuner_gains(dev_, nullptr);
        // A tuner has a few dozen steps; anything beyond is not a gain table.
        if (n >= 1 && n <= 1024) {
            std::vector<int> steps(static_cast<std::size_t>(n));
            int got = rtl_.rtlsdr_get_tuner_gains(dev_, steps.data());
            if (got >= 1) steps.resize(static_cast<std::size_t>(std::min(got, n)));
            gainStepsTenths_ = got >= 1 ? steps : std::vector<int>{};
        }
    }
    samplesReceived_ = 0;
    overflowCount_ = 0;
    adcPeakRaw_ = 0;
    logf("RTL-SDR: opened device {}: {} [{}], {} gain steps", deviceIndex, deviceName_, deviceSerial_,
         gainStepsTenths_.size());
    return true;
}

// Picks the step nearest to the request: with steps 0, 9 and 14, a request of 12 gives 14. On a
// tie the step listed first stays.
int RTLSDRConnection::snapGainTenths(int tenths) const {
    if (gainStepsTenths_.empty()) return tenths;
    int best = gainStepsTenths_.front();
    for (int step : gainStepsTenths_)
        if (std::abs(step - tenths) < std::abs(best - tenths)) best = step;
    return best;
}

void RTLSDRConnection::applyFrequency(double hz) {
    if (!dev_ || !rtl_.rtlsdr_set_center_freq) return;
    // The clamp also keeps the value within 32 bits for the cast below.
    double f = std::clamp(hz, RTLSDRConfig::freqMin, RTLSDRConfig::freqMax);
    rtl_.rtlsdr_set_center_freq(dev_, static_cast<std::uint32_t>(f));
    // Zero means the tuner's frequency could not be read back; the clamped request is then
    // recorded instead.
    std::uint32_t back = rtl_.rtlsdr_get_center_freq ? rtl_.rtlsdr_get_center_freq(dev_) : 0;
    actualFrequency_ = back != 0 ? static_cast<double>(back) : f;
}

void RTLSDRConnection::configure(double sampleRateHz, double frequencyHz, int gainTenths, bool manualGain,
                                 bool agcOn, bool biasTee) {
    if (!dev_) return;
    if (rtl_.rtlsdr_set_sample_rate) {
        rtl_.rtlsdr_set_sample_rate(dev_, static_cast<std::uint32_t>(sampleRateHz));
        std::uint32_t back = rtl_.rtlsdr_get_sample_rate ? rtl_.rtlsdr_get_sample_rate(dev_) : 0;
        actualSampleRate_ = back != 0 ? static_cast<double>(back) : sampleRateHz;
        // Bandwidth 0 lets the library choose the filter from the sample rate, so this follows the
        // rate change.
        if (rtl_.rtlsdr_set_tuner_bandwidth) rtl_.rtlsdr_set_tuner_bandwidth(dev_, 0);
        logLine("RTL-SDR: sample rate set to " + formatDescription(actualSampleRate_.load() / 1e6) + " MS/s");
    }
    if (rtl_.rtlsdr_set_tuner_gain_mode) rtl_.rtlsdr_set_tuner_gain_mode(dev_, manualGain ? 1 : 0);
    // librtlsdr takes a gain only in manual mode, hence after the mode call. In automatic mode the
    // recorded gain is left as it was.
    if (manualGain && rtl_.rtlsdr_set_tuner_gain) {
        int g = snapGainTenths(gainTenths);
        rtl_.rtlsdr_set_tuner_gain(dev_, g);
        actualGainTenths_ = g;
    }
    if (rtl_.rtlsdr_set_agc_mode) rtl_.rtlsdr_set_agc_mode(dev_, agcOn ? 1 : 0);
    if (rtl_.rtlsdr_set_bias_tee) rtl_.rtlsdr_set_bias_tee(dev_, biasTee ? 1 : 0);
    applyFrequency(frequencyHz);
}

// Stores the request and returns without touching the device; a second call before the next pass
// replaces the first. With no receive thread running, it waits for the next stream's first pass.
void RTLSDRConnection::setFrequency(double hz) {
    std::lock_guard lock(ctrlLock_);
    pendingFreqHz_ = hz;
}
void RTLSDRConnection::setGainTenths(int tenths) {
    std::lock_guard lock(ctrlLock_);
    pendingGainTenths_ = tenths;
}
void RTLSDRConnection::setManualGainMode(bool on) {
    std::lock_guard lock(ctrlLock_);
    pendingManualGainMode_ = on;
}
void RTLSDRConnection::setAGC(bool on) {
    std::lock_guard lock(ctrlLock_);
    pendingAgc_ = on;
}
void RTLSDRConnection::setBiasTee(bool on) {
    std::lock_guard lock(ctrlLock_);
    pendingBiasTee_ = on;
}

std::int16_t RTLSDRConnection::convert(const std::uint8_t* bytes, std::size_t n, std::int16_t* out) {
    float peak = 0;
    for (std::size_t i = 0; i < n; ++i) {
        float x = (static_cast<float>(bytes[i]) - 127.4f) * 256.0f;
        peak = std::max(peak, std::fabs(x));
        out[i] = static_cast<std::int16_t>(x);  // conversion truncates toward zero
    }
    return static_cast<std::int16_t>(std::min(peak, 32767.0f));
}

bool RTLSDRConnection::startStreaming() {
    if (!dev_ || !rtl_.rtlsdr_reset_buffer) {
        logLine("RTL-SDR: missing handles for streaming");
        return false;
    }
    if (running_.load()) {
        // A thread that ended on a read error is replaced, not reported as running.
        if (!streamEnded_.load()) return false;
        // running_ stays true after a read error, so this call does join the finished thread.
        // Assigning a new one over a joinable std::thread would terminate the process.
        stopStreaming();
    }
    readBuffer_.assign(static_cast<std::size_t>(readBlockBytes_), 0);
    // One int16 per input byte, so both buffers have the same element count.
    stagingI16_.assign(static_cast<std::size_t>(readBlockBytes_), 0);
    ringBuffer_->reset();
    rtl_.rtlsdr_reset_buffer(dev_);
    // Set before the thread starts, or its loop could see false and exit at once. streamEnded_ is
    // likewise cleared first, so an early read error isn't wiped out.
    running_ = true;
    streamEnded_ = false;
    samplesReceived_ = 0;
    overflowCount_ = 0;
    std::optional<std::thread> thread = tryStartThread([this] { receiveLoop(); });
    if (!thread) {
        logf("RTL-SDR: ⚠️ not streaming — {}", kNoThreadReason);
        running_ = false;
        throw ThreadsRefused();
    }
    thread_ = std::move(*thread);
    logLine("RTL-SDR: streaming started");
    return true;
}

void RTLSDRConnection::receiveLoop() {
    if (!dev_ || !rtl_.rtlsdr_read_sync || readBuffer_.empty() || stagingI16_.empty()) {
        logLine("RTL-SDR: receiveLoop missing handles");
        return;
    }
    setCurrentThreadName("RTL-SDR rx");
    requestRealtimePriority("RTL-SDR", sched_get_priority_max(SCHED_FIFO));
    std::int16_t p = 0;
    std::int64_t c = 0;
    while (running_.load()) {
        std::optional<double> freq;
        std::optional<int> gain;
        std::optional<bool> manual, agc, bias;
        {
            // Swapping takes the requests and leaves the slots empty. The lock is dropped before
            // the device calls, so a setter never waits for them.
            std::lock_guard lock(ctrlLock_);
            freq.swap(pendingFreqHz_);
            gain.swap(pendingGainTenths_);
            manual.swap(pendingManualGainMode_);
            agc.swap(pendingAgc_);
            bias.swap(pendingBiasTee_);
        }
        if (dev_) {
            // Mode goes before gain, as in configure, so switching to manual and setting a gain
            // work in the same pass.
            if (manual && rtl_.rtlsdr_set_tuner_gain_mode) rtl_.rtlsdr_set_tuner_gain_mode(dev_, *manual ? 1 : 0);
            if (gain && rtl_.rtlsdr_set_tuner_gain) {
                int g = snapGainTenths(*gain);
                rtl_.rtlsdr_set_tuner_gain(dev_, g);
                actualGainTenths_ = g;
            }
            if (agc && rtl_.rtlsdr_set_agc_mode) rtl_.rtlsdr_set_agc_mode(dev_, *agc ? 1 : 0);
            if (bias && rtl_.rtlsdr_set_bias_tee) rtl_.rtlsdr_set_bias_tee(dev_, *bias ? 1 : 0);
            if (freq) applyFrequency(*freq);
        }
        int n = 0;
        int rc = rtl_.rtlsdr_read_sync(dev_, readBuffer_.data(), readBlockBytes_, &n);
        if (rc != 0) {
            // An error after stopStreaming has cleared running_ is part of a wanted stop and isn't
            // reported.
            if (running_.load()) {
                logf("RTL-SDR: read_sync error {}", rc);
                streamEnded_ = true;
            }
            break;
        }
        // Only whole I/Q pairs, and never more than was asked for.
        n = std::clamp(n, 0, readBlockBytes_) & ~1;
        if (n > 0) {
            // Counts blocks that came back short, not ring overflows; a read of zero bytes isn't
            // counted.
            if (n < readBlockBytes_) ++overflowCount_;
            std::int16_t m = convert(readBuffer_.data(), static_cast<std::size_t>(n), stagingI16_.data());
            p = std::max(p, m);
            ringBuffer_->writeIQ(stagingI16_.data(), n);
            samplesReceived_ += n / 2;
            c += n / 2;
            // Publishes the peak once at least 100000 pairs have come in, about 49 ms at 2.048
            // MS/s. The held peak then decays by 5 %, 32665 to 31031, so the level falls gradually
            // after a strong signal.
            if (c >= 100000) {
                adcPeakRaw_ = p;
                p = static_cast<std::int16_t>(p * 0.95);
                c = 0;
            }
        }
    }
    logLine("RTL-SDR: receive thread exiting");
    if (streamEnded_.load()) {
        logLine("RTL-SDR: stream ended unexpectedly — the source has stopped receiving");
        // Runs on the receive thread, so the handler must not call stopStreaming or disconnect
        // itself: the join would be the thread waiting for itself.
        if (streamEndedHandler_) streamEndedHandler_();
    }
}

void RTLSDRConnection::stopStreaming() {
    if (!running_.load()) return;
    running_ = false;
    // The flag doesn't interrupt a read in progress, so the join lasts until that read returns.
    // The buffers are cleared only afterwards because the loop still uses them.
    if (thread_.joinable()) thread_.join();
    readBuffer_.clear();
    stagingI16_.clear();
    logf("RTL-SDR: stopped — {} samples, {} short reads", samplesReceived_.load(), overflowCount_.load());
}

void RTLSDRConnection::disconnect() {
    // The thread uses dev_, so it has to end before the handle is closed.
    stopStreaming();
    if (dev_) {
        // Switches off the antenna supply while the handle still exists.
        if (rtl_.rtlsdr_set_bias_tee) rtl_.rtlsdr_set_bias_tee(dev_, 0);
        if (rtl_.rtlsdr_close) rtl_.rtlsdr_close(dev_);
        dev_ = nullptr;
        deviceName_.clear();
        deviceSerial_.clear();
        actualFrequency_ = 0;
        actualSampleRate_ = 0;
        actualGainTenths_ = 0;
    }
    logLine("RTL-SDR: disconnected");
}

}  // namespace bm
