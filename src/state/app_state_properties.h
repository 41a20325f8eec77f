// The one table of AppState's 390 stored properties, in declaration order. Everything that
// must know the properties (declarations and defaults, save, load, the round-trip tests)
// expands this list, so each property is written once, here.
//
// X(name, type, kind, default, save, row, rule)
//   kind:  P published · L plain · C constant (cursor) · V private (savedFilters)
//   save:  N not saved · S under its own name · K under "color." + name without "Color"
//          · D a Float stored as a double · X saved by hand (tuneSteps, savedFilters)
//   row:   position in the save order (0 when not saved)
//   rule:  the load rule (LoadRule); R::custom() rows are read by hand after the generic pass
// Included by app_state.h only; the types and R:: come from there.

#define BM_APP_STATE_PROPERTIES(X)                                                                    \
    /* Tuning and FFT */                                                                              \
    X(centerFrequency, double, P, 10000000.0, S, 1, R::tuneFrequency())                               \
    X(sampleRate, double, P, 2000000.0, S, 2, R::clampMin(1000))                                      \
    X(span, double, P, 2000000.0, S, 3, R::above(0))                                                  \
    X(tuneSteps, TuneSteps, P, defaultTuneSteps(), X, 14, R::custom())                                \
    X(fftSize, Int, P, 4096, S, 4, R::powerOfTwo(256, 2097152))                                       \
    X(windowType, WindowType, P, WindowType::hann, S, 5, R::any())                                    \
    X(fftOverlap, Int, P, 0, S, 6, R::steps(0, 90, 10))                                               \
    /* Spectrum, trace and waterfall display */                                                       \
    X(spectrumRefLevel, float, P, 0.0f, S, 7, R::any())                                               \
    X(spectrumScalePerDiv, float, P, 10.0f, S, 8, R::positiveClamp(0.1, 20))                          \
    X(traceAveraging, Int, P, 1, S, 9, R::range(1, 1024))                                             \
    X(traceSmoothing, float, P, 0.0f, S, 10, R::range(0, 10))                                         \
    X(traceAveragingWF, Int, P, 1, S, 11, R::range(1, 1024))                                          \
    X(traceSmoothingWF, float, P, 0.0f, S, 12, R::range(0, 10))                                       \
    X(activePanel, std::optional<SettingsPanel>, P, std::nullopt, N, 0, R::custom())                  \
    X(persistenceLevel, PersistenceLevel, P, PersistenceLevel::crt, S, 15, R::any())                  \
    X(showFill, bool, P, true, S, 16, R::any())                                                       \
    X(showDemodOnWaterfall, bool, P, true, S, 17, R::any())                                           \
    X(waterfallSpeed, WaterfallSpeed, P, WaterfallSpeed::medium, S, 18, R::any())                     \
    X(numDivisions, Int, P, 10, N, 0, R::custom())                                                    \
    X(colormap, ColormapType, P, ColormapType::magma, S, 19, R::any())                                \
    X(showTrace, bool, P, true, S, 20, R::any())                                                      \
    X(showPeakHold, bool, P, false, S, 21, R::any())                                                  \
    X(showMinHold, bool, P, false, S, 22, R::any())                                                   \
    X(showAverage, bool, P, false, S, 23, R::any())                                                   \
    X(showPeakDecay, bool, P, false, S, 24, R::any())                                                 \
    X(showMinDecay, bool, P, false, S, 25, R::any())                                                  \
    X(showTraceMath, bool, P, false, S, 26, R::any())                                                 \
    X(traceMathSavedRef, std::optional<float>, L, std::nullopt, N, 0, R::custom())                    \
    X(traceMathSavedScale, std::optional<float>, L, std::nullopt, N, 0, R::custom())                  \
    X(showSlowAvg, bool, P, false, S, 27, R::any())                                                   \
    X(showMemoryTrace, bool, P, false, N, 0, R::custom())                                             \
    X(traceColor, RGBColor, P, (RGBColor{1, 0.6, 0.25}), K, 57, R::any())                             \
    X(peakHoldColor, RGBColor, P, (RGBColor{0, 1, 1}), K, 58, R::any())                               \
    X(peakDecayColor, RGBColor, P, (RGBColor{1, 0.2, 0.2}), K, 59, R::any())                          \
    X(minHoldColor, RGBColor, P, (RGBColor{1, 0, 1}), K, 60, R::any())                                \
    X(minDecayColor, RGBColor, P, (RGBColor{0.8, 0.4, 1}), K, 61, R::any())                           \
    X(avgColor, RGBColor, P, (RGBColor{0, 1, 0}), K, 62, R::any())                                    \
    X(slowAvgColor, RGBColor, P, (RGBColor{1, 0.6, 0.1}), K, 63, R::any())                            \
    X(memoryColor, RGBColor, P, (RGBColor{1, 1, 1}), K, 64, R::any())                                 \
    X(centerFreqColor, RGBColor, P, (RGBColor{1, 0.6, 0.25}), K, 65, R::any())                        \
    X(demodFreqColor, RGBColor, P, (RGBColor{0, 1, 1}), K, 66, R::any())                              \
    X(spanFreqColor, RGBColor, P, (RGBColor{0.91, 0.91, 0.93}), K, 67, R::any())                      \
    X(displayMode, DisplayMode, P, DisplayMode::combo, S, 34, R::any())                               \
    /* 3-D and spherical waterfall views */                                                           \
    X(wf3DAzimuth, float, P, 0.0f, S, 35, R::any())                                                   \
    X(wf3DElevation, float, P, 0.349f, S, 36, R::clamp(0.087266453f, 1.4835298f))                     \
    X(wf3DDistance, float, P, 2.5f, S, 37, R::openRange(0.5, 20))                                     \
    X(wf3DHeightScale, float, P, 0.25f, S, 38, R::openRange(0, 2))                                    \
    X(wf3DPanX, float, P, 0.0f, S, 39, R::clamp(-5, 5))                                               \
    X(wf3DPanZ, float, P, 0.0f, S, 40, R::clamp(-5, 5))                                               \
    X(wf3DLightMode, Int, P, 1, S, 41, R::clamp(0, 4))                                                \
    X(wf3DShowHUD, bool, P, false, S, 42, R::any())                                                   \
    X(wf3DTargetAzimuth, float, L, 0.0f, N, 0, R::custom())                                           \
    X(wf3DTargetElevation, float, L, 0.349f, N, 0, R::custom())                                       \
    X(wf3DTargetDistance, float, L, 2.5f, N, 0, R::custom())                                          \
    X(wf3DTargetHeightScale, float, L, 0.25f, N, 0, R::custom())                                      \
    X(wf3DTargetPanX, float, L, 0.0f, N, 0, R::custom())                                              \
    X(wf3DTargetPanZ, float, L, 0.0f, N, 0, R::custom())                                              \
    X(wf3DTransitionActive, bool, L, false, N, 0, R::custom())                                        \
    X(wf3DFreqMarkersOn, bool, P, true, S, 43, R::any())                                              \
    X(wf3DDemodMarkerOn, bool, P, true, S, 44, R::any())                                              \
    X(wf3DAutoOrbitSpeed, Int, P, 0, N, 0, R::custom())                                               \
    X(sphereAzimuth, float, P, 0.0f, S, 45, R::any())                                                 \
    X(sphereElevation, float, P, 1.484f, S, 46, R::range(0.13962634f, 1.5707962f))                    \
    X(sphereDistance, float, P, 7.0f, S, 47, R::range(2.5, 20))                                       \
    X(sphereHeightScale, float, P, 0.15f, S, 48, R::clamp(0, 0.6f))                                   \
    X(spherePoleDeg, float, P, 8.0f, S, 49, R::clamp(0, 60))                                          \
    X(sphereLightMode, Int, P, 2, S, 50, R::clamp(0, 4))                                              \
    X(sphereFreqLabelsOn, bool, P, true, S, 51, R::any())                                             \
    X(sphereDemodBarOn, bool, P, true, S, 52, R::any())                                               \
    X(sphereShowInterior, bool, P, false, S, 53, R::any())                                            \
    X(sphereTargetAzimuth, float, L, 0.0f, N, 0, R::custom())                                         \
    X(sphereTargetElevation, float, L, 1.484f, N, 0, R::custom())                                     \
    X(sphereTargetDistance, float, L, 7.0f, N, 0, R::custom())                                        \
    X(sphereTransitionActive, bool, L, false, N, 0, R::custom())                                      \
    X(sphereAutoOrbitSpeed, Int, P, 0, N, 0, R::custom())                                             \
    /* Continuum, auxiliary displays, IQ view */                                                      \
    X(continuumBW, double, P, 10000.0, S, 54, R::any())                                               \
    X(continuumPowerDB, float, P, -200.0f, N, 0, R::custom())                                         \
    X(continuumVersion, Int, P, 0, N, 0, R::custom())                                                 \
    X(continuumMinDB, float, P, 300.0f, N, 0, R::custom())                                            \
    X(continuumMaxDB, float, P, -300.0f, N, 0, R::custom())                                           \
    X(continuumAveraging, Int, P, 1, S, 55, R::atLeast(1))                                            \
    X(showAuxPanel, bool, P, false, S, 28, R::any())                                                  \
    X(spectrumWhiteBG, bool, P, false, S, 29, R::any())                                               \
    X(spectrumTraceColormap, bool, P, false, S, 30, R::any())                                         \
    X(spectrumFillGradient, bool, P, false, S, 31, R::any())                                          \
    X(wfFlickerMode, WFFlickerMode, P, WFFlickerMode::off, S, 32, R::any())                           \
    X(auxIQScatterPoints, IQPoints, P, IQPoints{}, N, 0, R::custom())                                 \
    X(auxAudioSpectrum, FloatArray, P, FloatArray{}, N, 0, R::custom())                               \
    X(auxAudioScopeBuffer, FloatArray, P, FloatArray{}, N, 0, R::custom())                            \
    X(auxActivityRow, FloatArray, P, FloatArray{}, N, 0, R::custom())                                 \
    X(auxActivityCounter, Int, P, 0, N, 0, R::custom())                                               \
    X(auxDemodOutputRate, double, P, 31250.0, N, 0, R::custom())                                      \
    X(auxAudioMaxFreq, double, P, 15625.0, N, 0, R::custom())                                         \
    X(auxDataVersion, Int, P, 0, N, 0, R::custom())                                                   \
    X(iqRawI, FloatArray, P, FloatArray{}, N, 0, R::custom())                                         \
    X(iqRawQ, FloatArray, P, FloatArray{}, N, 0, R::custom())                                         \
    X(iqSourceIsDemod, bool, P, false, N, 0, R::custom())                                             \
    X(iqFilterTaps, Int, P, 0, N, 0, R::custom())                                                     \
    X(ncoVernierHz, double, P, 0.0, N, 0, R::custom())                                                \
    X(ncoVernierActive, bool, P, false, N, 0, R::custom())                                            \
    /* Doppler correction and markers */                                                              \
    X(dopplerEnabled, bool, P, false, N, 0, R::custom())                                              \
    X(dopplerOffsetHz, double, P, 0.0, N, 0, R::custom())                                             \
    X(dopplerRateHzPerSec, double, P, 0.0, N, 0, R::custom())                                         \
    X(dopplerSource, DopplerSource, P, DopplerSource::off, N, 0, R::custom())                         \
    X(dopplerRamping, bool, P, false, N, 0, R::custom())                                              \
    X(markers, Markers, P, defaultMarkers(), N, 0, R::custom())                                       \
    X(activeMarkerIndex, Int, P, 0, N, 0, R::custom())                                                \
    X(markerDeltaMode, bool, P, false, N, 0, R::custom())                                             \
    X(markerPeakExcursion, float, P, 6.0f, S, 13, R::range(1, 20))                                    \
    /* ADS-B and AIS */                                                                               \
    X(aisActive, bool, P, false, N, 0, R::custom())                                                   \
    X(aisVesselCount, Int, P, 0, N, 0, R::custom())                                                   \
    X(aisMessageCount, Int, P, 0, N, 0, R::custom())                                                  \
    X(aisServerEnabled, bool, P, true, N, 0, R::custom())                                             \
    X(aisServerPort, Int, P, 10110, N, 0, R::custom())                                                \
    X(aisServerClients, Int, P, 0, N, 0, R::custom())                                                 \
    X(aisMessagesA, Int, P, 0, N, 0, R::custom())                                                     \
    X(aisMessagesB, Int, P, 0, N, 0, R::custom())                                                     \
    X(aisVessels, AISVesselList, P, AISVesselList{}, N, 0, R::custom())                               \
    X(aisChannelAOffsetHz, double, P, -25000.0, N, 0, R::custom())                                    \
    X(aisChannelBOffsetHz, double, P, 25000.0, N, 0, R::custom())                                     \
    X(adsbActive, bool, P, false, N, 0, R::custom())                                                  \
    X(adsbAircraft, ADSBAircraftList, P, ADSBAircraftList{}, N, 0, R::custom())                       \
    X(adsbMessageRate, Int, P, 0, N, 0, R::custom())                                                  \
    X(adsbMessageCount, Int, P, 0, N, 0, R::custom())                                                 \
    X(adsbObserverLat, double, P, 33.86, S, 83, R::custom())                                          \
    X(adsbObserverLon, double, P, -84.34, S, 84, R::custom())                                         \
    X(adsbBeastEnabled, bool, P, true, S, 86, R::any())                                               \
    X(adsbBeastPort, Int, P, 30005, S, 87, R::port())                                                 \
    X(adsbBeastClients, Int, P, 0, N, 0, R::custom())                                                 \
    X(observerAltitude, double, P, 0.0, S, 85, R::any())                                              \
    X(adsbDecoderMode, ADSBDecoderMode, P, ADSBDecoderMode::preamble, S, 88, R::any())                \
    X(adsbFilterEnabled, bool, P, false, S, 89, R::any())                                             \
    X(adsbPreambleOnlyMsgs, Int64, P, 0, N, 0, R::custom())                                           \
    X(adsbCrcOnlyMsgs, Int64, P, 0, N, 0, R::custom())                                                \
    X(adsbBothMsgs, Int64, P, 0, N, 0, R::custom())                                                   \
    X(adsbCrcScanMsgs, Int64, P, 0, N, 0, R::custom())                                                \
    /* Demodulator */                                                                                 \
    X(cursorReadoutMode, CursorReadoutMode, P, CursorReadoutMode::box, S, 33, R::any())               \
    X(cursorLineColor, RGBColor, P, (RGBColor{1, 1, 1}), K, 56, R::any())                             \
    X(cursor, CursorState, C, , N, 0, R::custom())                                                    \
    X(tuningMode, TuningMode, P, TuningMode::center, S, 161, R::any())                                \
    X(demodMode, DemodMode, P, DemodMode::off, S, 162, R::any())                                      \
    X(demodFrequency, double, P, 10000000.0, S, 163, R::tuneFrequency())                              \
    X(demodLoCut, double, P, -5000.0, N, 0, R::custom())                                              \
    X(demodHiCut, double, P, 5000.0, N, 0, R::custom())                                               \
    X(demodVolume, double, P, 0.8, S, 164, R::range(0, 1))                                            \
    X(demodMuted, bool, P, false, S, 165, R::any())                                                   \
    X(demodNBMode, NBMode, P, NBMode::off, S, 166, R::any())                                          \
    X(demodNBThreshold, double, P, 50.0, S, 167, R::any())                                            \
    X(demodNROn, bool, P, false, S, 168, R::any())                                                    \
    X(demodNRLevel, double, P, 50.0, S, 169, R::range(0, 100))                                        \
    X(demodNRMode, Int, P, 1, S, 170, R::custom())                                                    \
    X(demodSquelchOn, bool, P, false, S, 171, R::any())                                               \
    X(demodSquelchLevel, double, P, 30.0, S, 172, R::range(0, 100))                                  \
    X(demodSquelchSignalDB, float, P, -200.0f, N, 0, R::custom())                                     \
    X(demodIsPlaying, bool, P, false, N, 0, R::custom())                                              \
    X(cwPitch, double, P, 700.0, S, 173, R::clamp(300, 1200))                                         \
    X(demodAGCOn, bool, P, true, S, 174, R::any())                                                    \
    X(demodAGCDecay, Int, P, 200, S, 175, R::atLeast(1))                                              \
    X(demodAGCThreshold, Int, P, -100, S, 176, R::range(-160, 0))                                     \
    X(demodAGCHang, bool, P, false, S, 177, R::any())                                                 \
    X(demodAGCSlope, Int, P, 0, S, 178, R::any())                                                     \
    X(demodAGCManualGain, Int, P, 30, S, 179, R::any())                                               \
    X(rdsStationName, std::string, P, "", N, 0, R::custom())                                          \
    X(rdsRadioText, std::string, P, "", N, 0, R::custom())                                            \
    X(rdsProgramType, std::string, P, "", N, 0, R::custom())                                          \
    X(rdsCallSign, std::string, P, "", N, 0, R::custom())                                             \
    X(savedFilters, SavedFilters, V, SavedFilters{}, X, 180, R::custom())                             \
    /* Source selection and run state */                                                              \
    X(source, SourceType, P, SourceType::testSignal, S, 127, R::any())                                \
    X(isRunning, bool, P, true, N, 0, R::custom())                                                    \
    X(isPaused, bool, P, false, N, 0, R::custom())                                                    \
    /* 1- and 4-channel network receiver */                                                           \
    X(tesmerIP, std::string, P, "192.168.1.100", S, 68, R::host())                                    \
    X(tesmerPort, UInt16, P, 50000, S, 69, R::port())                                                 \
    X(tesmerConnectionState, TesmerConnectionState, P, TesmerConnectionState{}, N, 0, R::custom())    \
    X(tesmerPacketMode, TesmerPacketMode, P, TesmerPacketMode::sv256, S, 70, R::custom())             \
    X(tesmerSampleRateIndex, Int, P, 7, S, 71, R::index(ASCPProtocol::sampleRates.size()))            \
    X(tesmerGainIndex, Int, P, 0, S, 72, R::index(7))                                                 \
    X(tesmerPacketsReceived, Int64, P, 0, N, 0, R::custom())                                          \
    X(tesmerPacketsDropped, Int64, P, 0, N, 0, R::custom())                                           \
    X(tesmerOverflows, Int64, P, 0, N, 0, R::custom())                                                \
    X(tesmerGapsSkipped, Int64, P, 0, N, 0, R::custom())                                              \
    X(tesmerADCPeakDbFS, float, P, -100.0f, N, 0, R::custom())                                        \
    X(tesmerDeviceName, std::string, P, "", N, 0, R::custom())                                        \
    X(tesmer4CHConnectionState, TesmerConnectionState, P, TesmerConnectionState{}, N, 0, R::custom()) \
    X(tesmer4CHDeviceName, std::string, P, "", N, 0, R::custom())                                     \
    X(tesmer4CHSpectra, Spectra4, P, Spectra4{}, N, 0, R::custom())                                   \
    X(tesmer4CHSpectraVersion, Int, P, 0, N, 0, R::custom())                                          \
    X(tesmer4CHPacketsReceived, Int64x4, P, Int64x4{}, N, 0, R::custom())                             \
    X(tesmer4CHPacketsDropped, Int64x4, P, Int64x4{}, N, 0, R::custom())                              \
    X(tesmer4CHIConnectionState, TesmerConnectionState, P, TesmerConnectionState{}, N, 0, R::custom())\
    X(tesmer4CHIDeviceName, std::string, P, "", N, 0, R::custom())                                    \
    X(tesmer4CHIPacketsReceived, Int64, P, 0, N, 0, R::custom())                                      \
    X(tesmer4CHIPacketsDropped, Int64, P, 0, N, 0, R::custom())                                       \
    X(tesmer4CHISampleRateIndex, Int, P, 0, S, 73, R::index(ASCPProtocol::tesmerInterleavedSampleRates.size())) \
    /* Cross-correlation and direction finding */                                                     \
    X(xcorrSpacingLambda, float, P, 0.5f, N, 0, R::custom())                                          \
    X(xcorrDbRange, float, P, 30.0f, N, 0, R::custom())                                               \
    X(xcorrDbRef, float, P, 0.0f, N, 0, R::custom())                                                  \
    X(dfArrayRadiusM, double, P, 0.5, S, 90, R::openRange(0, 100))                                    \
    X(dfNorthOffsetDeg, double, P, 0.0, S, 91, R::any())                                              \
    X(dfScanMode, DOAScanMode, P, DOAScanMode::azimuthOnly, S, 92, R::any())                          \
    X(dfDbRange, float, P, 30.0f, D, 93, R::above(0))                                                 \
    X(dfSignalCount, Int, P, 0, N, 0, R::custom())                                                    \
    X(dfPeakDOAText, std::string, P, "---", N, 0, R::custom())                                        \
    /* Single- and 2-channel network receiver */                                                      \
    X(pavlixIP, std::string, P, "192.168.1.101", S, 74, R::host())                                    \
    X(pavlixPort, UInt16, P, 50000, S, 75, R::port())                                                 \
    X(pavlixConnectionState, TesmerConnectionState, P, TesmerConnectionState{}, N, 0, R::custom())    \
    X(pavlixSampleRateIndex, Int, P, 0, S, 76, R::index(ASCPProtocol::pavlixSampleRates.size()))      \
    X(pavlixGainIndex, Int, P, 0, S, 77, R::index(4))                                                 \
    X(pavlixPacketsReceived, Int64, P, 0, N, 0, R::custom())                                          \
    X(pavlixPacketsDropped, Int64, P, 0, N, 0, R::custom())                                           \
    X(pavlixOverflows, Int64, P, 0, N, 0, R::custom())                                                \
    X(pavlixGapsSkipped, Int64, P, 0, N, 0, R::custom())                                              \
    X(pavlixDeviceName, std::string, P, "", N, 0, R::custom())                                        \
    X(pavlix2CHConnectionState, TesmerConnectionState, P, TesmerConnectionState{}, N, 0, R::custom()) \
    X(pavlix2CHSampleRateIndex, Int, P, 0, N, 0, R::custom())                                         \
    X(pavlix2CHGainIndex, Int, P, 0, N, 0, R::custom())                                               \
    X(pavlix2CHDeviceName, std::string, P, "", N, 0, R::custom())                                     \
    X(pavlix2CHPacketsReceived, Int64, P, 0, N, 0, R::custom())                                       \
    X(pavlix2CHPacketsDropped, Int64, P, 0, N, 0, R::custom())                                        \
    X(pavlix2CHBaselinePhase, float, P, 0.0f, N, 0, R::custom())                                      \
    X(pavlix2CHBaselineMag, float, P, 0.0f, N, 0, R::custom())                                        \
    /* Compact network receiver and remote-receiver client */                                         \
    X(wenhartIP, std::string, P, "192.168.1.102", S, 78, R::host())                                   \
    X(wenhartPort, UInt16, P, 50000, S, 79, R::port())                                                \
    X(wenhartConnectionState, TesmerConnectionState, P, TesmerConnectionState{}, N, 0, R::custom())   \
    X(wenhartSampleRateIndex, Int, P, 0, S, 80, R::index(ASCPProtocol::trummockSampleRates.size()))   \
    X(wenhartGainIndex, Int, P, 0, S, 81, R::index(4))                                                \
    X(wenhartAntennaPort, Int, P, 1, S, 82, R::range(0, 2))                                           \
    X(wenhartPacketsReceived, Int64, P, 0, N, 0, R::custom())                                         \
    X(wenhartPacketsDropped, Int64, P, 0, N, 0, R::custom())                                          \
    X(wenhartOverflows, Int64, P, 0, N, 0, R::custom())                                               \
    X(wenhartGapsSkipped, Int64, P, 0, N, 0, R::custom())                                             \
    X(wenhartDeviceName, std::string, P, "", N, 0, R::custom())                                       \
    X(hollowquestIP, std::string, P, "", S, 96, R::host())                                            \
    X(hollowquestPort, UInt16, P, 50000, S, 97, R::port())                                            \
    X(hollowquestPassword, SecretBuffer, P, SecretBuffer{}, X, 98, R::custom())                         \
    X(hollowquestConnectionState, TesmerConnectionState, P, TesmerConnectionState{}, N, 0, R::custom()) \
    X(hollowquestDeviceName, std::string, P, "", N, 0, R::custom())                                   \
    X(hollowquestGainIndex, Int, P, 0, S, 99, R::range(0, 3))                                         \
    X(hollowquestAudioCompression, UInt8, P, 2, S, 100, R::range(1, 6))                               \
    X(hollowquestVideoCompression, UInt8, P, 2, S, 101, R::range(1, 2))                               \
    X(hollowquestSMeterDB, float, P, -200.0f, N, 0, R::custom())                                      \
    X(hollowquestAudioPackets, Int64, P, 0, N, 0, R::custom())                                        \
    X(hollowquestSpectrumPackets, Int64, P, 0, N, 0, R::custom())                                     \
    /* PlutoSDR and B210 */                                                                           \
    X(plutoIP, std::string, P, std::string(PlutoSDRConfig::defaultIP), S, 102, R::host())             \
    X(plutoPort, UInt16, P, PlutoSDRConfig::defaultPort, S, 103, R::port())                           \
    X(plutoConnectionState, TesmerConnectionState, P, TesmerConnectionState{}, N, 0, R::custom())     \
    X(plutoSampleRateIndex, Int, P, 2, S, 104, R::index(PlutoSDRConfig::sampleRates.size()))          \
    X(plutoGain, Int, P, PlutoSDRConfig::gainDefault, S, 105, R::range(-1, 73))                       \
    X(plutoGainMode, std::string, P, "manual", S, 106, R::any())                                      \
    X(plutoDeviceName, std::string, P, "", N, 0, R::custom())                                         \
    X(plutoSamplesReceived, Int64, P, 0, N, 0, R::custom())                                           \
    X(plutoPacketsDropped, Int64, P, 0, N, 0, R::custom())                                            \
    X(plutoOverflows, Int64, P, 0, N, 0, R::custom())                                                 \
    X(plutoGapsSkipped, Int64, P, 0, N, 0, R::custom())                                               \
    X(plutoADCPeakDbFS, float, P, -100.0f, N, 0, R::custom())                                        \
    X(b210DeviceArgs, std::string, P, "", S, 107, R::any())                                           \
    X(b210ConnectionState, TesmerConnectionState, P, TesmerConnectionState{}, N, 0, R::custom())      \
    X(b210SampleRateIndex, Int, P, 3, S, 108, R::index(B210Config::sampleRates.size()))               \
    X(b210Gain, double, P, 50.0, S, 109, R::range(0, 76))                                             \
    X(b210ClockSource, std::string, P, "internal", S, 110, R::custom())                               \
    X(b210StartOnPPS, bool, P, false, S, 111, R::any())                                               \
    X(b210PPSAligned, bool, P, false, N, 0, R::custom())                                              \
    X(b210DeviceName, std::string, P, "", N, 0, R::custom())                                          \
    X(b210Serial, std::string, P, "", N, 0, R::custom())                                              \
    X(b210SamplesReceived, Int64, P, 0, N, 0, R::custom())                                            \
    X(b210Overflows, Int64, P, 0, N, 0, R::custom())                                                  \
    X(b210ADCPeakDbFS, float, P, -100.0f, N, 0, R::custom())                                          \
    /* RTL-SDR and IC-R8600 */                                                                        \
    X(rtlsdrDeviceIndex, Int, P, 0, S, 112, R::atLeast(0))                                            \
    X(rtlsdrConnectionState, TesmerConnectionState, P, TesmerConnectionState{}, N, 0, R::custom())    \
    X(rtlsdrSampleRateIndex, Int, P, 4, S, 113, R::clamp(0, RTLSDRConfig::sampleRates.size() - 1))   \
    X(rtlsdrGainTenths, Int, P, 240, S, 114, R::range(0, 500))                                        \
    X(rtlsdrManualGain, bool, P, true, S, 115, R::any())                                              \
    X(rtlsdrAgc, bool, P, false, S, 116, R::any())                                                    \
    X(rtlsdrBiasTee, bool, P, false, S, 117, R::any())                                                \
    X(rtlsdrDeviceName, std::string, P, "", N, 0, R::custom())                                        \
    X(rtlsdrSerial, std::string, P, "", N, 0, R::custom())                                            \
    X(rtlsdrGainStepsTenths, IntArray, P, IntArray{}, N, 0, R::custom())                              \
    X(rtlsdrSamplesReceived, Int64, P, 0, N, 0, R::custom())                                          \
    X(rtlsdrShortReads, Int64, P, 0, N, 0, R::custom())                                               \
    X(rtlsdrADCPeakDbFS, float, P, -100.0f, N, 0, R::custom())                                       \
    X(r8600ConnectionState, TesmerConnectionState, P, TesmerConnectionState{}, N, 0, R::custom())     \
    X(r8600SampleRateIndex, Int, P, 3, S, 118, R::clamp(0, R8600Config::sampleRates.size() - 1))     \
    X(r8600RFGain, Int, P, 255, S, 119, R::range(0, 255))                                             \
    X(r8600Preamp, bool, P, true, S, 120, R::any())                                                   \
    X(r8600AttenIndex, Int, P, 0, S, 121, R::clamp(0, R8600Config::attenDBSteps.size() - 1))         \
    X(r8600Antenna, Int, P, 0, S, 122, R::clamp(0, 2))                                                \
    X(r8600IPPlus, bool, P, false, S, 123, R::any())                                                  \
    X(r8600HFBPF, bool, P, true, S, 124, R::any())                                                    \
    X(r8600DCRemoval, bool, P, true, S, 125, R::any())                                                \
    X(r8600DeviceName, std::string, P, "", N, 0, R::custom())                                         \
    X(r8600NeedsFirmware, bool, P, false, N, 0, R::custom())                                          \
    X(r8600SamplesReceived, Int64, P, 0, N, 0, R::custom())                                           \
    X(r8600Overflows, Int64, P, 0, N, 0, R::custom())                                                 \
    X(r8600ADCPeakDbFS, float, P, -100.0f, N, 0, R::custom())                                        \
    /* HF receiver and VITA-49 listener */                                                            \
    X(krelbyConnectionState, TesmerConnectionState, P, TesmerConnectionState{}, N, 0, R::custom())    \
    X(krelbySampleRateIndex, Int, P, KrelbyConfig::defaultRateIndex, S, 126,                          \
      R::clamp(0, KrelbyConfig::sampleRates.size() - 1))                                              \
    X(krelbySamplesReceived, Int64, P, 0, N, 0, R::custom())                                          \
    X(krelbyOverflows, Int64, P, 0, N, 0, R::custom())                                                \
    X(krelbyUSBErrors, Int, P, 0, N, 0, R::custom())                                                  \
    X(krelbyInputRateMSps, double, P, 0.0, N, 0, R::custom())                                         \
    X(krelbyMaxBacklog, Int, P, 0, N, 0, R::custom())                                                 \
    X(vrtListenPort, UInt16, P, 50100, S, 94, R::port())                                              \
    X(vrtManualSampleRate, double, P, 2000000.0, S, 95, R::range(1, 1e9))                             \
    X(vrtConnectionState, TesmerConnectionState, P, TesmerConnectionState{}, N, 0, R::custom())       \
    X(vrtPacketsReceived, Int64, P, 0, N, 0, R::custom())                                             \
    X(vrtPacketsDropped, Int64, P, 0, N, 0, R::custom())                                              \
    X(vrtOverflows, Int64, P, 0, N, 0, R::custom())                                                   \
    X(vrtADCPeakDbFS, float, P, -100.0f, N, 0, R::custom())                                           \
    X(vrtContextFrequency, std::optional<double>, P, std::nullopt, N, 0, R::custom())                 \
    X(vrtContextSampleRate, std::optional<double>, P, std::nullopt, N, 0, R::custom())                \
    X(vrtContextGain, std::optional<double>, P, std::nullopt, N, 0, R::custom())                      \
    /* File playback */                                                                               \
    X(wavPlaybackState, WAVPlaybackState, P, WAVPlaybackState{}, N, 0, R::custom())                   \
    X(wavFilePath, std::string, P, "", N, 0, R::custom())                                             \
    X(wavFileURL, std::optional<std::string>, P, std::nullopt, N, 0, R::custom())                     \
    X(wavCenterFrequency, double, P, 0.0, N, 0, R::custom())                                          \
    X(wavSampleRate, double, P, 0.0, N, 0, R::custom())                                               \
    X(wavDuration, double, P, 0.0, N, 0, R::custom())                                                 \
    X(wavIsLooping, bool, P, true, S, 128, R::any())                                                  \
    X(wavSwapIQ, bool, P, false, S, 129, R::any())                                                    \
    X(wavCurrentFrame, Int64, P, 0, N, 0, R::custom())                                                \
    X(wavTotalFrames, Int64, P, 0, N, 0, R::custom())                                                 \
    /* Recording and spectrogram */                                                                   \
    X(isRecording, bool, P, false, N, 0, R::custom())                                                 \
    X(recordingFilePath, std::string, P, "", N, 0, R::custom())                                       \
    X(recordingBytesWritten, Int64, P, 0, N, 0, R::custom())                                          \
    X(recordingSamplesWritten, Int64, P, 0, N, 0, R::custom())                                        \
    X(recordingDirectory, std::string, P, "~/Desktop", S, 130, R::nonEmpty())                         \
    X(recordingLimitReached, bool, P, false, N, 0, R::custom())                                       \
    X(recordingStopReason, std::string, P, "", N, 0, R::custom())                                     \
    X(recordingFormat, RecordingFormat, P, RecordingFormat::wav, S, 131, R::custom())                 \
    X(recordingMaxGB, double, P, 2.0, S, 132, R::above(0))                                            \
    X(continuousRecording, bool, P, false, S, 133, R::any())                                          \
    X(recordDopplerCorrected, bool, P, false, S, 134, R::any())                                       \
    X(recordingMaxTotalGB, double, P, 50.0, S, 135, R::clamp(0, 100))                                 \
    X(biqMantissaBits, Int, P, 6, S, 136, R::range(2, 16))                                            \
    X(recordingSegmentNumber, Int, P, 0, N, 0, R::custom())                                           \
    X(recordingTotalBytes, Int64, P, 0, N, 0, R::custom())                                            \
    X(spectrogramFFTSize, Int, P, 4096, S, 137, R::powerOfTwo(256, 65536))                            \
    X(strfIntTime, double, P, 1.0, S, 138, R::above(0))                                               \
    X(sigprocIntegrations, Int, P, 1, S, 139, R::atLeast(1))                                          \
    X(spectrogramFileDuration, double, P, 60.0, S, 140, R::above(0))                                  \
    X(spectrogramIntSecond, bool, P, true, S, 141, R::any())                                          \
    X(sigprocTelescopeId, Int, P, 0, S, 142, R::atLeast(0))                                           \
    X(sigprocSourceName, std::string, P, "Brindlemoor", S, 143, R::nonEmpty())                        \
    X(sigmfAuthor, std::string, P, "", S, 146, R::any())                                              \
    X(sigmfDescription, std::string, P, "", S, 147, R::any())                                         \
    X(recordObserverPosition, bool, P, false, S, 180, R::any())                                       \
    /* Chirp sounder */                                                                               \
    X(chirpActive, bool, P, false, N, 0, R::custom())                                                 \
    X(chirpBW, double, P, -18.381, S, 144, R::nonZero())                                              \
    X(chirpPRF, double, P, 1.0, S, 145, R::above(0))                                                  \
    X(chirpStartOffset, double, P, 0.0, N, 0, R::custom())                                            \
    X(chirpRTIRow, FloatArray, P, FloatArray{}, N, 0, R::custom())                                    \
    X(chirpRangeStartMs, double, P, 0.0, N, 0, R::custom())                                           \
    X(chirpRangeStopMs, double, P, 500.0, N, 0, R::custom())                                          \
    X(chirpDbRef, float, P, 20.0f, N, 0, R::custom())                                                 \
    X(chirpDbRange, float, P, 60.0f, N, 0, R::custom())                                               \
    X(chirpPhaseOffsetMs, double, P, 0.0, N, 0, R::custom())                                          \
    X(chirpPeakLevel, double, P, -200.0, N, 0, R::custom())                                           \
    X(chirpDemodRate, double, P, 125000.0, N, 0, R::custom())                                         \
    X(chirpPeakDelayMs, double, P, 0.0, N, 0, R::custom())                                            \
    X(chirpPeakSNR, double, P, 0.0, N, 0, R::custom())                                                \
    X(chirpMeasuredSlope, double, P, 0.0, N, 0, R::custom())                                          \
    X(chirpMeasuring, bool, P, false, N, 0, R::custom())                                              \
    X(chirpSavedDemodMode, DemodMode, L, DemodMode::off, N, 0, R::custom())                           \
    X(chirpSavedLoCut, double, L, 0.0, N, 0, R::custom())                                             \
    X(chirpSavedHiCut, double, L, 0.0, N, 0, R::custom())                                             \
    X(chirpSavedTuningMode, TuningMode, L, TuningMode::center, N, 0, R::custom())                     \
    /* Network services */                                                                            \
    X(rigctldEnabled, bool, P, false, S, 148, R::any())                                               \
    X(rigctldPort, UInt16, P, 4532, S, 149, R::port())                                                \
    X(rigctldIQTune, bool, P, false, S, 150, R::any())                                                \
    X(rigctldResetOnConnect, bool, P, true, S, 151, R::any())                                         \
    X(rigctldClients, Int, P, 0, N, 0, R::custom())                                                   \
    X(satProtoArmed, bool, P, false, N, 0, R::custom())                                               \
    X(satProtoBirdName, std::string, P, "", N, 0, R::custom())                                        \
    X(dopplerBaseFrequency, double, P, 0.0, N, 0, R::custom())                                        \
    X(forwardTransport, ForwardTransport, P, ForwardTransport::udp, S, 154, R::any())                 \
    X(forwardZMQPort, Int, P, 50100, S, 155, R::port())                                               \
    X(forwardEnabled, bool, P, false, N, 0, R::custom())                                              \
    X(forwardIP, std::string, P, "127.0.0.1", S, 152, R::ipv4())                                      \
    X(forwardPort, Int, P, 50001, S, 153, R::port())                                                  \
    X(forwardMode, std::string, P, "VRT360-CS16LE", S, 156, R::nonEmpty())                            \
    X(forwardPacketCount, Int, P, 0, N, 0, R::custom())                                               \
    X(forwardZMQClients, Int, P, 0, N, 0, R::custom())                                                \
    X(forwardByteCount, Int, P, 0, N, 0, R::custom())                                                 \
    X(webServerEnabled, bool, P, false, S, 157, R::any())                                             \
    X(webServerPort, UInt16, P, 8080, S, 158, R::port())                                              \
    X(webServerClients, Int, P, 0, N, 0, R::custom())                                                 \
    X(servicesOpenToNetwork, bool, P, false, S, 181, R::any())                                        \
    /* Audio output, screenshot and rates */                                                          \
    X(screenshotMetadata, bool, P, true, S, 159, R::any())                                            \
    X(audioOutputDeviceUID, std::string, P, "", S, 160, R::custom())                                  \
    X(audioOutputDeviceName, std::string, P, "System Default", N, 0, R::custom())                     \
    X(fps, double, P, 0.0, N, 0, R::custom())                                                         \
    X(fftRate, double, P, 0.0, N, 0, R::custom())
