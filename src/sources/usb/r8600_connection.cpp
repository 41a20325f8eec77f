/*
 * Runs an IC-R8600 receiver over USB as a source of interleaved 16-bit I/Q samples. connect()
 * opens the streaming port, first loading firmware if the device is present under its loader ID.
 * configure() stores settings without sending them; startStreaming() sends them and queues a set
 * of asynchronous bulk reads. A completion hands its bytes to processLocked(), which finds the I/Q
 * boundary from sync markers, optionally removes DC and writes whole pairs to the ring, after
 * which the buffer is queued again. io_ guards the device, the reads and the decoder state; queue_
 * carries live setting changes and delayed re-queues. Shutdown must go in order: stop, cancel,
 * drain, close the device, free the buffers.
 */
#include "sources/usb/r8600_connection.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include "platform/log.h"
#include "sources/usb/fx3_boot.h"

namespace bm {

using namespace std::chrono_literals;

namespace {
constexpr auto commandTimeout = 1500ms;
constexpr auto transferTimeout = 250ms;
// Checked against the file's size before a line is read, so a wrong or huge file is refused
// without being parsed.
constexpr std::uintmax_t maxFirmwareFileBytes = 256 * 1024;
// After this many time-outs in a row (a whole round of transfers) re-queues are spaced out,
// doubling up to the ceiling, so a silent device costs no CPU.
constexpr int timeoutsBeforeBackoff = R8600Usb::nbuf;
// Shorter than the 1 s that stopStreaming() waits for the drain, because a buffer parked for this
// delay still counts as in flight.
constexpr auto maxBackoff = 500ms;

template <typename T>
T clampTo(T v, T lo, T hi) {
    return std::min(std::max(v, lo), hi);
}
double clampToR8600Range(double hz) { return clampTo(hz, R8600Config::freqMin, R8600Config::freqMax); }
}  // namespace

// Four bytes per complex sample times the target duration, rounded down to a multiple of 512 and
// capped at maxBufSize. Anything under 16896 (33 × 512) takes minBufSize instead. For example, a
// raw size of 20000 gives 39 × 512 = 19968.
int R8600Usb::chunkBytes(double rate) {
    const double raw = std::round(rate * 4 * targetChunkSeconds);
    if (raw < 16896) return minBufSize;
    return std::min(static_cast<int>(raw) / 512 * 512, maxBufSize);
}

// Accepts upper and lower case: "1aF0" gives 1A F0. An odd length or a single bad digit gives an
// empty vector, the same result as empty input, so callers must treat empty as malformed.
std::vector<std::uint8_t> R8600Firmware::decode(std::string_view hex) {
    if (hex.size() % 2 != 0) return {};
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::vector<std::uint8_t> out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0) return {};
        out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return out;
}

std::filesystem::path R8600Firmware::defaultPath() { return installedFirmwareDirectory() / "ic-r8600-iq.fw"; }

