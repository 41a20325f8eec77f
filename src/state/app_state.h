#pragma once
// AppState: the one observable object that holds every setting and live value of the run.
// Its 390 stored properties are declared from the table in app_state_properties.h, in that
// order; published ones announce, deliver, then store (Published<T>). Every write and every
// announcement happens on the main thread; scalar properties are atomic so that the rigctld,
// web-server and recorder threads may read them.

#include "decoders/adsb/adsb_aircraft.h"
#include "decoders/ais/ais_vessel.h"
#include "files/iq_file_kind.h"
#include "files/wav_playback_state.h"
#include "sources/devices/b210_config.h"
#include "sources/devices/krelby_config.h"
#include "sources/devices/pluto_sdr_config.h"
#include "sources/devices/r8600_config.h"
#include "sources/devices/rtl_sdr_config.h"
#include "sources/network/ascp_protocol.h"
#include "sources/network/tesmer_connection_state.h"
#include "state/app_state_properties.h"
#include "state/cursor_state.h"
#include "state/foreign_enums.h"
#include "state/load_rule.h"
#include "state/processing_enums.h"
#include "state/published.h"
#include "state/rgb_color.h"
#include "state/secret_keeper.h"
#include "state/settings_enums.h"
#include "state/source_stats.h"
#include "state/spectrum_marker.h"
#include "values/doa_scan_mode.h"
#include "values/window_type.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bm {

class DefaultsStore;

// One audio output device as the audio back-end lists it.
struct AudioDeviceInfo {
    std::string name;
    std::string uid;
};
using AudioDeviceLister = std::function<std::vector<AudioDeviceInfo>()>;

class AppState : public ObservableObject {
public:
    using TuneStepGroup = bm::TuneStepGroup;
    using ForwardTransport = bm::ForwardTransport;

    using Int = std::int64_t;
    using Int64 = std::int64_t;
    using UInt16 = std::uint16_t;
    using UInt8 = std::uint8_t;
    using TuneSteps = std::map<TuneStepGroup, double>;
    using SavedFilters = std::map<DemodMode, Passband>;
    using Markers = std::array<SpectrumMarker, 4>;
    using FloatArray = std::vector<float>;
    using IntArray = std::vector<Int>;
    using IQPoints = std::vector<std::array<float, 2>>;
    using Spectra4 = std::array<std::vector<float>, 4>;
    using Int64x4 = std::array<Int64, 4>;
    using ADSBAircraftList = std::vector<ADSBAircraft>;
    using AISVesselList = std::vector<std::shared_ptr<AISVessel>>;

    // Creates the object with every default, then loads the saved settings from `store`, which
    // must outlive it (the save writes there too). `audioDevices` names a restored output
    // device; without it the device's name is its id. `secrets` keeps the remote-receiver
    // password (never the settings file); without it the password lasts one run.
    explicit AppState(DefaultsStore& store, AudioDeviceLister audioDevices = {}, SecretKeeper* secrets = nullptr);

    // ---- Stored properties, in declaration order -------------------------------------------
#define BM_DECLARE_P(name, type, def) Published<type> name{*this, def};
#define BM_DECLARE_L(name, type, def) type name = def;
#define BM_DECLARE_C(name, type, def) type name;
#define BM_DECLARE_V(name, type, def) \
private:                              \
    type name = def;                  \
                                      \
public:
#define BM_DECLARE(name, type, kind, def, save, row, rule) BM_DECLARE_##kind(name, type, def)
    BM_APP_STATE_PROPERTIES(BM_DECLARE)
#undef BM_DECLARE
#undef BM_DECLARE_P
#undef BM_DECLARE_L
#undef BM_DECLARE_C
#undef BM_DECLARE_V

