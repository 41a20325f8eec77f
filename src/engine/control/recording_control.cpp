// Recording control: the engine's facade calls and the control behind them.
#include "engine/control/recording_controller.h"

#include "dsp/iq_ring_buffer.h"
#include "engine/control/source_control_frame.h"
#include "engine/display_engine.h"
#include "files/biq_recorder.h"
#include "files/fil_recorder.h"
#include "files/iq_doppler_corrector.h"
#include "files/raw_iq_recorder.h"
#include "files/rf64_recorder.h"
#include "files/sigmf_recorder.h"
#include "files/spectrogram_fft_thread.h"
#include "files/spectrogram_ring_buffer.h"
#include "files/strf_recorder.h"
#include "files/wav_recorder.h"
#include "files/wv_recorder.h"
#include "platform/log.h"
#include "platform/zero_pages.h"
#include "state/app_state.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <filesystem>

namespace bm {
namespace {

constexpr auto kStatsInterval = std::chrono::milliseconds(250);

// A non-negative double rounded to the nearest whole number (halves away from zero), at least 1
// and at most INT_MAX.
int wholeAtLeastOne(double v) {
    // The negated comparison also catches NaN, which gives 1, while 3e9 gives INT_MAX. What passes
    // is below INT_MAX, so rounding up reaches INT_MAX at most and the cast below fits.
    if (!(v < static_cast<double>(INT_MAX))) return std::isnan(v) ? 1 : INT_MAX;
    return std::max(1, static_cast<int>(std::lround(v)));
}

}  // namespace

std::string expandHomeFolder(const std::string& path) {
    // Only "~" and "~/..." are expanded; "~bob/iq" comes back unchanged. With HOME unset, "~/iq"
    // becomes "/iq".
    if (path.empty() || path[0] != '~' || (path.size() > 1 && path[1] != '/')) return path;
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "") + path.substr(1);
}

RecordingControl::RecordingControl(DisplayEngine& engine, MainQueue& queue, const Clock& clock)
    : engine_(engine), queue_(queue), clock_(clock), doppler_(std::make_shared<DopplerSettings>()) {}

RecordingControl::~RecordingControl() { releaseAll(); }

// A gigabyte is 1e9 bytes here, and the format's own ceiling wins over a larger setting: a setting
// of 10 under a ceiling of 4 gives 4,000,000,000.
int64_t RecordingControl::fileLimitBytes(double maxGB, RecordingFormat format) {
    return static_cast<int64_t>(std::min(maxGB, hardMaxGB(format)) * 1e9);
}

int64_t RecordingControl::totalLimitBytes(double maxTotalGB) {
    const double bytes = maxTotalGB * 1e9;
    // INT64_MAX stands for no limit. Zero, negative and NaN settings get it, and so do sizes from
    // 9.2e18 bytes up, just below where the cast would overflow.
    if (!(maxTotalGB > 0) || !(bytes < 9.2e18)) return INT64_MAX;
    return static_cast<int64_t>(bytes);
}

// Number of raw spectra averaged into one. With 0.004 s per spectrum, an integration time of 1 s
// gives 250.
int RecordingControl::strfAveraging(double intTime, double rawTsamp) { return wholeAtLeastOne(intTime / rawTsamp); }

// Uses the rounded averaging, not the requested time, so the count matches the spectra really
// written: 60 s at 0.004 s and 250 averages gives 60 per file.
int RecordingControl::strfSpectraPerFile(double fileDuration, double rawTsamp, int averaging) {
    return wholeAtLeastOne(fileDuration / (rawTsamp * averaging));
}

bool RecordingControl::recordsFrom(const IQRingBuffer* ring) const {
    if (!active() || ring == nullptr) return false;
    // The ring is held weakly, so one that is already gone locks to null and cannot match the
    // non-null argument, even if a new ring sits at the same address.
    const auto r = ring_.lock();
    return r.get() == ring;
}

// The current source's ring, held for the writer thread: every source keeps its ring in a
// shared_ptr, so the recording holds it even while the source lets it go.
std::shared_ptr<IQRingBuffer> RecordingControl::ringFor(const AppState& appState) const {
    if (!engine_.sourceStreams(appState)) return nullptr;
    switch (appState.source.get()) {
    case SourceType::wavFile: return engine_.filePlayerSharedRing();
    case SourceType::vrtReceiver: return engine_.vrtSharedRing();
    default: break;
    }
    IQRingBuffer* ring = engine_.activeRingBuffer(appState);
    // A ring that no shared_ptr owns yields null here, which start turns into a refusal.
    return ring ? ring->weak_from_this().lock() : nullptr;
}

