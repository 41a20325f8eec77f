/*
 * Runs the receiver as a stream: bulk reads from the FX3 are copied into chunks, posted to dsp_,
 * down-converted by a DDCChain and handed to iqHandler. prepare() finds the device, loads firmware
 * if only the boot loader is there, and opens it. start() builds the chain and submits the reads,
 * which are submitted again as they complete until stop() or a lost device. mutex_ guards the
 * counters, the chunk pool and running_, which USB callbacks and dsp_ jobs share.
 */
#include "sources/usb/fx3_radio.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace bm {

namespace {

std::string rateText(double v) {
    std::string s = fmt::format("{}", v);
    if (s.find_first_of(".en") == std::string::npos) s += ".0";
    return s;
}

// The negated test also sends NaN to the minimum, so no NaN reaches the oscillator.
double clampFrequency(double hz) {
    if (!(hz > FX3Radio::frequencyMin)) return FX3Radio::frequencyMin;
    return std::min(hz, FX3Radio::frequencyMax);
}

constexpr char firmwareFileName[] = "ROZI_FX3_rand20.img";

}  // namespace

std::vector<double> FX3Radio::supportedOutputRates(double inputRate) {
    std::vector<double> rates;
    for (int k = 1; k <= 7; ++k) rates.push_back(inputRate / static_cast<double>(1 << k));
    return rates;
}

std::filesystem::path FX3Radio::defaultFirmwarePath() { return installedFirmwareDirectory() / firmwareFileName; }

FX3Radio::FX3Radio(std::shared_ptr<UsbTransport> usb, Config config) : usb_(std::move(usb)), config_(std::move(config)) {}

FX3Radio::~FX3Radio() {
    stop();
    *alive_ = false;
    device_.reset();
}

std::filesystem::path FX3Radio::firmwareImagePath() const {
    // A configured path is returned unchecked; FX3BootImage::load reports it if no file is there.
    if (config_.firmwarePath) return *config_.firmwarePath;
    const auto path = defaultFirmwarePath();
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec))
        throw FX3Error(FX3Error::Kind::badFirmwareImage,
                       fmt::format("no FX3 firmware found. This program does not include the receiver "
                                   "maker's firmware; put {} in {}",
                                   firmwareFileName, path.parent_path().string()));
    return path;
}

// Does nothing once a device is open. device_ is set only at the end, so a throw on the way leaves
// it null and the next call starts afresh.
void FX3Radio::prepare() {
    if (device_) return;
    usb_->reachBus();  // a bus it cannot reach is the start's reason, not "no device"
    const FX3DeviceState state = fx3DeviceState(*usb_);
    if (state == FX3DeviceState::absent) throw FX3Error::deviceNotFound();
    if (state == FX3DeviceState::bootloader) {
        const auto path = firmwareImagePath();
        say("FX3 in bootloader — loading firmware (" + path.filename().string() + ")");
        fx3LoadFirmware(*usb_, path, logHandler);
    }
    if (!usb_->present(FX3::vid, FX3::pidRunning)) throw FX3Error::deviceNotFound();
    UsbStatus st = UsbStatus::ok;
    auto dev = usb_->open(FX3::vid, FX3::pidRunning, st);
    if (!dev) {
        if (st == UsbStatus::noDevice) throw FX3Error::deviceNotFound();
        if (st == UsbStatus::permission) throw FX3Error(FX3Error::Kind::permission, openFailureText(st));
        throw FX3Error(FX3Error::Kind::usb, "cannot open interface: " + std::string(describe(st)));
    }
    std::uint32_t info = 0;
    // A device that does not answer this query is still used; its info word is then 0.
    try {
        info = fx3VendorIn32(*dev, FX3::TESTFX3);
    } catch (const FX3Error&) {
        info = 0;
    }
    deviceInfo_ = info;
    const unsigned model = info & 0xFF;
    say(fmt::format("TESTFX3 0x{:08x} (model 0x{:02x}{})", info, model, model == 2 ? " HF103" : ""));
    try {
        fx3VendorOut(*dev, FX3::GPIOFX3, 0, 0, {0, 0, 0, 0});
    } catch (const FX3Error&) {
    }
    device_ = std::move(dev);
}