    // ---- Tuning and FFT ---------------------------------------------------------------------
    static constexpr std::array<double, 17> tuneStepChoices{
        10, 25, 50, 100, 250, 500, 1000, 2500, 5000, 6250, 25000.0 / 3, 10000, 12500, 25000, 50000, 100000, 200000};
    static constexpr double tuneStepMin = 0.1;       // Hz
    static constexpr double tuneStepMax = 10000000;  // Hz
    // The step of the current demodulator mode's group (its stored entry, else its default).
    double currentTuneStep() const;
    // The next step of the ladder above (or below) `current`; `current` at either end.
    static double steppedTuneStep(double current, bool up);
    // A typed step: digits and "." only, "k" anywhere for kHz; none unless above 0, then
    // clamped to tuneStepMin … tuneStepMax.
    static std::optional<double> parseTuneStep(std::string_view text);

    // ---- Spectrum, trace and waterfall display ----------------------------------------------
    float spectrumDbMax() const { return spectrumRefLevel.get(); }
    float spectrumDbMin() const {
        return spectrumRefLevel.get() - spectrumScalePerDiv.get() * static_cast<float>(numDivisions.get());
    }
    float waterfallDbMax() const { return spectrumDbMax(); }
    float waterfallDbMin() const { return spectrumDbMin(); }
    // Opens `panel`, or closes it when it is the open one (one assignment).
    void togglePanel(SettingsPanel panel);
    bool showPersistence() const { return persistenceLevel.get() != PersistenceLevel::off; }
    float phosphorDecay() const { return decay(persistenceLevel.get()); }
    float phosphorRise() const { return rise(persistenceLevel.get()); }
    float phosphorRiseTarget() const { return riseTarget(persistenceLevel.get()); }
    // The trace-math switch: on saves the scale and shows live minus memory at 25 dB / 5 dB per
    // division (capturing the memory trace first when the engine has none); off restores it.
    void setTraceMath(bool on, bool memoryTraceInitialized, const std::function<void()>& captureMemoryTrace);

    // ---- 3-D and spherical views (constants) ------------------------------------------------
    static constexpr Int wf3DHistoryDepth = 512;
    static constexpr float sphereFOVDegrees = 25;
    static constexpr Int sphereGridCols = 1024;
    static constexpr Int sphereGridRows = 512;
    static constexpr Int sphereHistoryDepth = 512;
    static constexpr float sphereInteriorAlpha = 0.25f;
    static constexpr float sphereMinElevation = 0.13962634f;
    static constexpr float sphereMaxElevation = 1.5707963f;
    static constexpr float sphereMinDistance = 2.5f;
    static constexpr float sphereMaxDistance = 20;
    static constexpr float sphereMaxHeightScale = 0.6f;
    static constexpr float sphereMaxPoleDeg = 60;

    // One frame of an animated camera move toward the targets: a fifth of the way, or onto the
    // targets when every step is below 0.001 (which ends the move). Nothing while no move runs.
    // The 3-D azimuth turns the short way round and stays within −π … π.
    void stepWF3DTransition();
    void stepSphereTransition();
    // One frame of auto-orbit (speed 1 or 2; others do nothing), the azimuth wrapped into ±π.
    // The spherical orbit pauses while a camera move runs.
    void stepWF3DAutoOrbit();
    void stepSphereAutoOrbit();
    // Starts a 3-D move to a preset; without height scale and pans the current ones are kept.
    void moveWF3DTo(float azimuth, float elevation, float distance, std::optional<float> heightScale = std::nullopt,
                    std::optional<float> panX = std::nullopt, std::optional<float> panZ = std::nullopt);
    // Starts a spherical move to a preset: the azimuth target is the preset plus the whole
    // turns nearest the current azimuth; elevation and distance are clamped to their limits.
    void moveSphereTo(float azimuth, float elevation, float distance);
    // An azimuth brought into −π … π by whole turns (the camera looks the same).
    static float wrappedAzimuth(float azimuth);
    static Int nextLightMode(Int mode) { return (mode + 1) % 5; }
    static Int nextOrbitSpeed(Int speed) { return (speed + 1) % 3; }