// Writes the settings object that the running corrector reads, so an offset change takes effect
// without restarting the recording.
void RecordingControl::refreshDoppler(const AppState& appState) {
    doppler_->offsetHz.store(appState.dopplerOffsetHz.get());
    doppler_->rateHzPerSec.store(appState.dopplerRateHzPerSec.get());
}

void RecordingControl::start(AppState& appState) {
    // Cleared before the guard below, so even a start ignored because a recording is active drops
    // the previous refusal.
    refusal_.clear();
    // Guarded on the recorder itself: AppState learns of a start only on the next queue turn.
    if (active()) return;
    const std::string directory = expandHomeFolder(appState.recordingDirectory.get());
    const RecordingFormat format = appState.recordingFormat.get();
    const SourceType source = appState.source.get();
    const auto ring = ringFor(appState);
    if (!ring) {
        logf("Recorder: No active ring buffer for source {}", rawValue(source));
        refused(appState, format, fmt::format("Nothing to record: {} delivers no IQ samples now", displayName(source)));
        return;
    }
    if (isSpectrogram(format))
        startSpectrogram(appState, format, ring, directory);
    else
        startIQ(appState, format, ring, directory);
}

void RecordingControl::startIQ(AppState& st, RecordingFormat format, const std::shared_ptr<IQRingBuffer>& ring,
                               const std::string& directory) {
    const double rate = st.sampleRate.get();
    const double center = st.centerFrequency.get();
    const std::string hardware(rawValue(st.source.get()));
    // The observer's position goes into a shared file only when the user chose so.
    const bool withPosition = st.recordObserverPosition.get();
    std::unique_ptr<IQRecorder> rec;
    std::filesystem::path first;

    // Called on each recorder before its start, so the limits and the corrector are in place when
    // the writing begins. The corrector is added only if the format takes one and both Doppler
    // settings are on at this moment; switching them on later does not add it.
    auto configure = [&](IQRecorder& r, bool corrected) {
        r.fileSizeLimit = fileLimitBytes(st.recordingMaxGB.get(), format);
        r.continuous = st.continuousRecording.get();
        r.totalSizeLimit = totalLimitBytes(st.recordingMaxTotalGB.get());
        if (corrected && st.recordDopplerCorrected.get() && st.dopplerEnabled.get()) {
            refreshDoppler(st);
            // The corrector gets a weak reference, so the settings stay owned by this control.
            r.dopplerCorrector = std::make_unique<IQDopplerCorrector>(rate, std::weak_ptr<const DopplerSettings>(doppler_));
        }
    };
    // Each case moves its recorder into rec even when start returned an empty path, because the
    // failure reason is read from it afterwards.
    switch (format) {
    case RecordingFormat::wav: {
        auto r = std::make_unique<WAVRecorder>();
        configure(*r, true);
        first = r->start(ring, rate, center, directory, "IQ");
        rec = std::move(r);
        break;
    }
    case RecordingFormat::sigmf: {
        auto r = std::make_unique<SigMFRecorder>();
        configure(*r, true);
        std::optional<GeoPosition> position;
        if (withPosition)
            position = GeoPosition{st.adsbObserverLat.get(), st.adsbObserverLon.get(), st.observerAltitude.get()};
        first = r->start(ring, rate, center, directory, static_cast<int>(st.rfGainDB()), hardware,
                         st.sigmfAuthor.get(), st.sigmfDescription.get(), position, "IQ");
        rec = std::move(r);
        break;
    }
    case RecordingFormat::rawIQ: {
        auto r = std::make_unique<RawIQRecorder>();
        configure(*r, true);
        first = r->start(ring, rate, center, directory, "IQ");
        rec = std::move(r);
        break;
    }
    case RecordingFormat::rf64: {
        auto r = std::make_unique<RF64Recorder>();
        configure(*r, true);
        first = r->start(ring, rate, center, directory, "IQ");
        rec = std::move(r);
        break;
    }
    case RecordingFormat::rsWV: {
        auto r = std::make_unique<WVRecorder>();
        // This format is recorded without Doppler correction, whatever the settings say.
        configure(*r, false);
        first = r->start(ring, rate, center, static_cast<double>(st.spectrumRefLevel.get()), directory, "IQ");
        rec = std::move(r);
        break;
    }
    case RecordingFormat::biq: {
        auto r = std::make_unique<BIQRecorder>();
        // Clamped before narrowing, as a plain cast would wrap 256 round to 0.
        r->mantissaBits = static_cast<uint8_t>(std::clamp<int64_t>(st.biqMantissaBits.get(), 0, 255));
        r->appVersion = engine_.appVersion;
        configure(*r, true);
        // Without the user's consent zeros are passed, since this start takes plain numbers; the
        // SigMF case passes an empty optional instead.
        const double lat = withPosition ? st.adsbObserverLat.get() : 0.0;
        const double lon = withPosition ? st.adsbObserverLon.get() : 0.0;
        const double alt = withPosition ? st.observerAltitude.get() : 0.0;
        first = r->start(ring, rate, center, directory, st.sigmfAuthor.get(), st.sigmfDescription.get(), hardware, lat,
                         lon, alt, "IQ");
        rec = std::move(r);
        break;
    }
    case RecordingFormat::strf:
    case RecordingFormat::sigproc: return;
    }
    // An empty path is the recorders' sign that the start failed.
    if (first.empty()) {
        logf("Recorder: Failed to start {} recording", rawValue(format));
        refused(st, format, rec ? rec->failureReason() : std::string());
        return;
    }
    // The members are set only after a successful start, so a failed one leaves nothing behind to
    // release.
    iq_ = std::move(rec);
    ring_ = ring;
    // With no previous time kept, the first statistics update is posted without waiting for the
    // interval.
    lastStats_.reset();
    AppState* state = &st;
    // The closure keeps a raw pointer, so AppState must outlive the queue's pending work.
    queue_.post([state, name = first.string()] { state->recordingStarted(name); });
}