// Parses one record per line: a hex address and hex data, with '#' starting a comment. The last
// record must be "sum" and a 32-bit checksum. On failure it returns nullopt and sets error to text
// fit for the user; nothing goes to the device from here, so a bad file is refused before the
// first write.
std::optional<R8600Firmware> R8600Firmware::load(const std::filesystem::path& path, std::string& error) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        error = "no IC-R8600 firmware found. This program does not include the receiver maker's firmware; "
                "put " + path.filename().string() + " in " + path.parent_path().string();
        return std::nullopt;
    }
    const auto size = std::filesystem::file_size(path, ec);
    if (ec || size > maxFirmwareFileBytes) {
        error = "firmware file " + path.string() + " is too large";
        return std::nullopt;
    }
    std::ifstream in(path);
    std::string line;
    R8600Firmware fw;
    std::uint32_t sum = 0;
    std::optional<std::uint32_t> stored;
    int lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        std::istringstream fields(line);
        std::string a, b, extra;
        if (!(fields >> a)) continue;
        fields >> b >> extra;
        // Exactly two fields are allowed, and once the sum has been read any further record is
        // malformed. That catches files joined together or with lines added after the checksum.
        if (stored || b.empty() || !extra.empty()) {
            error = fmt::format("firmware file malformed at line {}", lineNo);
            return std::nullopt;
        }
        if (a == "sum") {
            const auto v = decode(b);
            if (v.size() != 4) {
                error = fmt::format("firmware file malformed at line {}", lineNo);
                return std::nullopt;
            }
            // The checksum is stored with its high byte first. The casts come before the shifts
            // because v[0] would otherwise promote to a signed int, and a value of 0x80 or more
            // shifted by 24 would not fit in it.
            stored = static_cast<std::uint32_t>(v[0]) << 24 | static_cast<std::uint32_t>(v[1]) << 16 |
                     static_cast<std::uint32_t>(v[2]) << 8 | v[3];
            continue;
        }
        const auto address = decode(a);
        auto bytes = decode(b);
        // The address is exactly two bytes, high byte first. The data must stay below 65536 bytes,
        // as the length field of a USB control transfer has 16 bits.
        if (address.size() != 2 || bytes.empty() || bytes.size() >= 65536) {
            error = fmt::format("firmware file malformed at line {}", lineNo);
            return std::nullopt;
        }
        // Sums the data bytes alone, modulo 2^32; addresses are not covered, so a changed address
        // does not show up as a checksum mismatch.
        for (auto v : bytes) sum += v;
        fw.sequence.push_back({static_cast<std::uint16_t>(address[0] << 8 | address[1]), std::move(bytes)});
    }
    if (!stored) {
        error = "firmware file has no checksum line";
        return std::nullopt;
    }
    if (*stored != sum) {
        error = fmt::format("firmware checksum mismatch (computed {:08x}, stored {:08x})", sum, *stored);
        return std::nullopt;
    }
    // A one-byte write to 0xE600 sets the controller's reset: 1 holds the CPU, 0 lets it run.
    auto isCpuControl = [](const Transfer& t, std::uint8_t v) {
        return t.wValue == 0xE600 && t.bytes.size() == 1 && t.bytes[0] == v;
    };
    // The sequence has to open with the hold and end with the release, with at least one record
    // between them. Otherwise the CPU could be running while its own program memory is being
    // overwritten.
    if (fw.sequence.size() < 3 || !isCpuControl(fw.sequence.front(), 1) || !isCpuControl(fw.sequence.back(), 0)) {
        error = "firmware file does not hold the controller in reset while loading";
        return std::nullopt;
    }
    return fw;
}

