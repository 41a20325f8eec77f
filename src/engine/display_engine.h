#pragma once
// DisplayEngine: the one engine object. It owns the display FFT, the trace and waterfall state
// and the per-frame tick, and drives the GPU through DisplayGpu. Main thread only, except
// decimateToPixels (pure) which the web server's client threads call.
//
// Index:
//   construction and GPU set-up ........ setup, resize, createTextures, updateColormap, clearDisplayTextures
//   per-frame tick ...................... runFramePass, runComputePass, finishFramePass
//   traces .............................. applySmoothing, updateSpectrum, resetTraceOverlays, captureMemoryTrace
//   waterfall rows and decimation ....... decimateToPixels, processedForWaterfall, writeWaterfallRowDirect
//   render passes ....................... spectrumDraws, waterfallDraws, renderSpectrum, renderWaterfall,
//                                         waterfall3DDraws, sphericalWFDraws, renderWaterfall3D, renderSphericalWF
//   markers ............................. updateMarkerValues, findPeak, ...
//   continuum ........................... updateContinuumBandPower

#include "dsp/doppler_nco.h"
#include "dsp/fft_processor.h"
#include "engine/camera.h"
#include "engine/colormap.h"
#include "engine/control/usb_receivers.h"
#include "engine/display_gpu.h"
#include "engine/display_points.h"
#include "engine/service_control.h"
#include "engine/theme.h"
#include "state/doppler_ramp.h"
#include "state/settings_enums.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bm {

class AppState;
struct B210DiscoveredDevice;
struct R8600DiscoveredDevice;
struct RTLSDRDiscoveredDevice;
enum class FX3DeviceState;
class ControlFrame;
class DecoderControl;
class DemodBackend;
class DFControl;
class DOAProcessor;
class DemodControl;
class DeviceSourceControl;
class FrameTick;
class IQRingBuffer;
class FilePlaybackControl;
class MultiChannelSourceControl;
class NetworkSourceControl;
class RecordingControl;
class TesmerReceiver;
class VRTListenerControl;
class WAVFilePlayer;
class XCorrControl;
class NetworkServerService;
class WebAudioRingBuffer;

// One chirp range profile (dB per delay bin over one period) handed to the main thread.
struct ChirpProfile {
    std::vector<float> row;
    double peakDelayMs = 0, snrDb = 0, peakDb = -200;
};

class DisplayEngine {
public:
    // Seconds of a monotonic clock; tests replace it.
    using Clock = std::function<double()>;

    // gpu may be null: every pass then does nothing (the state of a machine without a GPU).
    explicit DisplayEngine(std::unique_ptr<DisplayGpu> gpu, Clock clock = {});
    ~DisplayEngine();
    DisplayEngine(const DisplayEngine&) = delete;
    DisplayEngine& operator=(const DisplayEngine&) = delete;

    // --- GPU set-up -----------------------------------------------------------------------
    void setup(int width);
    void resize(int width, const AppState& appState);
    void updateColormap(const ColormapTable& colors);
    void updateColormap(const std::vector<ColormapEntry>& colors);
    void clearDisplayTextures();
    void buildGridVertices(int numDivisions);
    static std::array<uint8_t, 1024> colormapTexels(const std::vector<ColormapEntry>& colors);

    // --- per-frame tick -----------------------------------------------------------------------
    // The main loop's part of every frame, in every display mode, around the display part:
    // before it, a source or FFT-size change, service start and upkeep and the selected source's
    // pollers; after it, demodulation, decoder and recording control and the frame rate. Needs no
    // GPU and no view: the DF page has none, nor does a window too small to draw in.
    void runFramePass(AppState& appState);
    void finishFramePass(AppState& appState);
    // The display part, from the one view that drives the frame: the samples read into the
    // traces and the waterfall. Without the main loop's part this frame (callers without the
    // loop), it runs the control part around the samples itself.
    void runComputePass(AppState& appState);

    // --- traces -------------------------------------------------------------------------------
    static void applySmoothing(std::vector<float>& spectrum, float smoothPct);
    void updateSpectrum(const std::vector<float>& dbValues, const AppState* appState);
    void resetTraceOverlays();
    void captureMemoryTrace();

    // --- waterfall rows and decimation --------------------------------------------------------
    // targetWidth is clamped to kMaxDecimationWidth (callers include the web server).
    static std::vector<float> decimateToPixels(const std::vector<float>& spectrum, int targetWidth,
                                               double spanRatio);
    static constexpr int kMaxDecimationWidth = 16384;
    std::vector<float> processedForWaterfall(const std::vector<float>& spectrum, const AppState& appState);
    void writeWaterfallRowDirect(const std::vector<float>& dbValues);