void RecordingControl::startSpectrogram(AppState& st, RecordingFormat format,
                                        const std::shared_ptr<IQRingBuffer>& ring, const std::string& directory) {
    const int n = static_cast<int>(st.spectrogramFFTSize.get());
    const double rate = st.sampleRate.get();
    const double center = st.centerFrequency.get();
    // Seconds covered by one transform: 8192 samples at 2.048 MHz make 0.004 s.
    const double rawTsamp = n / rate;
    std::shared_ptr<SpectrogramRingBuffer> rows;
    try {
        // Allocated before any thread runs, so a refusal here has nothing to undo.
        rows = std::make_shared<SpectrogramRingBuffer>(spectrogramRows, n);
    } catch (const PagesRefused& e) {
        logf("Recorder: Failed to start {} recording", rawValue(format));
        refused(st, format, ringRefusalText(e.bytes));
        return;
    }
    auto fft = std::make_unique<SpectrogramFFTThread>();
    fft->intSecondAlign = st.spectrogramIntSecond.get();
    // The transform starts before the recorder that takes its rows, so every failure after this
    // point has to stop it again.
    if (!fft->start(ring, rows, n, rate, center, st.windowType.get())) {
        logf("Recorder: Failed to start {} recording", rawValue(format));
        refused(st, format, "no thread could be made for the spectrogram");
        return;
    }

    std::unique_ptr<SpectrogramRecorder> rec;
    std::filesystem::path first;
    if (format == RecordingFormat::strf) {
        auto r = std::make_unique<STRFRecorder>();
        // The averaging comes first because the number of spectra per file is worked out from it.
        const int averaging = strfAveraging(st.strfIntTime.get(), rawTsamp);
        const int nsub = strfSpectraPerFile(st.spectrogramFileDuration.get(), rawTsamp, averaging);
        first = r->start(rows, center, rate, n, nsub, averaging, rawTsamp, directory);
        rec = std::move(r);
    } else {
        auto r = std::make_unique<FILRecorder>();
        first = r->start(rows, center, rate, n, static_cast<int>(st.sigprocIntegrations.get()), rawTsamp,
                         static_cast<int>(st.sigprocTelescopeId.get()), 0, st.sigprocSourceName.get(), directory);
        rec = std::move(r);
    }
    if (first.empty()) {
        // The transform is already filling rows nobody will read, so it is stopped before the
        // refusal is reported.
        fft->stop();
        logf("Recorder: Failed to start {} recording", rawValue(format));
        refused(st, format, rec ? rec->failureReason() : std::string());
        return;
    }
    spectrogram_ = std::move(rec);
    rows_ = std::move(rows);
    fft_ = std::move(fft);
    ring_ = ring;
    lastStats_.reset();
    AppState* state = &st;
    queue_.post([state, name = first.string()] { state->recordingStarted(name); });
}