void FX3Radio::start(double centerFrequency, double outputRate) {
    prepare();
    if (!device_) throw FX3Error::deviceNotFound();
    if (isStreaming_) stop();

    const double r = config_.inputRate / outputRate;
    const double d = std::round(r);
    // 64e6 over 2e6 gives 32, and 32 & 31 is 0, so it passes; 64e6 over 3e6 gives 21.33, which
    // fails r == d. The range tests come before the casts because converting an infinite or huge
    // double to int is undefined.
    const bool ok = std::isfinite(r) && r == d && d >= 2 && d <= 256 &&
                    (static_cast<int>(d) & (static_cast<int>(d) - 1)) == 0;
    if (!ok)
        throw FX3Error(FX3Error::Kind::invalidConfiguration,
                       fmt::format("outputRate must be inputRate/2^k (got {}, input {})", rateText(outputRate),
                                   rateText(config_.inputRate)));
    const double hz = clampFrequency(centerFrequency);
    outputRate_ = outputRate;
    centerFrequency_ = hz;
    decim_ = static_cast<int>(d);
    // Built in a dsp_ job because processChunk and setTune reach chain_ from there as well; sync()
    // waits so that it exists before the first block arrives.
    dsp_.post([this, hz] { chain_ = std::make_unique<DDCChain>(hz, config_.inputRate, decim_, 63); });
    dsp_.sync();

    fx3VendorOut(*device_, FX3::STARTFX3, 0, 0, {0, 0, 0, 0});

    // Submitted reads hold raw Transfer pointers, so this list must not change while a read is
    // outstanding.
    transfers_.clear();
    for (int i = 0; i < config_.numBuffers; ++i) {
        auto t = std::make_unique<Transfer>();
        t->data.resize(static_cast<std::size_t>(config_.bufferBytes));
        transfers_.push_back(std::move(t));
    }
    {
        // The lock spans the reset and the submissions: an early completion waits in onComplete
        // until the counters are zeroed and the whole set is submitted.
        std::lock_guard lock(mutex_);
        running_ = true;
        totalBytes_ = 0;
        backlog_ = 0;
        maxBacklog_ = 0;
        usbErrors_ = 0;
        droppedBlocks_ = 0;
        pendingDropInput_ = 0;
        deviceLost_ = false;
        active_ = 0;
        streamStart_ = Clock::real().now();
        for (auto& t : transfers_) enqueueLocked(t.get());
    }
    isStreaming_ = true;
}

// Needs mutex_ held. The read is counted before it is submitted, and a refused one is taken back
// at once because no completion will follow for it.
void FX3Radio::enqueueLocked(Transfer* t) {
    ++active_;
    const UsbStatus st = device_->submitBulkIn(
        FX3::epIn, t->data.data(), t->data.size(), std::chrono::milliseconds(0),
        [this, t, alive = std::weak_ptr<bool>(alive_)](UsbStatus status, std::size_t bytes) {
            if (alive.expired()) return;
            onComplete(t, status, bytes);
        });
    if (st != UsbStatus::ok) {
        if (running_) ++usbErrors_;
        if (st == UsbStatus::noDevice && running_ && !deviceLost_) {
            deviceLost_ = true;
            say("device disconnected");
        }
        retireLocked();
    }
}

void FX3Radio::retireLocked() {
    --active_;
    retiredCv_.notify_all();
}

// Each path either submits the read again or retires it, which keeps active_ equal to the reads
// outstanding. A cancelled read met while running_ is still set is submitted again without
// counting as an error.
void FX3Radio::onComplete(Transfer* t, UsbStatus status, std::size_t bytes) {
    std::unique_lock lock(mutex_);
    if (!running_) {
        retireLocked();
        return;
    }
    if (status == UsbStatus::ok) {
        if (bytes > 0) {
            totalBytes_ += static_cast<std::int64_t>(bytes);
            const std::size_t n = bytes / 2;
            if (backlog_ >= config_.maxBacklogBlocks) {
                // The down-converter cannot keep up: drop this block and let the ring show a gap.
                ++droppedBlocks_;
                pendingDropInput_ += static_cast<std::int64_t>(n);
            } else {
                std::shared_ptr<std::vector<std::int16_t>> chunk;
                // Takes chunks from the pool until one has exactly n samples; those of another
                // size are let go, so the pool adapts when the transfer length changes.
                while (!chunkPool_.empty() && !chunk) {
                    auto c = std::move(chunkPool_.back());
                    chunkPool_.pop_back();
                    if (c->size() == n) chunk = std::move(c);
                }
                if (!chunk) chunk = std::make_shared<std::vector<std::int16_t>>(n);
                // Copied because t goes back to the USB side below, without waiting for dsp_ to
                // work through the samples.
                std::memcpy(chunk->data(), t->data.data(), n * 2);
                ++backlog_;
                maxBacklog_ = std::max(maxBacklog_, backlog_);
                // The gap goes in front of this block: that is where the stream broke.
                const std::int64_t gap = std::exchange(pendingDropInput_, 0);
                dsp_.post([this, chunk, gap] { processChunk(chunk, gap); });
            }
        }
    } else if (status == UsbStatus::noDevice || status == UsbStatus::stall) {
        // Re-submitting to a vanished or stalled endpoint fails again at once; retire the read
        // and report the device as lost instead of spinning.
        ++usbErrors_;
        if (!deviceLost_) {
            deviceLost_ = true;
            say(status == UsbStatus::noDevice ? "device disconnected" : "bulk endpoint stalled — stream stopped");
        }
        retireLocked();
        return;
    } else if (status != UsbStatus::cancelled) {
        ++usbErrors_;
    }
    --active_;
    enqueueLocked(t);
}