    // --- render passes ------------------------------------------------------------------------
    // The draws of one frame (tested without a GPU), then the passes that submit them.
    std::vector<GpuDraw> spectrumDraws(AppState& appState, int width, int height);
    std::vector<GpuDraw> waterfallDraws(const AppState& appState, int width, int height) const;
    void renderSpectrum(const GpuViewport& viewport, AppState& appState);
    void renderWaterfall(const GpuViewport& viewport, AppState& appState);
    // The 3-D terrain and the spherical dome (display_engine_3d.cpp), drawn with depth from the
    // same waterfall texture; only the 3-D views call them. Nothing without set-up or size.
    static constexpr int wf3DGridCols = 1024;
    static constexpr int wf3DGridRows = 512;
    // A 3-D mesh's grid, points across (frequency) × along (time), and where they stand: u of
    // each column and v of each row (0 … 1, v = 1 at the oldest row; around a closed ring u
    // stays below 1, which is u = 0 again). colStep: each row uses every colStep-th column only
    // (empty: every row all of them; see meshTriangles).
    struct MeshGrid {
        int cols = 0, rows = 0;
        std::vector<float> u, v;
        std::vector<int> colStep;
        bool operator==(const MeshGrid&) const = default;
        // Points at equal steps of u and of v.
        static MeshGrid even(int cols, int rows, bool closedRing);
    };
    // On a software rasteriser every vertex and pixel costs CPU time, so a mesh gets no more
    // than about one grid point per two pixels each way where it lies densest on the pane; a GPU
    // draws the full grid. Set from the GPU when the engine is made.
    bool fitMeshesToPane = false;
    // The grid for a surface of (u, v) in 0 … 1 each (v = 1 at the oldest row) seen through
    // viewProj in a w × h pane: the full grid wherever it is dense enough or too near the camera
    // to tell, never fewer than 16 × 8 points. closedRing: the columns close around (u = 1 is u = 0).
    // The rows stand about two pixels apart all over the pane rather than at equal steps of v, so
    // where the surface is seen edge on or lies farther away it takes fewer of them (the dome
    // seen from above: its rows near the rim; the terrain's far edge); a row where the columns
    // stand less than a pixel apart uses every 2nd or 4th of them (the short rings near the
    // dome's opening, the terrain's far rows).
    static MeshGrid fitMeshGrid(const Float4x4& viewProj, const std::function<Float3(float, float)>& surface,
                                const MeshGrid& full, bool closedRing, int w, int h);
    // On a software rasteriser a 3-D pane of more pixels than this is drawn at this many (its
    // shape kept) and scaled up: setting up and rasterising the mesh's triangles grow with the
    // pixels drawn, and the default window's page (1270 x 467) is as many as keep a frame
    // period on an 8-core EPYC with llvmpipe (see display_engine_3d.cpp). Zero: every pane
    // drawn at its own size, as on a GPU. Set from the GPU when the engine is made.
    static const int softwareThreeDPixels;
    int threeDPixelCap = 0;
    // The dome's mesh holds half as many points again as the terrain's on the same pixels (the
    // ring's far half, mostly hidden, is set up too): a dome pane beyond the cap is drawn at
    // this many, fewer than the cap (zero: at the cap).
    static const int softwareDomePixels;
    int domePixelCap = 0;
    // The pixels a w × h pane's 3-D scene is drawn in: the pane's own up to the cap, beyond it
    // the pane's shape scaled down to the cap, or for the dome to its own (rounded, at least
    // one pixel each way).
    GpuSceneSize threeDSceneSize(int w, int h, bool dome = false) const;
    // The meshes' grids for a w × h pane, fitted to the pixels its scene is drawn in.
    MeshGrid waterfall3DGrid(const AppState& appState, int w, int h) const;
    MeshGrid sphericalWFGrid(const AppState& appState, int w, int h) const;
    static constexpr std::array<double, 4> waterfall3DClearColor{0.018, 0.018, 0.03, 1.0};
    std::vector<GpuDraw> waterfall3DDraws(const AppState& appState, int width, int height) const;
    std::vector<GpuDraw> sphericalWFDraws(const AppState& appState, int width, int height) const;
    void renderWaterfall3D(const GpuViewport& viewport, const AppState& appState);
    void renderSphericalWF(const GpuViewport& viewport, const AppState& appState);

