#pragma once
// IC-R8600 I/Q port over USB: firmware download into the port's controller, CI-V control on bulk
// endpoints and the I/Q stream, aligned on its sync markers, into the connection's sample ring.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dsp/iq_ring_buffer.h"
#include "platform/dispatch.h"
#include "sources/devices/r8600_config.h"
#include "sources/usb/usb_transport.h"

namespace bm {

namespace R8600Usb {
inline constexpr std::uint16_t vid = 0x0C26;
inline constexpr std::uint16_t pidLoader = 0x0022;
inline constexpr std::uint16_t pidStream = 0x0023;
inline constexpr std::uint8_t epCommand = 0x02;
inline constexpr std::uint8_t epReply = 0x88;
inline constexpr std::uint8_t epIQ = 0x86;
inline constexpr std::array<std::uint8_t, 6> rateCodes{6, 5, 4, 3, 2, 1};
inline constexpr int nbuf = 16;
inline constexpr int minBufSize = 16384;
inline constexpr int maxBufSize = 0x40000;
inline constexpr double targetChunkSeconds = 0.012;
inline constexpr double dcBlockCornerHz = 4.0;
inline constexpr std::uint16_t syncSample = 0x8000;
int chunkBytes(double rate);
}  // namespace R8600Usb

// The port controller's RAM image, supplied by the user (the program ships none). File form, one
// record per line: "<wValue as 4 hex digits> <payload hex>", '#' comments, and a last line
// "sum <8 hex digits>" holding the 32-bit sum of every payload byte. The image must hold the
// controller's CPU in reset first (01 to 0xE600) and release it last (00 to 0xE600).
struct R8600Firmware {
    struct Transfer {
        std::uint16_t wValue = 0;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<Transfer> sequence;

    static std::vector<std::uint8_t> decode(std::string_view hex);  // empty on bad text
    // Empty result and `error` set when the file is missing, too large, malformed or fails its sum.
    static std::optional<R8600Firmware> load(const std::filesystem::path& path, std::string& error);
    static std::filesystem::path defaultPath();
};

struct R8600DiscoveredDevice {
    std::string productName;
    bool needsFirmware = false;
};

class R8600Connection {
public:
    explicit R8600Connection(std::shared_ptr<UsbTransport> usb, std::int64_t bufferCapacity = 32000000,
                             std::optional<std::filesystem::path> firmwarePath = std::nullopt);
    ~R8600Connection();
    // True when the I/O queue has its thread (a connect asks this first).
    bool threadsReady() { return queue_.ready(); }
    R8600Connection(const R8600Connection&) = delete;
    R8600Connection& operator=(const R8600Connection&) = delete;

    static std::vector<R8600DiscoveredDevice> findDevices(UsbTransport& usb);

    // False with lastError() when no radio could be opened; throws ThreadsRefused or
    // UsbUnavailable when the USB bus cannot be reached (the start's reason).
    bool connect();
    void configure(int sampleRateIndex, double frequencyHz, int rfGain, bool preamp, int attenDB, int antenna,
                   bool ipPlus, bool hfBPF, bool dcRemoval);
    bool startStreaming();
    void stopStreaming();
    void setFrequency(double hz);
    void setRFGain(int gain);
    void setAttenDB(int dB);
    void setAntenna(int n);
    void setIPPlus(bool on);
    void setHFBPF(bool on);
    void setDCRemoval(bool on);
    void disconnect();

    static std::array<std::uint8_t, 5> freqBCD(std::uint64_t hz);
    static std::array<std::uint8_t, 2> gainBCD(int level);

    bool isConnected() const { return isConnected_.load(); }
    bool isStreaming() const { return isStreaming_.load(); }
    const std::string& deviceName() const { return deviceName_; }
    double actualSampleRate() const { return actualSampleRate_; }
    double actualFrequency() const { return actualFrequency_.load(); }
    std::int64_t samplesReceived() const { return ringBuffer.samplesReceived(); }
    std::int64_t overflowCount() const { return ringBuffer.overflowCount(); }
    std::int16_t adcPeakRaw() const { return adcPeakRaw_.load(); }
    int iqResyncs() const;
    int streamBufSize() const { return streamBufSize_; }
    // Why the last connect failed, or why a running stream ended on its own (unplug, stall);
    // empty otherwise.
    std::string lastError() const;
    bool streamFailed() const { return streamFailed_.load(); }

    // Shared: a recorder or decoder on another thread may hold the ring past a disconnect.
    const std::shared_ptr<IQRingBuffer> sharedRing;
    IQRingBuffer& ringBuffer;  // *sharedRing

private:
    struct Buffer {
        std::vector<std::uint8_t> data;
    };
    bool downloadFirmware();
    void sendCommandLocked(const std::vector<std::uint8_t>& body);
    void sendLive(std::vector<std::uint8_t> body);
    void enqueueLocked(Buffer* b);
    void onComplete(Buffer* b, UsbStatus status, std::size_t n);
    void processLocked(const std::uint8_t* p, std::size_t n);
    void fail(const std::string& text);

    std::shared_ptr<UsbTransport> usb_;
    std::optional<std::filesystem::path> firmwarePath_;
    std::unique_ptr<UsbDevice> device_;

    // Serialises every use of the pipes, the completions and the stream state.
    mutable std::mutex io_;
    std::condition_variable drained_;
    std::vector<std::unique_ptr<Buffer>> buffers_;
    int inFlight_ = 0;
    bool stopping_ = false;
    bool carryHasByte_ = false;
    std::uint8_t carryByte_ = 0;
    int streamBufSize_ = 0x40000;
    std::vector<std::int16_t> staging_;
    bool iqAligned_ = false;
    bool inMarker_ = false;
    int seekCount_ = 0;
    int iqResyncs_ = 0;
    std::optional<std::int16_t> pendingSample_;
    bool dcRemovalEnabled_ = true;
    float dcMu_ = 0, dcI_ = 0, dcQ_ = 0;
    int consecutiveTimeouts_ = 0;
    std::string lastError_;

    int cfgRateIndex_ = 3;
    double cfgFrequency_ = 10000000;
    int cfgRFGain_ = 255;
    bool cfgPreamp_ = true;
    int cfgAttenDB_ = 0;
    int cfgAntenna_ = 0;
    bool cfgIPPlus_ = false;
    bool cfgHFBPF_ = true;
    bool cfgDCRemoval_ = true;

    std::atomic<bool> isConnected_{false};
    std::atomic<bool> isStreaming_{false};
    std::atomic<bool> streamFailed_{false};
    std::string deviceName_;
    double actualSampleRate_ = 0;
    std::atomic<double> actualFrequency_{0};
    std::atomic<std::int16_t> adcPeakRaw_{0};
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    // Live commands and delayed re-queues after time-outs run here, never on the caller's thread.
    SerialQueue queue_{"r8600-io"};
};

}  // namespace bm
