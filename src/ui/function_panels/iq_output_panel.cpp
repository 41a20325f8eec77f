/*
 * Shows the IQ forwarding settings as panel rows and carries out their taps and entries. rows()
 * reads AppState afresh on each call, and its closures lead back into the model's methods.
 * Address, port, transport and mode change only while forwardEnabled is false. run() starts or
 * stops through the ForwardEngine interface, behind which an adapter calls the DisplayEngine.
 * Refused entries and failed starts share one error_ string, drawn in red under the run button.
 */
#include "ui/function_panels/iq_output_panel.h"

#include "engine/display_engine.h"
#include "platform/number_format.h"
#include "platform/socket.h"
#include "state/app_state.h"
#include "ui/panels/formatters.h"

#include <fmt/format.h>

#include <algorithm>

namespace bm {

namespace {

// Lets the model work against a small interface instead of the DisplayEngine. With a null engine
// start and stop do nothing, the refusal is empty and there is no port.
class FacadeForwardEngine : public ForwardEngine {
public:
    explicit FacadeForwardEngine(DisplayEngine* e) : e_(e) {}
    void start(AppState& a) override {
        if (e_) e_->startForward(a);
    }
    void stop(AppState& a) override {
        if (e_) e_->stopForward(a);
    }
    std::string refusal() const override { return e_ ? e_->serviceControl().forwardRefusal() : std::string(); }
    std::optional<std::uint16_t> publisherPort() const override {
        return e_ ? e_->serviceControl().publisherPort() : std::nullopt;
    }

private:
    // Not owned: unless null, the engine has to outlive this adapter.
    DisplayEngine* e_;
};

}  // namespace

std::unique_ptr<ForwardEngine> forwardEngineFor(DisplayEngine* engine) { return std::make_unique<FacadeForwardEngine>(engine); }

void IQOutPanelModel::commitAddress(const std::string& text) {
    // The row is already locked while forwarding runs; this guard covers calls made straight to
    // the model.
    if (a_.forwardEnabled.get()) return;
    // The forwarder sends only to a dotted IPv4 address: say so now rather than at the start.
    error_ = isValidIPv4(text) ? "" : "\"" + text + "\" is not an IPv4 address";
    // Only an accepted address reaches the state. After a refused one the old address stays and
    // the message explains why.
    if (error_.empty()) a_.forwardIP = text;
}

void IQOutPanelModel::commitPort(const std::string& text) {
    if (a_.forwardEnabled.get()) return;
    // A port that is not a number in this range leaves the stored one as it was and sets the
    // message; a good one clears it.
    const auto port = parseInt(text, 1, 65535);
    error_ = port ? "" : "Port must be a number from 1 to 65535";
    if (port) a_.forwardPort = *port;
}

void IQOutPanelModel::chooseTransport(ForwardTransport t) {
    if (!a_.forwardEnabled.get()) a_.forwardTransport = t;
}

void IQOutPanelModel::cycleMode() {
    if (a_.forwardEnabled.get()) return;
    const auto it = std::find(modes.begin(), modes.end(), a_.forwardMode.get());
    // Steps to the next mode and wraps: from index 3, (3 + 1) % 4 gives 0. A stored mode that is
    // not in the list restarts at the first. The 4 has to match the size of `modes`.
    a_.forwardMode = std::string(it == modes.end() ? modes[0] : modes[static_cast<std::size_t>((it - modes.begin() + 1) % 4)]);
}

// Has no running check and leaves error_ alone, unlike the entries above: the text goes to
// AppState as typed.
void IQOutPanelModel::commitBindPort(const std::string& text) { a_.enterForwardZMQPort(text); }

// One button does both jobs: it stops while running, which also clears the message, and otherwise
// starts. This method does not set forwardEnabled itself but reads it back after the start to see
// whether it took.
void IQOutPanelModel::run() {
    if (a_.forwardEnabled.get()) {
        e_.stop(a_);
        error_.clear();
        return;
    }
    e_.start(a_);
    // The engine says why a start did not take: the source, the port or the destination.
    error_ = a_.forwardEnabled.get() ? std::string() : e_.refusal();
}

std::string IQOutPanelModel::destinationText() const {
    // Where the samples go: the UDP destination, or the port subscribers connect to. The
    // publisher listens on loopback unless the services are open to the network.
    if (a_.forwardTransport.get() != ForwardTransport::zmq)
        return a_.forwardIP.get() + ":" + std::to_string(a_.forwardPort.get());
    const auto port = e_.publisherPort();
    // No publisher is listening, so the row shows the placeholder instead of an address.
    if (!port) return Format::kNoValue;
    return fmt::format("tcp://{}:{}", a_.servicesOpenToNetwork.get() ? "0.0.0.0" : "127.0.0.1", *port);
}

std::vector<FRow> IQOutPanelModel::rows() {
    std::vector<FRow> out;
    const bool running = a_.forwardEnabled.get();
    out.push_back(Rows::section("IQ OUTPUT"));
    FRow ip = Rows::editable("IP", a_.forwardIP.get(), "", [this](const std::string& t) { commitAddress(t); });
    // A disabled editable row is drawn as plain info under the same key, so the value stays
    // readable while locked.
    ip.enabled = !running;
    out.push_back(std::move(ip));
    FRow port = Rows::editable("Port", std::to_string(a_.forwardPort.get()), "", [this](const std::string& t) { commitPort(t); });
    port.enabled = !running;
    out.push_back(std::move(port));
    std::vector<FButton> segs;
    for (ForwardTransport t : allCases<ForwardTransport>()) {
        const bool sel = a_.forwardTransport.get() == t;
        FButton b;
        b.label = std::string(rawValue(t));
        b.color = sel ? StandardColor::black : AppTheme::labelMedium;
        b.fill = sel ? AppTheme::traceGold : withOpacity(StandardColor::white, 0.08);
        // Equal to the fill, so no border shows; it has to follow the line that picks the fill.
        b.outline = b.fill;
        b.width = 44;
        b.height = 20;
        b.fontSize = 11;
        b.enabled = !running;
        b.action = [this, t] { chooseTransport(t); };
        b.reveal = RevealRole::choice;
        segs.push_back(std::move(b));
    }
    FRow transport = Rows::switchRow("Transport", std::move(segs));
    // Disabling the segments only drops their clicks. A switchRow does not dim disabled buttons,
    // so the fade comes from the row.
    transport.opacity = running ? 0.5 : 1.0;
    out.push_back(std::move(transport));
    // These rows exist only for this transport. The bind port stays enabled while forwarding runs,
    // unlike IP and Port above.
    if (a_.forwardTransport.get() == ForwardTransport::zmq) {
        out.push_back(Rows::editable("Bind port", std::to_string(a_.forwardZMQPort.get()), "",
                                     [this](const std::string& t) { commitBindPort(t); }));
        out.push_back(Rows::info("Format", "VRT10000-CS16LE"));
        out.push_back(Rows::info("Subscribers", std::to_string(a_.forwardZMQClients.get())));
        out.push_back(Rows::text("ZeroMQ PUB, VITA-49, 10000 samples/packet \u2014 compatible with vrt-iq-tools (vrt_channelizer, "
                                 "vrt_correlate, vrt_to_gnuradio\u2026). Subscribe with tcp://<this host>:" +
                                     std::to_string(a_.forwardZMQPort.get()),
                                 AppTheme::labelMuted));
    }
    {
        FButton mode;
        mode.label = a_.forwardMode.get();
        mode.color = running ? AppTheme::labelMuted : StandardColor::cyan;
        mode.fill = withOpacity(StandardColor::cyan, 0.1);
        mode.outline = withOpacity(StandardColor::cyan, 0.3);
        mode.width = 130;
        mode.height = 22;
        mode.fontSize = 11;
        mode.enabled = !running;
        mode.action = [this] { cycleMode(); };
        out.push_back(Rows::switchRow("Mode", {mode}));
    }
    {
        FRow r;
        r.kind = FRowKind::bigButton;
        FButton b;
        b.label = running ? "RUNNING" : "STOPPED";
        b.color = running ? StandardColor::green : AppTheme::labelMedium;
        b.fill = running ? withOpacity(StandardColor::green, 0.18) : withOpacity(StandardColor::white, 0.06);
        b.outline = running ? withOpacity(StandardColor::green, 0.6) : AppTheme::dividerColor;
        b.width = 120;
        b.height = 32;
        b.fontSize = 14;
        b.action = [this] { run(); };
        r.buttons = {b};
        out.push_back(std::move(r));
    }
    // The red matters beyond looks: draw() files red text under an "error:" key as well.
    if (!error_.empty()) out.push_back(Rows::text(error_, StandardColor::red, 10));
    if (running) {
        out.push_back(Rows::info("Packets", std::to_string(a_.forwardPacketCount.get())));
        // A megabyte here is 1048576 bytes, so 5242880 bytes show as 5.0 MB.
        out.push_back(Rows::info("Sent", fmt::format("{} MB", formatFixed(static_cast<double>(a_.forwardByteCount.get()) / 1048576.0, 1))));
        out.push_back(Rows::info("Dest", destinationText()));
    }
    return out;
}

// The row source captures `this` before model_ exists, which works because the base constructor
// only stores it. engine_ must stay declared before model_, which holds a reference to it.
IQOutPanel::IQOutPanel(AppState& a, DisplayEngine* engine)
    : FunctionPanelView([this] { return model_.rows(); }), engine_(forwardEngineFor(engine)), model_(a, *engine_) {}

}  // namespace bm