    // --- markers ------------------------------------------------------------------------------
    struct MarkerHit {
        double frequency;
        float db;
    };
    void updateMarkerValues(AppState& appState);
    // The displayed spectrum's points over the current span (see display_points.h).
    DisplayPoints displayPoints(const AppState& appState) const;
    int frequencyToPixel(double frequency, double startFreq, double span) const;
    float getDbAtFrequency(double frequency, const AppState& appState) const;
    // The point a person sees under the pointer, with its frequency and level: of the points
    // drawn in columns first … last of a spectrum pane `columns` pixels wide, the highest (the
    // top of what is drawn there; the first of equals). None before set-up or without columns.
    std::optional<MarkerHit> pointUnder(int firstColumn, int lastColumn, int columns, const AppState& appState) const;
    std::optional<MarkerHit> nudgeMarker(const AppState& appState, int direction) const;
    std::optional<MarkerHit> findPeak(const AppState& appState) const;
    std::optional<MarkerHit> findNextPeak(const AppState& appState) const;
    std::optional<MarkerHit> findNextPeakLeft(const AppState& appState) const;
    std::optional<MarkerHit> findNextPeakRight(const AppState& appState) const;
    std::optional<MarkerHit> findMin(const AppState& appState) const;

    // --- continuum band power -----------------------------------------------------------------
    void updateContinuumBandPower(const std::vector<float>& rawSpectrum, AppState& appState);


    // === Engine control facade ===================================================================
    // The calls panels, services and the frame tick make. The work behind each group lives in
    // its own file under engine/control/; the file is named beside the group. Everything here
    // runs on the main thread unless its comment says otherwise.

    // --- network receivers: control/network_sources.cpp ------------------------------------------
    // Connect returns at once (the outcome reaches AppState through the main queue); a connect
    // while connecting or streaming does nothing. Disconnect returns with the source stopped.
    void connectTesmer(AppState& appState);
    void disconnectTesmer(AppState& appState);
    void connectPavlix(AppState& appState);
    void disconnectPavlix(AppState& appState);
    // Sends the selected source's gain setting; sources without gain control ignore it.
    void updateRFGain(AppState& appState);
    // Stops every function and source, joining every thread (recording first). Writes nothing
    // to AppState itself; the program calls it once, after the settings are saved.
    void shutdown(AppState& appState);
    // Frequency poller of the selected network source and the statistics poller of every
    // source (frame tick, once per frame).
    void networkSourcesTick(AppState& appState);
    // The connect frame every source control shares (control/source_control_frame.h).
    ControlFrame& controlFrame();
    NetworkSourceControl& networkSources();
    // Compute passes left undrawn after a retune of the 1-channel receiver; its one-time IQ
    // phase check (cleared by its disconnect so the next stream is checked again).
    int tesmerBlankFrames = 0;
    bool iqPhaseCheckDone = false;
    // Ring capacity of the network receivers in complex samples; 0 keeps each kind's own (tests
    // use small rings).
    std::int64_t networkRingCapacity = 0;

private:
    std::shared_ptr<ControlFrame> controlFrame_;
    std::shared_ptr<NetworkSourceControl> networkSources_;

public:

    // --- demodulation and chirp sounder: control/demod_control.cpp --------------------------------
    void startDemod(IQRingBuffer* ringBuffer, AppState& appState);
    void stopDemod(AppState& appState);
    void updateDemodState(AppState& appState);
    // The frame tick calls these when chirpActive changes.
    void startChirp(AppState& appState);
    void stopChirp(AppState& appState);
    // SETTINGS panel: the running demodulator's output device (empty: the system default).
    void applyAudioDevice(const std::string& uid);
    // A demodulation processor exists.
    bool demodRunning() const;
    // The chirp page: profiles handed to the main thread (false without a demodulator), the
    // MEASURE action, the delay offset into the demodulator, the latest profile (none without a
    // demodulator) and why the last START ran nothing.
    bool connectChirpProfiles(std::function<void(ChirpProfile)> sink);
    bool startChirpMeasure(AppState& appState);
    void setChirpPhaseOffset(double ms);
    std::optional<std::vector<float>> latestChirpProfile();
    std::string chirpStartRefusal();
    // Why the demodulator of the mode that is on could not start (no thread, no memory); "" else.
    std::string demodStartRefusal() const;
    // Seconds on a monotonic clock for the readers' tries of a refused start (control/reader_start.h),
    // read when their controls are made; empty: the steady clock. Tests set a manual one.
    std::function<double()> readerClock;
    DemodControl& demodControl();
    // Makes the demodulation processors (set before the first start; tests install fakes).
    std::function<std::unique_ptr<DemodBackend>()> demodBackendFactory;
    // The interleaved float I/Q block the display transformed last (the IQ page's raw points).
    const std::vector<float>& iqConversionBlock() const { return iqConversionBuffer_; }
    std::shared_ptr<DemodControl> demodControl_;  // shared_ptr: the type stays out of this header

