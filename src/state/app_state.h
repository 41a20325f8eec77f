#pragma once
// AppState: the one observable object that holds every setting and live value of the run.
// Its 388 stored properties are declared from the table in app_state_properties.h, in that
// order; published ones announce, deliver, then store (Published<T>). Every write and every
// announcement happens on the main thread; scalar properties are atomic so that the rigctld,
// web-server and recorder threads may read them.

#include "decoders/adsb/adsb_aircraft.h"
#include "decoders/ais/ais_vessel.h"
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
#include "state/settings_enums.h"
#include "state/spectrum_marker.h"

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
    // device; without it the device's name is its id.
    explicit AppState(DefaultsStore& store, AudioDeviceLister audioDevices = {});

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
    bool demodAvailable() const;
    double minCenterFrequency() const;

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
    void loadSettings();
    void loadCustomKeys();
    void resetLiveStatus();
    Int rtlsdrSteppedGain(bool up) const;
    static TuneSteps defaultTuneSteps();
    static Markers defaultMarkers();

    DefaultsStore& store_;
    AudioDeviceLister audioDevices_;
};

}  // namespace bm