    // ---- Continuum, auxiliary displays, IQ view ---------------------------------------------
    void cycleContinuumAveraging();
    void cycleContinuumBW();
    std::string continuumBWLabel() const;
    // The IQ page's FILTER button: 0, 3, 5, 9, 15, 25, 51, then 0; any other value gives 0.
    static Int nextIQFilterTaps(Int taps);

    // ---- Doppler and markers ----------------------------------------------------------------
    SpectrumMarker activeMarker() const;
    void placeMarker(double frequency, float dbValue);
    void disableActiveMarker();
    void disableAllMarkers();
    bool anyMarkerEnabled() const;

    // ---- Continuum, cross-correlation, direction finding (constants) -------------------------
    static constexpr std::array<Int, 7> continuumAvgSteps{1, 2, 4, 8, 16, 32, 64};
    static constexpr std::array<double, 11> continuumBWSteps{500,   1000,  2000,  3000,   5000, 10000,
                                                             15000, 20000, 50000, 100000, 0};
    static constexpr std::array<float, 6> xcorrSpacingSteps{0.4f, 0.45f, 0.5f, 0.55f, 0.6f, 0.65f};
    static constexpr std::array<float, 9> dfDbRangeSteps{3, 5, 10, 15, 20, 30, 40, 50, 60};

    // ---- Demodulator and passband memory ----------------------------------------------------
    double demodOffset() const { return demodFrequency.get() - centerFrequency.get(); }
    double demodPassbandLow() const;
    double demodPassbandHigh() const;
    // Keeps demodFrequency inside the displayed span (always assigns).
    void clampDemodFrequency();
    void clearSavedFilter(DemodMode mode) { savedFilters.erase(mode); }
    // Remembers the passband of the mode left, restores (or defaults) that of the mode entered.
    void switchDemodMode(DemodMode mode);
    // The remembered passband of a mode, if any (read-only view of the memory).
    std::optional<Passband> savedFilter(DemodMode mode) const;

    // ---- RF gain and source capability ------------------------------------------------------
    static constexpr std::array<int, 7> attenuator7Step{0, -5, -10, -15, -20, -25, -30};
    static constexpr std::array<int, 4> attenuator4Step{0, -10, -20, -30};
    bool hasRFGain() const;
    bool rfIsGain() const;
    std::string rfGainLabel() const { return rfIsGain() ? "RF GAIN" : "RF ATTENUATOR"; }
    std::string rfGainValueString() const;
    Int rfGainDB() const;
    void rfGainUp();
    void rfGainDown();
    // The index of the step nearest `tenths` (of two equally near, the earlier), as the RTL-SDR
    // dongle picks the gain it sets; none for no steps.
    static std::optional<std::size_t> nearestGainStep(const IntArray& stepsTenths, Int tenths);
    // The stored RTL-SDR gain made the step the dongle sets for it, once its steps are known, so
    // the row shows (and the settings keep) the gain in use; logged when it moved. True then.
    bool takeRTLSDRGainStep();
    bool demodAvailable() const;
    double minCenterFrequency() const;
    // The one rule for a centre that any path tunes to (the knob, typed digits, a drag, a
    // marker, the web, rigctld and its Doppler): not below minCenterFrequency(), as a connect
    // sends it, so the band of a network receiver never reaches below 0 Hz. The state holds every
    // assignment of centerFrequency to it; callers assign the centre they want.
    double allowedCenterFrequency(double f) const { return allowedCenterFrequency(f, minCenterFrequency()); }
    static double allowedCenterFrequency(double f, double minimum) { return f < minimum ? minimum : f; }
    // The band is centre ± span/2. The state keeps its tuning rules itself, after any change of
    // what they follow, whoever makes it: after the span or the source a centre left below
    // minCenterFrequency() is raised to it; after a centre move that leaves the demodulator
    // outside the band the demodulator moves with the centre (keeping its offset), and after a
    // span or demodulator change the demodulator frequency is held inside the band. Where a rule
    // or a connect's range moves the centre, the demodulator follows it in centre tuning, as a
    // tune does; the source's retune poller then sends the centre.
    // The nearest frequency to `f` inside the band (f itself while the band is unusable).
    double demodFrequencyInBand(double f) const;
    // A tune of both to `f` (the web's /api/freq, rigctld's F): the centre as allowed, the
    // demodulator to `f` where the band holds it, else to the centre (a centre the source's range
    // raised does not leave the demodulator behind).
    void tuneCentreAndDemod(double f);