    // --- file playback and VITA-49 listener: control/file_control.cpp -----------------------------
    // The reader follows the extension in any case (files/iq_file_kind.h); false when it failed.
    bool openWAVFile(const std::string& path, AppState& appState);
    void startWAVPlayback(AppState& appState);
    void stopWAVPlayback(AppState& appState);
    void closeWAVFile(AppState& appState);
    void connectVRT(AppState& appState);
    void disconnectVRT(AppState& appState);
    // The rings while their source exists (null otherwise); the shared forms keep them alive for
    // readers on other threads (demodulation, decoders, recorders).
    IQRingBuffer* filePlayerRing() const;
    IQRingBuffer* vrtRing() const;
    std::shared_ptr<IQRingBuffer> filePlayerSharedRing() const;
    std::shared_ptr<IQRingBuffer> vrtSharedRing() const;
    // The open file's player (null when none) and the listener (null before the first connect).
    WAVFilePlayer* wavFilePlayer() const;
    TesmerReceiver* vrtReceiver() const;
    // The port the listener holds (the kernel's pick for port 0); 0 while not listening.
    uint16_t vrtBoundPort() const;
    // Context values the listener refused since its connect (not finite or out of range).
    long vrtIgnoredContextValues() const;
    // The file position and the listener's counters (frame tick, after the samples).
    void filesTick(AppState& appState);
    // Engine shutdown: the file closed and the listener stopped, without the AppState reset.
    void filesShutdown();
    // Complex samples of the listener's ring, taken by its first connect.
    int64_t vrtRingCapacity = 64'000'000;

private:
    std::shared_ptr<FilePlaybackControl> filePlayback_;
    std::shared_ptr<VRTListenerControl> vrtListener_;
    FilePlaybackControl& filePlayback();
    VRTListenerControl& vrtListener();

public:
    // --- recording: control/recording_control.cpp --------------------------------------------------
    void startRecording(AppState& appState);
    void stopRecording(AppState& appState);
    void updateRecordingStats(AppState& appState);
    // True while a recording reads this ring.
    bool isRecordingFrom(const IQRingBuffer* ring) const;
    // Why the last startRecording started nothing; empty after one that started.
    std::string recordingRefusal() const;
    // The program's version, written into BIQ metadata (set by the application).
    std::string appVersion;

private:
    std::shared_ptr<RecordingControl> recording_;  // after the sources: stopped before them
    RecordingControl& recording();

public:

    // --- decoders and direction finding: control/decoder_control.cpp ------------------------------
    // The decoders follow their switches and the active ring: each runs on the ring while its
    // switch is on, starts again on a new ring or after a reset of its ring, and publishes its
    // table and counters every 60 updates. A null ring starts nothing.
    void startADSB(IQRingBuffer* ringBuffer, AppState& appState);
    void stopADSB(AppState& appState);
    void updateADSBState(AppState& appState);
    void startAIS(IQRingBuffer* ringBuffer, AppState& appState);
    void stopAIS(AppState& appState);
    void updateAISState(AppState& appState);
    // Both updates, in that order (frame tick, every frame).
    void decodersTick(AppState& appState);
    DecoderControl& decoderControl();
    // Why the decoder that is switched on could not start (no thread, no memory): "" while it
    // runs, once switched off or its source stopped, and for a start that was not refused.
    std::string adsbStartRefusal() const;
    std::string aisStartRefusal() const;
    // The switches at the previous update; a stop clears its flag.
    bool lastAdsbActive = false;
    bool lastAisActive = false;

private:
    std::shared_ptr<DecoderControl> decoders_;  // after the sources: stopped before them

public:

    // --- IQ forwarding and services: control/forward_control.cpp ----------------------------------
    // Front panel IQ-out button and IQ output panel: start while forwardEnabled is false, stop
    // while it is true. forwardEnabled turns true only once the forwarder or publisher runs.
    void startForward(AppState& appState);
    void stopForward(AppState& appState);
    void updateForwardContext(std::optional<double> centerFreq, std::optional<double> sampleRate,
                              std::optional<double> gain);