// Packs ten decimal digits two to a byte, lowest pair first. 145500000 Hz is 01 45 50 00 00 in
// pairs, so the result is 00 00 50 45 01. Digits above the tenth are dropped.
std::array<std::uint8_t, 5> R8600Connection::freqBCD(std::uint64_t hz) {
    std::array<std::uint8_t, 5> out{};
    for (int k = 0; k < 5; ++k) {
        const unsigned lo = hz % 10;
        hz /= 10;
        const unsigned hi = hz % 10;
        hz /= 10;
        out[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return out;
}

// Three decimal digits in two bytes, high byte first, the opposite order to freqBCD(): 128 becomes
// 01 28 and the maximum of 255 becomes 02 55.
std::array<std::uint8_t, 2> R8600Connection::gainBCD(int level) {
    level = clampTo(level, 0, 255);
    return {static_cast<std::uint8_t>(level / 100),
            static_cast<std::uint8_t>((level / 10 % 10) * 16 + level % 10)};
}

R8600Connection::R8600Connection(std::shared_ptr<UsbTransport> usb, std::int64_t bufferCapacity,
                                 std::optional<std::filesystem::path> firmwarePath)
    : sharedRing(std::make_shared<IQRingBuffer>(bufferCapacity)),
      ringBuffer(*sharedRing), usb_(std::move(usb)), firmwarePath_(std::move(firmwarePath)) {}

R8600Connection::~R8600Connection() {
    disconnect();
    queue_.sync();
    *alive_ = false;
}

// Reports at most one entry. The streaming ID is tried first, and the loader ID counts only when
// the streaming one is absent.
std::vector<R8600DiscoveredDevice> R8600Connection::findDevices(UsbTransport& usb) {
    std::vector<R8600DiscoveredDevice> found;
    if (usb.present(R8600Usb::vid, R8600Usb::pidStream))
        found.push_back({"IC-R8600", false});
    else if (usb.present(R8600Usb::vid, R8600Usb::pidLoader))
        found.push_back({"IC-R8600 (needs firmware)", true});
    logf("IC-R8600: found {} device(s)", found.size());
    return found;
}

std::string R8600Connection::lastError() const {
    std::lock_guard lock(io_);
    return lastError_;
}

int R8600Connection::iqResyncs() const {
    std::lock_guard lock(io_);
    return iqResyncs_;
}

// Loads the image through the boot loader and waits for the device to come back under its
// streaming ID. It must be called without io_ held, since it takes the lock itself to set
// lastError_.
bool R8600Connection::downloadFirmware() {
    logLine("IC-R8600: loader (0x0022) present — downloading firmware …");
    std::string error;
    const auto fw = R8600Firmware::load(firmwarePath_.value_or(R8600Firmware::defaultPath()), error);
    if (!fw) {
        logLine("IC-R8600: " + error);
        logLine("IC-R8600: firmware load failed");
        std::lock_guard lock(io_);
        lastError_ = error;
        return false;
    }
    UsbStatus st = UsbStatus::ok;
    auto loader = usb_->open(R8600Usb::vid, R8600Usb::pidLoader, st);
    if (!loader) {
        if (st == UsbStatus::noDevice) {
            logLine("IC-R8600: firmware load failed");
        } else {
            logLine("IC-R8600: could not open loader device: " + openFailureText(st));
            logLine("IC-R8600: firmware load failed");
        }
        std::lock_guard lock(io_);
        lastError_ = openFailureText(st);
        return false;
    }
    for (const auto& t : fw->sequence) {
        // Request 0xA0 to the vendor writes memory: wValue is the target address and the payload
        // is the data. The records go out in file order, which keeps the reset hold first and the
        // release last.
        loader->controlOut(0x40, 0xA0, t.wValue, 0, t.bytes, 2000ms);  // a failed write shows as no re-enumeration
        usb_->sleepFor(3ms);
    }
    // The release makes the loader device vanish from the bus, so its handle is closed before
    // polling for the new ID.
    loader.reset();
    // Up to 40 polls 150 ms apart, about 6 s in all, for the new firmware to start and enumerate.
    for (int i = 0; i < 40; ++i) {
        usb_->sleepFor(150ms);
        if (usb_->present(R8600Usb::vid, R8600Usb::pidStream)) {
            logLine("IC-R8600: re-enumerated as streaming device (0x0023)");
            return true;
        }
    }
    logLine("IC-R8600: did not see 0x0023 after firmware load");
    logLine("IC-R8600: firmware load failed");
    std::lock_guard lock(io_);
    lastError_ = "the I/Q port did not come back after the firmware download";
    return false;
}

// Returns false if already connected, leaving lastError_ as it was. Otherwise the old error is
// cleared first, and the failures reported by a false return set a new one.
bool R8600Connection::connect() {
    if (isConnected_) {
        logLine("IC-R8600: already connected");
        return false;
    }
    {
        std::lock_guard lock(io_);
        lastError_.clear();
    }
    usb_->reachBus();  // a bus it cannot reach is the start's reason, not "no device"
    if (!usb_->present(R8600Usb::vid, R8600Usb::pidStream)) {
        if (!usb_->present(R8600Usb::vid, R8600Usb::pidLoader)) {
            logLine("IC-R8600: no device found (neither 0x0022 nor 0x0023)");
            std::lock_guard lock(io_);
            lastError_ = "no device found";
            return false;
        }
        if (!downloadFirmware()) return false;
    }
    // A port that has just enumerated may not open at once, so there are up to four attempts, with
    // 200 ms of waiting while it is absent and 300 ms after a failed open.
    for (int attempt = 1; attempt <= 4; ++attempt) {
        if (!usb_->present(R8600Usb::vid, R8600Usb::pidStream)) {
            usb_->sleepFor(200ms);
            continue;
        }
        UsbStatus st = UsbStatus::ok;
        auto dev = usb_->open(R8600Usb::vid, R8600Usb::pidStream, st);
        if (dev) {
            deviceName_ = dev->productName().empty() ? "IC-R8600" : dev->productName();
            {
                std::lock_guard lock(io_);
                device_ = std::move(dev);
            }
            isConnected_ = true;
            logf("IC-R8600: opened streaming device \"{}\" (attempt {})", deviceName_, attempt);
            return true;
        }
        logf("IC-R8600: open attempt {} failed: {}", attempt, openFailureText(st));
        if (st == UsbStatus::permission) {
            // Retrying cannot help: the user has to grant access.
            std::lock_guard lock(io_);
            lastError_ = openFailureText(st);
            return false;
        }
        usb_->sleepFor(300ms);
    }
    logLine("IC-R8600: open failed after retries");
    std::lock_guard lock(io_);
    lastError_ = "open failed after retries";
    return false;
}

// Stores clamped settings and sends nothing; startStreaming() is what passes them to the receiver.
// The rate index is limited to 0..5 because it later indexes sampleRates and rateCodes.
void R8600Connection::configure(int sampleRateIndex, double frequencyHz, int rfGain, bool preamp, int attenDB,
                                int antenna, bool ipPlus, bool hfBPF, bool dcRemoval) {
    cfgRateIndex_ = clampTo(sampleRateIndex, 0, 5);
    cfgFrequency_ = clampToR8600Range(frequencyHz);
    cfgRFGain_ = clampTo(rfGain, 0, 255);
    cfgPreamp_ = preamp;
    cfgAttenDB_ = clampTo(attenDB, 0, 30);
    cfgAntenna_ = clampTo(antenna, 0, 2);
    cfgIPPlus_ = ipPlus;
    cfgHFBPF_ = hfBPF;
    cfgDCRemoval_ = dcRemoval;
    actualSampleRate_ = R8600Config::sampleRates[static_cast<std::size_t>(cfgRateIndex_)];
    actualFrequency_ = cfgFrequency_;
}

// Wraps the body as FE FE 96 E0 … FD and reads one reply, whose content is not used. The caller
// holds io_, and the write and the read may take 1.5 s apiece, during which completions wait for
// the lock. Without a device it does nothing, which covers commands still queued when disconnect()
// takes the device away.
void R8600Connection::sendCommandLocked(const std::vector<std::uint8_t>& body) {
    if (!device_) return;
    std::vector<std::uint8_t> frame{0xFE, 0xFE, 0x96, 0xE0};
    frame.insert(frame.end(), body.begin(), body.end());
    frame.push_back(0xFD);
    // Frames are padded to an even length: a two-byte body makes 4 + 2 + 1 = 7 bytes, so an FF
    // brings it to 8.
    if (frame.size() % 2) frame.push_back(0xFF);
    device_->bulkOut(R8600Usb::epCommand, frame, commandTimeout);
    std::uint8_t reply[64];
    std::size_t got = 0;
    device_->bulkIn(R8600Usb::epReply, reply, commandTimeout, got);
}

namespace {
// Fractions of a hertz are cut off. The value must already be clamped, as a negative one has no
// unsigned conversion.
std::vector<std::uint8_t> frequencyBody(double hz) {
    const auto bcd = R8600Connection::freqBCD(static_cast<std::uint64_t>(hz));
    return {0x05, bcd[0], bcd[1], bcd[2], bcd[3], bcd[4]};
}
// The attenuation goes out as BCD in whole tens, rounded down: 25 dB gives 2 × 16 = 0x20, which
// reads as 20.
std::vector<std::uint8_t> attenBody(int dB) { return {0x11, static_cast<std::uint8_t>((dB / 10) * 16)}; }
std::vector<std::uint8_t> gainBody(int g) {
    const auto bcd = R8600Connection::gainBCD(g);
    return {0x14, 0x02, bcd[0], bcd[1]};
}
}  // namespace

// Needs an open device and no stream running. The whole start happens under io_, so a completion
// from the first read cannot be processed until the remaining reads are queued.
bool R8600Connection::startStreaming() {
    if (!isConnected_ || isStreaming_) return false;
    const double rate = R8600Config::sampleRates[static_cast<std::size_t>(cfgRateIndex_)];
    {
        std::unique_lock lock(io_);
        if (!device_) return false;
        // The same body that stopStreaming() sends first, so a start begins from the same command
        // whether or not the receiver was stopped properly before.
        sendCommandLocked({0x1A, 0x13, 0x01, 0x00});
        usb_->sleepFor(20ms);
        sendCommandLocked({0x1A, 0x13, 0x00, 0x01});
        usb_->sleepFor(40ms);
        sendCommandLocked(frequencyBody(cfgFrequency_));
        sendCommandLocked(attenBody(cfgAttenDB_));
        sendCommandLocked({0x12, static_cast<std::uint8_t>(cfgAntenna_)});
        sendCommandLocked(gainBody(cfgRFGain_));
        sendCommandLocked({0x16, 0x02, static_cast<std::uint8_t>(cfgPreamp_ ? 1 : 0)});
        sendCommandLocked({0x16, 0x65, static_cast<std::uint8_t>(cfgIPPlus_ ? 1 : 0)});
        usb_->sleepFor(20ms);
        sendCommandLocked({0x1A, 0x13, 0x02, static_cast<std::uint8_t>(cfgHFBPF_ ? 1 : 0)});
        // Sent after tuning and the front-end settings; its last byte selects the sample rate.
        sendCommandLocked({0x1A, 0x13, 0x01, 0x01, 0x00, R8600Usb::rateCodes[static_cast<std::size_t>(cfgRateIndex_)]});

        streamBufSize_ = R8600Usb::chunkBytes(rate);
        logf("IC-R8600: transfer buffer {} bytes (~{:.0f} ms/transfer)", streamBufSize_,
             streamBufSize_ / (rate * 4) * 1000);
        staging_.assign(static_cast<std::size_t>(streamBufSize_), 0);
        buffers_.clear();
        for (int i = 0; i < R8600Usb::nbuf; ++i) {
            auto b = std::make_unique<Buffer>();
            b->data.assign(static_cast<std::size_t>(streamBufSize_), 0);
            buffers_.push_back(std::move(b));
        }
        // The ring and the decoder state are reset before the first read is queued. Carried bytes,
        // a half pair or alignment left from an earlier stream would otherwise be applied to the
        // new one.
        ringBuffer.reset();
        adcPeakRaw_ = 0;
        carryHasByte_ = false;
        iqAligned_ = false;
        inMarker_ = false;
        seekCount_ = 0;
        iqResyncs_ = 0;
        pendingSample_.reset();
        dcRemovalEnabled_ = cfgDCRemoval_;
        // Step of a one-pole average, 2π × corner / sample rate. A rate of 0 gives 0, which makes
        // processLocked() skip DC removal.
        dcMu_ = actualSampleRate_ > 0 ? static_cast<float>(2 * M_PI * R8600Usb::dcBlockCornerHz / actualSampleRate_) : 0.f;
        dcI_ = dcQ_ = 0;
        consecutiveTimeouts_ = 0;
        streamFailed_ = false;
        lastError_.clear();
        isStreaming_ = true;
        stopping_ = false;
        for (auto& b : buffers_) enqueueLocked(b.get());
    }
    logf("IC-R8600: streaming started ({} MS/s)", actualSampleRate_ / 1e6);
    return true;
}

// Queues one read into b, with io_ held by the caller. The transport writes straight into b->data,
// so the buffer must neither move nor be freed until the completion has run.
void R8600Connection::enqueueLocked(Buffer* b) {
    const UsbStatus st = device_->submitBulkIn(
        R8600Usb::epIQ, b->data.data(), static_cast<std::size_t>(streamBufSize_), transferTimeout,
        [this, b, alive = std::weak_ptr<bool>(alive_)](UsbStatus status, std::size_t n) {
            if (alive.expired()) return;
            onComplete(b, status, n);
        });
    if (st != UsbStatus::ok) {
        logLine("IC-R8600: enqueue failed: " + std::string(describe(st)));
        if (st == UsbStatus::noDevice) fail("device disconnected");
        return;
    }
    // Counted only when the submit was accepted, since a refused one brings no completion to count
    // it down. The held lock keeps a completion on another thread from decrementing first.
    ++inFlight_;
}

void R8600Connection::fail(const std::string& text) {
    // Called with io_ held. Logged once per stream; the engine sees streamFailed() and disconnects.
    if (streamFailed_.exchange(true)) return;
    lastError_ = text;
    logLine("IC-R8600: stream stopped: " + text);
}

// Handles the end of one read: counts it down, processes what arrived, then re-queues the buffer
// at once or after a delay. The count drops before any return, because stopStreaming() waits for
// it to reach zero.
void R8600Connection::onComplete(Buffer* b, UsbStatus status, std::size_t n) {
    std::unique_lock lock(io_);
    --inFlight_;
    drained_.notify_all();
    if (status == UsbStatus::noDevice || status == UsbStatus::stall) {
        // Re-queueing on a vanished or stalled pipe fails at once, again and again: stop here.
        fail(status == UsbStatus::noDevice ? "device disconnected" : "I/Q endpoint stalled");
        return;
    }
    // The data is used whatever the remaining statuses say, so bytes received before a time-out
    // are kept. An empty staging_ means the stream has been torn down.
    if (n > 0 && !staging_.empty()) processLocked(b->data.data(), n);
    if (stopping_ || status == UsbStatus::cancelled || staging_.empty() || streamFailed_) return;
    // The count is shared by all buffers, and any data resets it. An empty transfer with status ok
    // changes nothing.
    if (n > 0) {
        consecutiveTimeouts_ = 0;
    } else if (status != UsbStatus::ok) {
        ++consecutiveTimeouts_;
    }
    if (consecutiveTimeouts_ < timeoutsBeforeBackoff) {
        enqueueLocked(b);
        return;
    }
    // A silent device: space the re-queues out instead of spinning.
    const int excess = std::min(consecutiveTimeouts_ - timeoutsBeforeBackoff, 6);
    // 10 ms doubles with each further time-out: 10, 20, 40, 80, 160, 320, then 640, which the
    // ceiling cuts to 500 ms.
    const auto delay = std::min<std::chrono::milliseconds>(10ms * (1 << excess), maxBackoff);
    // Equality, not >=, so the message appears once for a run of silence.
    if (consecutiveTimeouts_ == timeoutsBeforeBackoff) logLine("IC-R8600: no data from the I/Q port — retrying slower");
    ++inFlight_;  // still owned by the stream while it waits
    queue_.postAfter(delay, [this, b, alive = std::weak_ptr<bool>(alive_)] {
        if (alive.expired()) return;
        std::lock_guard l(io_);
        --inFlight_;
        drained_.notify_all();
        // Checked again because a stop, a failure or a disconnect may have come during the delay.
        if (!stopping_ && !streamFailed_ && device_) enqueueLocked(b);
    });
}

// Turns raw bytes into aligned samples. Samples are little-endian and may straddle two transfers,
// so an odd byte is kept in carryByte_ and an odd sample in pendingSample_ for the next call.
// Needs n of at least 1, because p[0] is read when a byte was carried over.
void R8600Connection::processLocked(const std::uint8_t* p, std::size_t n) {
    std::int16_t* staging = staging_.data();
    const std::int64_t w = ringBuffer.writePosition();
    // The peak falls by a tenth per transfer unless a larger sample arrives: 10000 becomes 9000.
    // It is measured before DC removal, so it shows the raw level.
    int peak = static_cast<int>(adcPeakRaw_.load() * 0.9);
    std::size_t out = 0;
    if (pendingSample_) {
        staging[0] = *pendingSample_;
        out = 1;
        pendingSample_.reset();
    }
    auto handle = [&](std::int16_t v) {
        // Marker values never reach the ring, and several in a row count as one marker.
        if (static_cast<std::uint16_t>(v) == R8600Usb::syncSample) {
            inMarker_ = true;
            return;
        }
        if (inMarker_) {
            inMarker_ = false;
            if (iqAligned_) {
                if ((w + static_cast<std::int64_t>(out)) % 2 != 0) {
                    ++iqResyncs_;
                    if (out > 0) --out;
                    if (iqResyncs_ <= 3) logf("IC-R8600: I/Q re-locked at marker (resync #{})", iqResyncs_);
                }
            } else {
                iqAligned_ = true;
                logf("IC-R8600: I/Q aligned ({} samples discarded to marker)", seekCount_);
            }
        } else if (!iqAligned_) {
            ++seekCount_;
            if (seekCount_ < 65536) return;
            iqAligned_ = true;
            logf("IC-R8600: WARNING no sync marker in {} samples", seekCount_);
        }
        if (out >= staging_.size()) return;  // cannot happen: one value per two bytes plus one
        staging[out++] = v;
        peak = std::max(peak, std::abs(static_cast<int>(v)));
    };
    std::size_t j = 0;
    if (carryHasByte_) {
        handle(static_cast<std::int16_t>(carryByte_ | p[0] << 8));
        carryHasByte_ = false;
        j = 1;
    }
    for (; j + 1 < n; j += 2) handle(static_cast<std::int16_t>(p[j] | p[j + 1] << 8));
    if (j < n) {
        carryByte_ = p[j];
        carryHasByte_ = true;
    }
    if (out % 2) {
        --out;
        pendingSample_ = staging[out];
    }
    if (dcRemovalEnabled_ && out >= 1 && dcMu_ > 0) {
        for (std::size_t k = 0; k < out; ++k) {
            const auto x = static_cast<float>(staging[k]);
            float& est = (k % 2 == 0) ? dcI_ : dcQ_;
            est += dcMu_ * (x - est);
            const float y = std::round(x - est);
            staging[k] = static_cast<std::int16_t>(std::clamp(y, -32768.f, 32767.f));
        }
    }
    if (out >= 1) ringBuffer.writeIQ(staging, static_cast<std::int64_t>(out));
    // The magnitude of -32768 is 32768, which does not fit in 16 bits, hence the limit.
    adcPeakRaw_ = static_cast<std::int16_t>(std::min(peak, 32767));
}

// Clearing isStreaming_ first stops sendLive() from posting more commands; stopping_, set under
// io_, keeps completions from re-queueing their buffers.
void R8600Connection::stopStreaming() {
    if (!isStreaming_) return;
    isStreaming_ = false;
    {
        std::lock_guard lock(io_);
        stopping_ = true;
        sendCommandLocked({0x1A, 0x13, 0x01, 0x00});
        sendCommandLocked({0x1A, 0x13, 0x00, 0x00});
    }
    UsbDevice* dev = nullptr;
    {
        std::lock_guard lock(io_);
        dev = device_.get();
    }
    // Called without io_, because the completions that the cancel brings about need that lock.
    if (dev) dev->cancelBulkIn(R8600Usb::epIQ);
    {
        std::unique_lock lock(io_);
        // Also waits for buffers parked by the back-off, as they are counted in inFlight_. After 1
        // s it goes on regardless.
        drained_.wait_for(lock, 1s, [this] { return inFlight_ <= 0; });
        // Late completions find no staging area and do nothing but count down.
        staging_.clear();
        staging_.shrink_to_fit();
    }
    // Buffers stay allocated until the next start or disconnect: a completion that outlived the
    // drain wait may still be writing into one.
    logf("IC-R8600: streaming stopped — {} samples, {} overflows", samplesReceived(), overflowCount());
}

// Sends a command from queue_, so the caller does not wait for the USB exchange. When nothing is
// streaming the command is dropped.
void R8600Connection::sendLive(std::vector<std::uint8_t> body) {
    if (!isStreaming_) return;
    queue_.post([this, body = std::move(body), alive = std::weak_ptr<bool>(alive_)] {
        if (alive.expired()) return;
        std::lock_guard lock(io_);
        sendCommandLocked(body);
    });
}

void R8600Connection::setFrequency(double hz) {
    const double f = clampToR8600Range(hz);
    actualFrequency_ = f;
    sendLive(frequencyBody(f));
}

void R8600Connection::setRFGain(int gain) {
    cfgRFGain_ = clampTo(gain, 0, 255);
    sendLive(gainBody(cfgRFGain_));
}

// Keeps the exact value, though attenBody() sends whole tens: 15 is stored as 15 and sent as 10
// dB.
void R8600Connection::setAttenDB(int dB) {
    cfgAttenDB_ = clampTo(dB, 0, 30);
    sendLive(attenBody(cfgAttenDB_));
}

void R8600Connection::setAntenna(int n) {
    cfgAntenna_ = clampTo(n, 0, 2);
    sendLive({0x12, static_cast<std::uint8_t>(cfgAntenna_)});
}

void R8600Connection::setIPPlus(bool on) {
    cfgIPPlus_ = on;
    sendLive({0x16, 0x65, static_cast<std::uint8_t>(on ? 1 : 0)});
}

void R8600Connection::setHFBPF(bool on) {
    cfgHFBPF_ = on;
    sendLive({0x1A, 0x13, 0x02, static_cast<std::uint8_t>(on ? 1 : 0)});
}

// Switched on queue_ under io_, so the change falls between two transfers and never inside one.
// Turning it on restarts both averages from zero instead of using stale ones.
void R8600Connection::setDCRemoval(bool on) {
    cfgDCRemoval_ = on;
    queue_.post([this, on, alive = std::weak_ptr<bool>(alive_)] {
        if (alive.expired()) return;
        std::lock_guard lock(io_);
        dcRemovalEnabled_ = on;
        if (on) dcI_ = dcQ_ = 0;
    });
}

// Can be called again, as the destructor does after an earlier disconnect: the second call finds
// no device and logs nothing.
void R8600Connection::disconnect() {
    stopStreaming();
    queue_.sync();
    std::unique_ptr<UsbDevice> dev;
    {
        std::lock_guard lock(io_);
        // Moved out under the lock but destroyed after it is released, since late completions need
        // io_ to finish.
        dev = std::move(device_);
    }
    dev.reset();  // waits for late completions before the buffers go
    {
        std::lock_guard lock(io_);
        buffers_.clear();
    }
    const bool was = isConnected_.exchange(false);
    deviceName_.clear();
    actualFrequency_ = 0;
    actualSampleRate_ = 0;
    if (was) logLine("IC-R8600: disconnected");
}

}  // namespace bm