    // ---- Source selection -------------------------------------------------------------------
    // The source list's switch: nothing when `kind` is already selected; otherwise selects it
    // (the remote receiver also sets centre tuning and moves the demodulator to the centre),
    // has `disconnect` take down the previous source, keeps the centre allowed for the new one,
    // and stops the run. Nothing connects.
    void selectSource(SourceType kind, const std::function<void(SourceType previous)>& disconnect);
    // The selected source delivers samples: the test signal always, the IQ file while it plays,
    // any other source while its connection streams. The run flag is true only while this holds.
    bool sourceDelivers() const;
    // The run flag on, as far as it can truthfully be (RUN, the space key, a web start): true
    // when the selected source delivers; otherwise it stays as it is and the source's own start
    // sets it once samples flow.
    void resumeRun();
    // `kind` stopped delivering (stopped, failed, lost, closed): the run flag off when it is
    // the selected source (the compact models share one source).
    void sourceStopped(SourceType kind);

    // ---- Receiver sources: live values and entries ---------------------------------------------
    // The level of a peak sample value (16-bit count): 20·log10(p / 32768) dBFS, -100 below 1.
    static float adcPeakDbFS(std::int64_t peak);
    // Puts the source's live values back to their idle state after its disconnect: connection
    // state, device name and serial, counters, ADC peak (-100), context values. Settings stay.
    void resetAfterDisconnect(SourceType kind);
    // The listener's manual rate entry: "2.4m", "250k" or a plain number; none unless it lies
    // in vrtManualRateMin … vrtManualRateMax.
    static std::optional<double> parseRateEntry(std::string_view text);
    static constexpr double vrtManualRateMin = 1;
    static constexpr double vrtManualRateMax = 1e9;

    // ---- Connection sequences (the engine's connect operations, on the main thread) ----------
    // The connection state of a receiver source; null for the test signal and the IQ file.
    // The compact receiver and the other network model share one.
    Published<TesmerConnectionState>* connectionStateOf(SourceType kind);
    const Published<TesmerConnectionState>* connectionStateOf(SourceType kind) const;
    // A connect begins: `connecting`. The B210 and the RTL-SDR need their library: without it
    // the state becomes its error and false is returned (the sequence must not go on). The
    // 1-channel receiver first takes the VRT2048 packets when its rate needs them.
    bool beginConnect(SourceType kind, bool libraryLoaded = true);
    // The stream runs: `streaming`, and the run flag on.
    void connectSucceeded(SourceType kind);
    // A step failed: `error` with the step's text (texts in connection_texts.h).
    void connectFailed(SourceType kind, std::string message);
    // The control link failed or was lost during set-up: its own state is copied.
    void connectLinkLost(SourceType kind, const TesmerConnectionState& controlClientState);
    // A streaming source died (device gone, link closed, data stopped): `state` (an error), and
    // the run flag off when it is the selected source, so nothing reports it as running.
    void sourceLost(SourceType kind, const TesmerConnectionState& state);
    // The name a compact receiver reported, or its serial number when the name is empty.
    static std::string reportedDeviceName(std::string_view name, std::string_view serial);
    // A 1-channel rate of 250 MS/s or more streams only as VRT2048; true when that changed it.
    bool forceHighRatePacketMode();