    // --- rigctld and Doppler: control/doppler_control.cpp ------------------------------------------
    // Doppler oscillator phase to 0 and the ramp timed from now (no jump of the offset).
    void resetDopplerPhase();
    // The rigctld server (when one runs) forgets its tuning history and force-disarms the
    // satellite extension; then the Doppler base, offset and rate become 0 and the phase is
    // reset through the main queue. Main thread.
    void resetDopplerForRigctld(AppState& appState);
    // Any thread: posts only the zeroing of base, offset, rate and phase (the server's reset on
    // connect, which clears its own state first).
    void postDopplerZero(AppState& appState);
    // The Doppler ramp the frame tick steps.
    DopplerRamp dopplerRamp;
    // Tasks queued by postDopplerZero reach the engine only while it exists.
    std::shared_ptr<bool> aliveToken_ = std::make_shared<bool>(true);

    // --- source start and stop: control/source_calls.cpp -----------------------------------------
    // Each kind's start (its connect; the IQ file: playback), stop and leave (a switch away; the
    // IQ file: close), from one table that the source panel, the front panel and the web run
    // route share. The test signal has none.
    bool hasSourceCalls(SourceType kind) const;
    // Starts `kind`, or returns why it cannot even begin (its driver library is missing, no file
    // is open): logged, and for a device also its connection state's error.
    std::optional<std::string> startSource(SourceType kind, AppState& appState);
    void stopSource(SourceType kind, AppState& appState);
    void leaveSource(SourceType kind, AppState& appState);
    // Whether the selected source delivers samples now: a receiver or device streaming, a file
    // playing. The one rule every reader's start goes by (demodulator, decoders, direction
    // finding, recording, forwarding): nothing starts on a source that connects, stopped, ended
    // or was lost. The test signal is drawn, not sampled.
    bool sourceStreams(const AppState& appState) const;
    // The ring of the selected source while it streams; null for the test signal, the sources
    // without one IQ ring and every source that does not stream.
    IQRingBuffer* activeRingBuffer(const AppState& appState);

    // --- web server: control/web_control.cpp ------------------------------------------------------
    // Route work of the web server, on the main queue. A start runs the selected source: one that
    // delivers samples runs on, one being connected is left to its connect, any other is started
    // as the source panel's CONNECT (or PLAY) starts it; the answer is why it could not start. A
    // stop, while the source runs, plays or holds a connection (being made, streaming or
    // failed), stops it as STOP does (the file stays open) and clears isRunning and isPaused.
    // Auto-scale fits reference and scale to the displayed spectrum.
    std::optional<std::string> webStartSource(AppState& appState);
    // startTakenUp: a web start was taken up before this stop and has not streamed or failed yet.
    void webStopSource(AppState& appState, bool startTakenUp = false);
    void webAutoScale(AppState& appState);
    // A copy of the displayed spectrum (dB), none before set-up.
    std::optional<std::vector<float>> getSpectrumSnapshot() const;
    // Set by the application: what ServiceControl's web-server factory calls (it may be empty).
    std::function<std::unique_ptr<NetworkServerService>(std::uint16_t port)> webServerFactory;
    // The web server's audio ring while it runs; startDemod hands it to the demodulator.
    std::shared_ptr<WebAudioRingBuffer> webAudioRing;

    // --- frame tick: control/frame_tick.cpp -------------------------------------------------------
    // Installs the per-frame hooks below (service polls, pollers of every area) once.
    void installControlHooks();
    // The network services (made on first use with serviceFactories; set those before).
    ServiceControl& serviceControl();
    ServiceControl::Factories serviceFactories;
    bool lastChirpActive = false;
    std::shared_ptr<ServiceControl> serviceControl_;
    std::shared_ptr<FrameTick> frameTick_;