// Keeps the reason at once for the facade's recordingRefusal and posts a copy for AppState, which
// learns of it on a later queue turn. An empty reason gets a general text, so a refusal never
// reads as none.
void RecordingControl::refused(AppState& st, RecordingFormat format, std::string reason) {
    if (reason.empty()) reason = fmt::format("Failed to start {} recording", rawValue(format));
    refusal_ = reason;
    AppState* state = &st;
    queue_.post([state, reason = std::move(reason)] { state->recordingRefused(reason); });
}

// The text lives in the recorder, so callers fetch it before releaseAll destroys that.
std::string RecordingControl::failureReason() const {
    if (iq_) return iq_->failureReason();
    if (spectrogram_) return spectrogram_->failureReason();
    return {};
}

// Does nothing for parts that were never made, so it may run again or with no recording, as from
// the destructor. All parts are stopped before the first is destroyed, since they share the rows
// and the ring.
void RecordingControl::releaseAll() {
    if (iq_) iq_->stop();
    // The transform first, so its last rows reach the recorder before that stops.
    if (fft_) fft_->stop();
    if (spectrogram_) spectrogram_->stop();
    iq_.reset();
    spectrogram_.reset();
    fft_.reset();
    rows_.reset();
    ring_.reset();
}

void RecordingControl::stop(AppState& appState) {
    // A recorder may have ended by itself just before the user's stop. That is looked up before
    // the teardown, because afterwards a recorder stopped here could not be told from one that
    // failed; an ordinary stop posts false and an empty reason.
    bool hadStopped = false;
    if (iq_) hadStopped = !iq_->isRunning();
    else if (spectrogram_) hadStopped = !spectrogram_->isRunning();
    const std::string reason = hadStopped ? failureReason() : std::string();
    releaseAll();
    AppState* state = &appState;
    queue_.post([state, hadStopped, reason] { state->recordingEnded(hadStopped, reason); });
}

// Called repeatedly by the engine's owner while recording. A running recorder has its figures
// posted; one found stopped is torn down here and its end reported.
void RecordingControl::updateStats(AppState& appState) {
    if (!active()) return;
    bool running = false;
    int64_t bytes = 0, samples = 0, total = 0;
    int segment = 0;
    if (iq_) {
        running = iq_->isRunning();
        bytes = iq_->bytesWritten();
        samples = iq_->samplesWritten();
        segment = iq_->segmentNumber();
        // The IQ recorder's total gets the current file's bytes added, while the spectrogram
        // recorder's total is taken as it comes.
        total = iq_->totalBytesWritten() + bytes;
    } else {
        running = spectrogram_->isRunning();
        bytes = spectrogram_->bytesWritten();
        samples = spectrogram_->totalSpectra();
        segment = spectrogram_->segmentNumber();
        total = spectrogram_->totalBytesWritten();
    }
    AppState* state = &appState;
    if (running) {
        // Done before the interval check, so the correction follows every call and not just those
        // that post figures.
        refreshDoppler(appState);
        const auto now = clock_.now();
        // After a post at 0 ms, calls at 100 and 200 ms return here; one at 260 ms posts and
        // becomes the new reference.
        if (lastStats_ && now - *lastStats_ < kStatsInterval) return;
        lastStats_ = now;
        queue_.post([state, bytes, samples, segment, total] { state->recordingProgress(bytes, samples, segment, total); });
        return;
    }
    // Stopped by itself (a size limit or a write error): torn down once AppState shows it.
    if (!appState.isRecording.get()) return;
    // Copied out first, as releasing destroys the recorder that holds it.
    const std::string reason = failureReason();
    releaseAll();
    queue_.post([state, reason] { state->recordingEnded(true, reason); });
}

// ---- facade ---------------------------------------------------------------------------------

RecordingControl& DisplayEngine::recording() {
    // Made on first use, with the queue and clock of the engine's control frame.
    if (!recording_)
        recording_ = std::make_shared<RecordingControl>(*this, controlFrame().mainQueue(), controlFrame().clock());
    return *recording_;
}

void DisplayEngine::startRecording(AppState& appState) { recording().start(appState); }
void DisplayEngine::stopRecording(AppState& appState) { recording().stop(appState); }
void DisplayEngine::updateRecordingStats(AppState& appState) {
    // Goes to the member directly, so polling does not create the control before a recording is
    // first asked for.
    if (recording_) recording_->updateStats(appState);
}
bool DisplayEngine::isRecordingFrom(const IQRingBuffer* ring) const {
    return recording_ && recording_->recordsFrom(ring);
}
std::string DisplayEngine::recordingRefusal() const { return recording_ ? recording_->refusal() : std::string(); }

}  // namespace bm