    // The rate a connect asks for: the source's table entry at its index, the index limited to
    // the table (a negative one counting as 0); the listener's manual rate. None for the test
    // signal and the IQ file.
    std::optional<double> connectSampleRate(SourceType kind) const;
    // The centre frequency a connect tunes to: limited to the device's range (PlutoSDR and B210
    // from 70 MHz, RTL-SDR 500 kHz … 1.766 GHz, IC-R8600 10 kHz … 3 GHz, Krelby 0 … 40 MHz) and
    // written back only when the limit changed it.
    double limitCenterFrequencyForConnect(SourceType kind);

    // ---- Statistics publication ----------------------------------------------------------------
    // One refresh of a source's counters and ADC peak, assigned together (the engine's poller
    // hands it over through the main queue). Sources without statistics ignore it.
    void publishSourceStats(SourceType kind, const SourceStatsSnapshot& stats);

    // ---- File playback ----------------------------------------------------------------------
    // The reader table of files/iq_file_kind.h (one table for the engine and the panel).
    using IQFileKind = bm::IQFileKind;
    static IQFileKind iqFileKindFor(std::string_view path) { return bm::iqFileKindFor(path); }
    static std::string_view iqFileKindName(IQFileKind kind) { return bm::iqFileKindName(kind); }
    // A file opened: its name, location, rate, length and frames; a centre frequency above 0
    // also retunes, else the current centre is recorded. Rate and span follow the file.
    void wavFileOpened(const std::string& path, double fileSampleRate, double duration, Int64 totalFrames,
                       double fileCenterFrequency);
    void wavFileOpenFailed(IQFileKind kind);
    void wavFileClosed();
    // The position update. The reader's end reaches the state through the engine's stop.
    void wavPositionUpdate(Int64 frame);
    // Playback stopped (by the user or at the end of the file): `stopped`, and the run flag off
    // while the file is the selected source.
    void wavPlaybackStopped();

    // ---- Direction finding entries ------------------------------------------------------------
    // Radius: a number with 0 < r < 100 m. North: a number, reduced to its remainder of 360
    // (keeping its sign). Other text changes nothing. True when stored.
    bool enterDFArrayRadius(std::string_view text);
    bool enterDFNorthOffset(std::string_view text);
    // "%.0f° az, %.0f dB" of the strongest peak, or "---" without one.
    static std::string dfPeakText(std::optional<std::pair<float, float>> strongestAzimuthAndPower);

    // ---- Decoders and services --------------------------------------------------------------
    // The aircraft list as the ADS-B panel shows it: by distance (unknown counts as 99999 NM),
    // ties in the decoder's order, at most 30.
    static ADSBAircraftList adsbDisplayList(ADSBAircraftList aircraft);
    // The first 60 vessels of a snapshot.
    static AISVesselList aisDisplayList(const AISVesselList& vessels);
    // One refresh of a decoder's statistics, assigned in one step, table first: at most the
    // first 60 vessels; the aircraft nearest first, at most 30.
    struct AISRefresh {
        AISVesselList vessels;
        Int vesselCount = 0, messageCount = 0, messagesA = 0, messagesB = 0, serverClients = 0;
    };
    void publishAISRefresh(const AISRefresh& refresh);
    struct ADSBRefresh {
        ADSBAircraftList aircraft;
        Int messageRate = 0, messageCount = 0, beastClients = 0;
        Int64 preambleOnlyMsgs = 0, crcOnlyMsgs = 0, bothMsgs = 0, crcScanMsgs = 0;
    };
    void publishADSBRefresh(ADSBRefresh refresh);
    // Live values of a decoder that stopped (the Beast client count is kept).
    void adsbStopped();
    void aisStopped();
    // The Doppler page's source buttons; `resetOscillatorPhase` and `startRigctld` are the
    // engine's (the latter only called when the server was off).
    void chooseDopplerSource(DopplerSource source, const std::function<void()>& resetOscillatorPhase,
                             const std::function<void()>& startRigctld);
    // UDP forwarding may start only toward a dotted IPv4 address and a port 1 … 65535; the
    // reason is logged otherwise.
    bool udpForwardDestinationValid() const;
    // Assigns a server's client count only when it changed (no announcement otherwise).
    static void updateCount(Published<Int>& count, Int value) {
        if (count.get() != value) count = value;
    }