    // --- device sources: control/device_sources.cpp ------------------------------------------------
    // The remote receiver, PlutoSDR, B210, RTL-SDR, IC-R8600 and FX3 HF receiver. Connect returns
    // at once (the outcome reaches AppState through the main queue); a connect while connecting
    // or streaming does nothing. Disconnect returns with the source and everything reading its
    // ring (recording, demodulation, both decoders, forwarding) stopped.
    void connectHollowquest(AppState& appState);
    void disconnectHollowquest(AppState& appState);
    void connectPluto(AppState& appState);
    void disconnectPluto(AppState& appState);
    void connectB210(AppState& appState);
    void disconnectB210(AppState& appState);
    void connectRTLSDR(AppState& appState);
    void disconnectRTLSDR(AppState& appState);
    void connectR8600(AppState& appState);
    void disconnectR8600(AppState& appState);
    void connectKrelby(AppState& appState);
    void disconnectKrelby(AppState& appState);
    // The remote receiver's spectrum and the selected device's pollers (frame tick, after the samples).
    void deviceSourcesTick(AppState& appState);
    // Every frame, also while paused: a streaming device whose receive side ended or that sent
    // no samples for a few seconds shows "Device lost" and its ring's readers stop.
    void deviceWatchdog(AppState& appState);
    // Every frame, whatever the display does (paused, held, on any page): the watchdogs of the
    // device, network and multi-channel sources and the end of a file, so any source that dies
    // mid-stream or ends ends in its stopped or error state with the run flag off.
    void sourceWatchdog(AppState& appState);
    // Everything that reads a source's rings: recording (its file finalised), demodulation, both
    // decoders, forwarding over UDP and ZMTP, direction finding and the remote receiver's audio;
    // each harmless when not running. The one place every way of leaving a source goes through,
    // once: each kind's stop and leave call (a family's disconnect; the file's stop, end and
    // close), and a source's loss.
    void stopSourceReaders(AppState& appState);
    // A receiver's disconnect: its readers stop while samples still arrive, then
    // `stopTheSource`, then the display is cleared and the state reset to disconnected.
    void takeSourceDown(SourceType kind, AppState& appState, const std::function<void()>& stopTheSource);
    // How often stopSourceReaders ran: a way of stopping that reaches it twice, or never, shows.
    std::uint64_t sourceReaderStops = 0;
    DeviceSourceControl& deviceSources();

private:
    std::shared_ptr<DeviceSourceControl> deviceSources_;

public:
    // --- multi-channel and compact receivers: control/multichannel_sources.cpp ------------------------
    // The 4-channel coherent and interleaved modes, the 2-channel mode and the compact receivers
    // (connectWenhart plays the model of the selected kind). Connects return at once, as the
    // network receivers' do; a connect while connecting or streaming does nothing.
    void connectTesmer4CH(AppState& appState);
    void disconnectTesmer4CH(AppState& appState);
    void connectTesmer4CHInterleaved(AppState& appState);
    void disconnectTesmer4CHInterleaved(AppState& appState);
    void connectPavlix2CH(AppState& appState);
    void disconnectPavlix2CH(AppState& appState);
    void connectWenhart(AppState& appState);
    void disconnectWenhart(AppState& appState);
    // The compact receiver's gain and antenna settings to a connected receiver.
    void updateWenhartGain(AppState& appState);
    void updateWenhartAntenna(AppState& appState);
    // Grows the four per-channel scratch buffers to `size` complex samples; never shrinks them.
    void ensure4CHIQBuffers(int size);
    std::vector<std::vector<float>> tesmer4CHIQBuffers;
    int tesmer4CHIQBufferSize = 0;
    // Frequency poller of the selected source of this group (frame tick, after the samples).
    void multiChannelSourcesTick(AppState& appState);
    // Fills the channel-ring hooks and the cross-correlation hook (installControlHooks).
    void installMultiChannelHooks();
    MultiChannelSourceControl& multiChannelSources();