void FX3Radio::processChunk(std::shared_ptr<std::vector<std::int16_t>> chunk, std::int64_t gapBefore) {
    // The gap counts input samples, but the handler gets output samples: two dropped blocks of
    // 8192 at decim_ 32 make 16384 / 32 = 512.
    if (gapBefore > 0 && gapHandler) gapHandler(gapBefore / decim_);
    const std::size_t n = chunk->size();
    if (chain_ && n > 0) {
        chain_->processInt16(std::span<const std::int16_t>(chunk->data(), n),
                             [this](std::span<const float> i, std::span<const float> q) {
                                 if (iqHandler) iqHandler(i, q);
                             });
    }
    // Taken after the handlers have run, so they may call stats(). A slow handler keeps its block
    // in backlog_ and so leads to drops.
    std::lock_guard lock(mutex_);
    --backlog_;
    if (chunkPool_.size() < static_cast<std::size_t>(config_.numBuffers + 2)) chunkPool_.push_back(std::move(chunk));
}

void FX3Radio::stop() {
    if (!isStreaming_ || !device_) return;
    {
        std::lock_guard lock(mutex_);
        // Cleared before the cancel, so that the completions it causes retire their reads instead
        // of submitting them again.
        running_ = false;
    }
    device_->cancelBulkIn(FX3::epIn);
    const std::uint8_t zero[1] = {0};
    device_->controlOut(0x40, FX3::STOPFX3, 0, 0, zero, std::chrono::milliseconds(5000));
    {
        std::unique_lock lock(mutex_);
        // Waits for the reads to retire, one second per buffer at most; the sync() after it lets
        // dsp_ finish the chunks already posted.
        retiredCv_.wait_for(lock, std::chrono::seconds(1) * config_.numBuffers, [this] { return active_ <= 0; });
    }
    dsp_.sync();
    isStreaming_ = false;
}

void FX3Radio::setCenterFrequency(double hz) {
    const double f = clampFrequency(hz);
    centerFrequency_ = f;
    dsp_.post([this, f] {
        if (chain_) chain_->setTune(f);
    });
}

FX3Radio::Stats FX3Radio::stats() {
    std::lock_guard lock(mutex_);
    Stats s;
    const double elapsed =
        std::max(std::chrono::duration<double>(Clock::real().now() - streamStart_).count(), 1e-9);
    s.totalInputBytes = totalBytes_;
    // Two bytes make a sample, hence 0.5: 128e6 bytes in one second are 64 MS/s. Dropped blocks
    // count too, so this is the rate of the bus, not of the down-converter.
    s.inputRateMSps = static_cast<double>(totalBytes_) * 0.5 / elapsed / 1e6;
    s.maxDSPBacklog = maxBacklog_;
    s.usbErrors = usbErrors_;
    s.droppedBlocks = droppedBlocks_;
    s.dspBacklog = backlog_;
    s.deviceLost = deviceLost_;
    return s;
}

void FX3Radio::reloadFirmware() {
    // The handle must go before the download opens the device itself. Afterwards the device is
    // open but idle; start() has to be called again.
    stop();
    device_.reset();
    const auto path = firmwareImagePath();
    fx3LoadFirmware(*usb_, path, logHandler);
    prepare();
}

}  // namespace bm