    // ---- Recording start, statistics and stop -------------------------------------------------
    // The recorder started with its first file: running, that file's name, counters 0, no limit.
    void recordingStarted(std::string_view firstFilePath);
    void recordingProgress(Int64 bytesInFile, Int64 samplesInFile, Int segment, Int64 totalBytes);
    // The recording ended; `recorderHadStopped` when the recorder ended by itself: at a limit
    // when `reason` is empty, else for that reason (a full disk, a write error).
    void recordingEnded(bool recorderHadStopped, std::string_view reason = {});
    // RECORD did not start a recording, for `reason`; nothing else changes.
    void recordingRefused(std::string_view reason);

    // ---- Recording entries (each does nothing while recording) ---------------------------------
    // Chooses the format; a per-file limit above the format's maximum is lowered to it.
    void chooseRecordingFormat(RecordingFormat format);
    // Steps the per-file limit through 0.1, 0.2, 0.5, 1, 2, 3 … 100 GB up to the format's maximum.
    void stepRecordingMaxGB(bool up);
    // Typed limit: "mb"/"m" for megabytes, else GB with an optional "gb"/"g"; above 0 only.
    void enterRecordingMaxGB(std::string_view text);
    // Steps the total limit 1 … 100 GB; up from 100 is 0 (no limit), down from 0 is 100.
    void stepRecordingMaxTotalGB(bool up);
    // Typed total: empty, "0", or a word starting n/o/u ("no limit", "off", "unlimited") is 0;
    // a number is rounded to whole gigabytes (halves away from zero), 1 … 100.
    void enterRecordingMaxTotalGB(std::string_view text);
    void cycleBIQMantissaBits();
    // Halves or doubles the spectrogram FFT size among the powers of two 256 … 65536.
    void stepSpectrogramFFTSize(bool up);
    // Steps the rolling file length through 10, 30, 60, 300 and 600 s.
    void stepSpectrogramFileDuration(bool up);

    // ---- Chirp sounder hand-over ------------------------------------------------------------
    // Start: without a demodulator the sounder cannot run, so chirpActive goes back to false
    // (false returned). Otherwise the demodulator settings are saved and replaced by AM with a
    // passband of half the sweep (to the next kHz) plus 1 kHz each side, and centre tuning.
    bool beginChirp(bool haveDemodProcessor);
    // The delayed step with the decimated rate r: false (and chirpActive false) when r or the
    // PRF is not above 0; otherwise sets the rate and range and gives the tap capacity.
    std::optional<Int> finishChirpStart(double decimatedRate);
    // Stop: restores exactly what the last start saved (nothing when it saved nothing).
    void endChirp();
    // "USE": the measured slope over the PRF becomes the sweep bandwidth (PRF above 0 only).
    void useMeasuredChirpSlope();
    static double chirpHalfBandwidthHz(double chirpBWkHz);