    // --- cross-correlation: control/xcorr_control.cpp --------------------------------------------
    // The image, baseline phases and magnitudes from tesmer4CHComplexFFT (compute pass, when all
    // four channels delivered a spectrum of fftSize bins).
    void computeXCorr(int fftSize, AppState& appState);

private:
    std::shared_ptr<MultiChannelSourceControl> multiChannelSources_;
    std::shared_ptr<XCorrControl> xcorr_;

public:
    // --- direction finding: control/df_control.cpp ------------------------------------------------
    // At most one direction finder, on the four channel rings of the selected 4-channel source
    // (tesmer4CHRingsHook / tesmer4CHIRingsHook). startDOA stops a previous one first and starts
    // nothing without exactly four rings; stopDOA stops and releases it.
    void startDOA(AppState& appState);
    void stopDOA();
    // The running processor, or null.
    DOAProcessor* doaProcessor() const;
    // Frame tick: in the DF display mode with a 4-channel source, starts once (lastDFActive)
    // and hands the array settings over each tick, posting dfSignalCount and dfPeakDOAText;
    // stops what it started when the mode or the source is left.
    void updateDFState(AppState& appState);
    // The DF page's 15 Hz tick: the processor (re)started for the selected 4-channel source
    // (stopped for any other), then the same hand-over, so the status is live on that page.
    void dfPageTick(AppState& appState);
    // Why the direction finder could not start (no thread, no memory); "" while it runs, once
    // stopped or its source left, and for a start that was not refused.
    std::string dfStartRefusal() const;
    DFControl& dfControl();
    bool lastDFActive = false;

private:
    std::shared_ptr<DFControl> df_;

public:
    // --- USB receivers' searches and live settings: control/usb_receivers.cpp --------------------
    // A search runs on its source's own device queue, after (never beside) a connect of that
    // source, and hands its result to `done` on the main queue; a missing library or bus gives an
    // empty result (the HF receiver: absent).
    void findB210Devices(std::function<void(std::vector<B210DiscoveredDevice>)> done);
    void findRTLSDRDevices(std::function<void(std::vector<RTLSDRDiscoveredDevice>)> done);
    void findR8600Devices(std::function<void(std::vector<R8600DiscoveredDevice>)> done);
    void checkKrelbyDevice(std::function<void(FX3DeviceState)> done);
    // The driver library that the B210 or RTL-SDR connect uses (others: not available).
    UsbLibraryStatus usbLibrary(SourceType source);
    // Hands a setting to the open RTL-SDR or IC-R8600 connection and returns at once (the device
    // applies it from its own thread or queue). False when there is no such connection.
    bool setUsbLive(UsbLiveSetting setting, int value);

    // === end of engine control facade ============================================================

    // --- fields read by views and tests (the engine's open members) ---------------------------
    static constexpr uint32_t waterfallHeight = 1024;
    static constexpr uint32_t phosphorBins = 128;

    bool isSetUp = false;
    int spectrumWidth = 1024;
    int gridVertexCount = 0;
    std::array<float, 4> colormapTraceColor = Theme::traceColor;
    FFTProcessor fftProcessor{4096};
    double testSignalPhase = 0;

    // The level of a point no spectrum has reached yet: below the -190 dB floor under which
    // AUTO SCALE, AUTO LEVEL and the peak searches see no signal.
    static constexpr float noLevelDb = -200.0f;
    // CPU copies of the GPU buffers (empty until createTextures); the GPU gets each after it changes.
    std::vector<float> spectrumBuffer, peakHoldBuffer, minHoldBuffer, averageBuffer, peakDecayBuffer,
        minDecayBuffer, slowAvgBuffer, memoryTraceBuffer;
    std::vector<GridVertex> gridVertices;
    bool memoryTraceInitialized = false;
    std::optional<std::vector<float>> traceAvgBuffer;
    std::optional<std::vector<float>> waterfallAvgBuffer;
    bool peakHoldInitialized = false, minHoldInitialized = false, averageInitialized = false,
         peakDecayInitialized = false, minDecayInitialized = false, slowAvgInitialized = false;
    uint32_t waterfallWriteRow = 0;
    uint32_t waterfallRowsWritten = 0;
    bool waterfallTextureExists = false;

    uint64_t frameCounter = 0;
    uint64_t frameCount = 0;
    uint64_t fftCount = 0;
    double lastFPSTime = 0;
    int lastFFTSize = 4096;
    SourceType lastSource = SourceType::testSignal;

    double continuumLinearAvg = 0;
    bool continuumAvgInitialized = false;
    double continuumLastBW = 0;
    int continuumLastAvgCount = 0;

    // Source hooks: the ring of the selected source while it delivers samples (set by the
    // source control as connections come and go); null for the test signal and when idle.
    std::function<IQRingBuffer*(const AppState&)> activeRingBufferHook;
    // Doppler correction applies to the selected source's samples (not to files).
    std::function<bool(const AppState&)> sourceTakesDopplerHook;
    // Per-frame polls of the selected source, consumer control and services (run after the
    // samples of each frame), and the consumers to stop when the FFT size or source changes.
    std::function<void(AppState&)> afterSamplesHook;
    // Service upkeep of every frame, also while stopped or paused: before the samples (server
    // auto-start, client counts) and after them (forwarding counters).
    std::function<void(AppState&)> servicesBeforeSamplesHook;
    std::function<void(AppState&)> servicesAfterSamplesHook;
    std::function<void(AppState&)> fftSizeChangedHook;
    std::function<void(AppState&)> sourceChangedHook;

