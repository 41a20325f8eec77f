#pragma once
// The IQout panel: the forwarding transport, the UDP destination and packet format, the ZMTP
// bind port, the run button and, while forwarding runs, what has been sent. The destination,
// port, transport and format are locked while it runs; a start that does not take says why in
// one line under the button.

#include "state/processing_enums.h"
#include "ui/function_panels/function_rows.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace bm {

class AppState;
class DisplayEngine;

// The engine's forwarding calls and why the last start did not take.
class ForwardEngine {
public:
    virtual ~ForwardEngine() = default;
    virtual void start(AppState& a) = 0;
    virtual void stop(AppState& a) = 0;
    // Empty after a start that took.
    virtual std::string refusal() const = 0;
    // The port the running ZMTP publisher listens on; none while it does not run.
    virtual std::optional<std::uint16_t> publisherPort() const = 0;
};
std::unique_ptr<ForwardEngine> forwardEngineFor(DisplayEngine* engine);

class IQOutPanelModel {
public:
    static constexpr std::array<const char*, 4> modes{"VRT360-CS16LE", "VRT2048-CS16LE", "VRT180-CF32LE", "VRT1024-CF32LE"};

    IQOutPanelModel(AppState& a, ForwardEngine& engine) : a_(a), e_(engine) {}
    std::vector<FRow> rows();

    void commitAddress(const std::string& text);
    void commitPort(const std::string& text);
    void chooseTransport(ForwardTransport t);
    void cycleMode();
    void commitBindPort(const std::string& text);
    void run();

    // Why the last start or entry was refused (shown until the next one).
    const std::string& error() const { return error_; }
    // The "Dest" row while running: "ip:port" over UDP, "tcp://address:port" of the publisher.
    std::string destinationText() const;

private:
    AppState& a_;
    ForwardEngine& e_;
    std::string error_;
};

class IQOutPanel : public FunctionPanelView {
public:
    IQOutPanel(AppState& a, DisplayEngine* engine);
    IQOutPanelModel& model() { return model_; }

private:
    std::unique_ptr<ForwardEngine> engine_;
    IQOutPanelModel model_;
};

}  // namespace bm