    // ---- Panel steps, entries and labels of these groups -----------------------------------------
    // "LIGHT-OFF", "LIGHT-STUDIO", "LIGHT-DOME", "LIGHT-FOLLOW", "LIGHT-DRAMA"; "" outside 0 … 4.
    static std::string_view lightModeLabel(Int mode);
    // Remote receiver: audio 2 → 1 → 3 → 4 → 5 → 6 → 2 (others → 2); spectrum 1 ↔ 2 (others → 1).
    static UInt8 nextAudioCompression(UInt8 code);
    static std::string_view audioCompressionLabel(UInt8 code);  // "?" for unknown codes
    static UInt8 nextVideoCompression(UInt8 code);
    static std::string_view videoCompressionLabel(UInt8 code);
    // Compact receiver antenna: "Auto" for 0, else "Port n"; the row cycles 1 → 2 → 0 → 1.
    static std::string wenhartAntennaLabel(Int port);
    static Int nextWenhartAntenna(Int port);
    // Gain rows: PlutoSDR +5 dB, after 73 back to -1; B210 +5 dB, after 76 back to 0.
    static Int nextPlutoGain(Int gain);
    static double nextB210Gain(double gain);
    // The next of PlutoSDRConfig.gainModes (after the last the first; unknown → "manual").
    static std::string nextPlutoGainMode(std::string_view mode);
    // "external" → "internal", anything else → "external".
    static std::string nextB210ClockSource(std::string_view clock);
    // The device row: "(auto)" or an empty text means no arguments; other text as typed.
    static std::string b210DeviceArgsEntry(std::string_view text);
    // The PPS row: "OFF", "ON", "ON (LOCKED)" or "ON (NO PPS)".
    std::string b210PPSRowText() const;
    // The packet row of the 1-channel receiver (not while connecting or streaming): VRT2048 at
    // 250 MS/s and more, else the next packet format, after VRT2048 back to SV256.
    void stepTesmerPacketMode();
    // The IQ OUTPUT panel's mode row, only while forwarding is off: the next of iqForwardModes,
    // after the last (or from an unknown name) the first.
    void stepForwardMode();
    // Port fields. A server's port: a decimal number (a sign allowed) of 1 … 65535, refused while
    // the server runs. ZMQ bind port 1 … 65535; Beast feed 1024 … 65535; AIVDM feed 1 … 65535.
    // True when stored.
    bool enterRigctldPort(std::string_view text);
    bool enterWebServerPort(std::string_view text);
    bool enterForwardZMQPort(std::string_view text);
    bool enterAdsbBeastPort(std::string_view text);
    bool enterAisServerPort(std::string_view text);
    // The ADS-B panel's "lat, lon" field, split at the first comma; both finite and on the globe.
    bool enterObserverPosition(std::string_view text);
    // The listener's rate field; logs the rate it stored.
    bool enterVRTManualRate(std::string_view text);
    // The IQ TUNE switch: off forgets the Doppler base and ends a rigctld-driven correction.
    void setRigctldIQTune(bool on);

    // ---- Audio output and rates -------------------------------------------------------------
    double rbw() const { return sampleRate.get() / static_cast<double>(fftSize.get()); }

    // ---- Persistence ------------------------------------------------------------------------
    // Writes every saved setting, the tuning steps and the passband memory, then
    // "settingsSaved", and writes the store's file. False (with a warning) when the file could
    // not be written.
    bool saveSettings();

    // The keys every save writes (before the passband memory and "settingsSaved"), in save
    // order, with the kind each is stored as.
    struct SavedKey {
        std::string key;
        int kind;  // a DefaultsKind
    };
    static std::vector<SavedKey> savedKeys();

private:
    // The tuning rules (see demodFrequencyInBand): subscribed once the stored settings are read,
    // then applied to what was restored.
    void followTuningRules();
    void keepRestoredTuning();
    // A centre left below minCenterFrequency() raised to it; true when it moved.
    bool keepCenterAllowed();
    void keepDemodInBand();
    // The centre moved by a rule (not the user): the demodulator follows in centre tuning.
    void moveCentreForRule(double f);
    void loadSettings();
    void loadCustomKeys();
    void resetLiveStatus();
    Int rtlsdrSteppedGain(bool up) const;
    static TuneSteps defaultTuneSteps();
    static Markers defaultMarkers();

    void savePassword();
    void loadPassword();

    DefaultsStore& store_;
    AudioDeviceLister audioDevices_;
    bool chirpTookOverDemod_ = false;  // the last chirp start saved the demodulator settings
    SecretKeeper* secrets_ = nullptr;
    std::vector<Subscription> tuningRules_;  // last: cancelled before the properties go
};

}  // namespace bm