    // --- multi-channel spectra --------------------------------------------------------------
    // The channel rings of the 4-channel modes (null entries or running false: channel skipped)
    // and the one interleaved ring of the 2-channel mode, provided by the source control.
    struct ChannelRings {
        std::vector<IQRingBuffer*> rings;
        std::vector<bool> running;
    };
    std::function<std::optional<ChannelRings>(const AppState&)> tesmer4CHRingsHook;
    std::function<std::optional<ChannelRings>(const AppState&)> tesmer4CHIRingsHook;
    std::function<IQRingBuffer*(const AppState&)> pavlix2CHRingHook;
    // The cross-correlation of the complex spectra (engine control), when all four channels delivered.
    std::function<void(int fftSize, AppState&)> computeXCorrHook;

    static std::vector<std::pair<int, int>> baselinePairs(int count);

    std::array<std::vector<float>, 4> tesmer4CHDisplaySpectra;
    int64_t tesmer4CHDisplayVersion = 0;
    int tesmer4CHXCorrBlankFrames = 0;
    static constexpr int xcorrGridSize = 128;
    std::vector<float> tesmer4CHXCorrImage;
    int64_t tesmer4CHXCorrVersion = 0;
    std::vector<float> tesmer4CHBaselinePhases = std::vector<float>(6, 0.0f);
    std::vector<float> tesmer4CHBaselineMags = std::vector<float>(6, 0.0f);
    std::vector<FFTProcessor::ComplexBins> tesmer4CHComplexFFT;
    double tesmer4CHILastLogTime = 0;
    std::array<std::vector<float>, 2> pavlix2CHDisplaySpectra;
    int64_t pavlix2CHDisplayVersion = 0;

    DisplayGpu* gpu() const { return gpu_.get(); }

private:
    void createTextures(int width);
    void ensureIQBuffer(int size);
    void readBlocks(IQRingBuffer& ring, AppState& appState, int rows, double spanRatio, bool doppler,
                    std::vector<float>* raw, int* transforms);
    void uploadTraces();
    void mainDisplayRow(const std::vector<float>& spectrum, AppState& appState, double spanRatio);
    void runFourChannel(const ChannelRings& in, bool interleaved, AppState& appState, double spanRatio,
                        std::vector<float>* raw, int* transforms);
    void runTwoChannel(IQRingBuffer& ring, AppState& appState, double spanRatio, std::vector<float>* raw,
                       int* transforms);
    void publishRates(AppState& appState, int transforms);
    void followSourceAndFFTSize(AppState& appState);
    bool readsSamples(const AppState& appState) const;
    bool verifyPeakExcursion(const float* ptr, int peakIdx, float excursion) const;
    std::optional<MarkerHit> nextPeakBeside(const AppState& appState, int direction) const;
    bool markersUsable() const { return isSetUp && !spectrumBuffer.empty(); }
    // The scene size of a 3-D pass in a viewport; the first one scaled up is named in the log.
    GpuSceneSize threeDPassScene(const GpuViewport& viewport, bool dome);
    // A page's fitted grid, kept while the camera, the surface and the sizes stay (a pass asks
    // for it twice a frame, and the camera is mostly still).
    struct GridMemo {
        Float4x4 viewProj{};
        float surface = 0;
        int w = 0, h = 0, sceneW = 0, sceneH = 0;
        bool valid = false;
        MeshGrid grid;
    };
    mutable GridMemo terrainGridMemo_, domeGridMemo_;
    const MeshGrid& fittedGrid(GridMemo& memo, const Float4x4& viewProj, float surface, int w, int h,
                               GpuSceneSize scene, const std::function<MeshGrid()>& fit) const;
    bool scaledSceneLogged_ = false;

    std::unique_ptr<DisplayGpu> gpu_;
    Clock clock_;
    DopplerNCO dopplerNCO_;
    std::vector<float> iqConversionBuffer_;
    std::vector<std::unique_ptr<FFTProcessor>> fourChannelFFTs_;
    std::vector<std::vector<float>> fourChannelBlocks_;
    std::vector<std::unique_ptr<FFTProcessor>> pavlix2CHFFTProcessors_;
    std::array<std::vector<float>, 2> pavlix2CHDeinterleave_;
    uint64_t lastComputeFrame_ = 0;
    // Between runFramePass and finishFramePass: the display pass leaves the control part out.
    bool framePassOpen_ = false;
};

}  // namespace bm
