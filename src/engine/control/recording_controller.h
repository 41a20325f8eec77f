#pragma once
// Recording control: builds the recorder of the chosen format on the current source's ring with
// its limits and metadata, publishes its progress at most four times a second, and tears it down
// on request or once it has stopped by itself. At most one recorder exists. Main thread; every
// AppState change goes through the main queue.

#include "platform/dispatch.h"
#include "state/processing_enums.h"
#include "state/settings_enums.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace bm {

class AppState;
class DisplayEngine;
class IQRingBuffer;
class IQRecorder;
class SpectrogramRecorder;
class SpectrogramRingBuffer;
class SpectrogramFFTThread;
struct DopplerSettings;

class RecordingControl {
public:
    static constexpr int spectrogramRows = 2048;

    RecordingControl(DisplayEngine& engine, MainQueue& queue = MainQueue::shared(),
                     const Clock& clock = Clock::real());
    ~RecordingControl();
    RecordingControl(const RecordingControl&) = delete;
    RecordingControl& operator=(const RecordingControl&) = delete;

    void start(AppState& appState);
    void stop(AppState& appState);
    void updateStats(AppState& appState);

    bool active() const { return iq_ || spectrogram_; }
    // Why the last start did not take, in words for the button that was pressed; empty after a
    // start that took. Set at once (AppState hears of it through the main queue).
    const std::string& refusal() const { return refusal_; }
    bool recordsFrom(const IQRingBuffer* ring) const;
    IQRecorder* iqRecorder() const { return iq_.get(); }
    SpectrogramRecorder* spectrogramRecorder() const { return spectrogram_.get(); }
    bool spectrogramThreadRunning() const { return fft_ != nullptr; }

    // Byte limits from the settings (gigabytes of 10^9 bytes): the per-file limit capped at
    // the format's maximum; a total of 0 or less, or one too large to count, is no limit.
    static int64_t fileLimitBytes(double maxGB, RecordingFormat format);
    static int64_t totalLimitBytes(double maxTotalGB);
    // strf: spectra averaged per record and records per file (nearest whole, at least 1).
    static int strfAveraging(double intTime, double rawTsamp);
    static int strfSpectraPerFile(double fileDuration, double rawTsamp, int averaging);

private:
    std::shared_ptr<IQRingBuffer> ringFor(const AppState& appState) const;
    void startIQ(AppState& appState, RecordingFormat format, const std::shared_ptr<IQRingBuffer>& ring,
                 const std::string& directory);
    void startSpectrogram(AppState& appState, RecordingFormat format, const std::shared_ptr<IQRingBuffer>& ring,
                          const std::string& directory);
    void releaseAll();
    // RECORD did not start: the reason goes to the panel (a generic one when the recorder gave none).
    void refused(AppState& st, RecordingFormat format, std::string reason);
    // The running or ended recorder's own account of why it ended by itself.
    std::string failureReason() const;
    void refreshDoppler(const AppState& appState);

    DisplayEngine& engine_;
    MainQueue& queue_;
    const Clock& clock_;
    // The one running recorder: an IQ recorder or a spectrogram recorder with its thread.
    std::unique_ptr<IQRecorder> iq_;
    std::unique_ptr<SpectrogramRecorder> spectrogram_;
    std::shared_ptr<SpectrogramRingBuffer> rows_;
    std::unique_ptr<SpectrogramFFTThread> fft_;
    std::weak_ptr<IQRingBuffer> ring_;
    std::optional<Clock::TimePoint> lastStats_;
    // Doppler values for the writer thread's corrector, refreshed every frame while recording.
    std::shared_ptr<DopplerSettings> doppler_;
    std::string refusal_;
};

// "~" or "~/…" → the home folder; everything else as the user gave it.
std::string expandHomeFolder(const std::string& path);

}  // namespace bm
