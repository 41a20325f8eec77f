#pragma once
// The ADSB and AIS panels: the decoder switches, the ADS-B detection mode and filter, the
// observer position, the Beast and AIVDM feed settings, the live counters and the aircraft
// and vessel lists the engine publishes. They only write settings; the engine's per-frame
// update follows the switches. While a switch is on but no IQ source feeds its decoder, the
// list says so instead of listening; while its start is refused (no thread, no memory) the list
// gives the reason, in red, until it starts.

#include "state/foreign_enums.h"
#include "ui/function_panels/function_rows.h"

#include <chrono>
#include <functional>
#include <string>
#include <utility>

namespace bm {

class AppState;
class DisplayEngine;
struct ADSBAircraft;
struct AISVessel;

class ADSBPanelModel {
public:
    // `running`: the decoder runs on a source's samples; `refusal`: why its start was refused
    // ("" when it was not).
    ADSBPanelModel(AppState& a, std::function<bool()> running, std::function<std::string()> refusal = {})
        : a_(a), running_(std::move(running)), refusal_(std::move(refusal)) {}
    std::vector<FRow> rows();

    void toggleDecoder();
    void chooseMode(ADSBDecoderMode m);
    void setFilter(bool on);
    void toggleServer();
    void commitPosition(const std::string& text);
    void commitPort(const std::string& text);

    // "+12.5%": CRC-only messages relative to what preamble detection found.
    static std::string crcBonus(std::int64_t preambleOnly, std::int64_t both, std::int64_t crcOnly);
    static FRow aircraftRow(const ADSBAircraft& a, std::chrono::system_clock::time_point now);

private:
    AppState& a_;
    std::function<bool()> running_;
    std::function<std::string()> refusal_;
};

class AISPanelModel {
public:
    AISPanelModel(AppState& a, std::function<bool()> running, std::function<std::string()> refusal = {})
        : a_(a), running_(std::move(running)), refusal_(std::move(refusal)) {}
    std::vector<FRow> rows();

    void toggleDecoder();
    void toggleServer();
    void commitPort(const std::string& text);

    // "96 kS/s", "2.048 MS/s".
    static std::string fmtRate(double rate);
    // The advisory line for a rate and centre frequency; none when tuned right.
    struct Advisory {
        std::string text;
        ThemeColor color;
    };
    static std::optional<Advisory> advisory(double sampleRate, double centerFrequency);
    // A rate below `limit` and the limit as texts that tell them apart: fmtRate's, or both in
    // S/s where fmtRate rounds the two to the same text ("95999 S/s", "96000 S/s").
    static std::pair<std::string, std::string> ratesApart(double rate, double limit);
    static FRow vesselRow(const AISVessel& v, std::chrono::system_clock::time_point now);

private:
    AppState& a_;
    std::function<bool()> running_;
    std::function<std::string()> refusal_;
};

// The texts of a decoder switched on without samples to decode.
inline constexpr const char* kNoIQSourceText = "No IQ source feeds the decoder";
inline constexpr const char* kNoIQSourceHint = "Start a receiver or play a recording";
// Below the reason of a refused start.
inline constexpr const char* kRefusedStartHint = "Tried again every second";

class ADSBPanel : public FunctionPanelView {
public:
    ADSBPanel(AppState& a, DisplayEngine* engine);
    ADSBPanelModel& model() { return model_; }

private:
    ADSBPanelModel model_;
};

class AISPanel : public FunctionPanelView {
public:
    AISPanel(AppState& a, DisplayEngine* engine);
    AISPanelModel& model() { return model_; }

private:
    AISPanelModel model_;
};

}  // namespace bm
