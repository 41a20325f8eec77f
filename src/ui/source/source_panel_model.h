#pragma once
// The SRC panel as a pure model: the source list with its switching rule, the sub-panel of the
// selected source (network receivers, IQ file, and a "not available yet" line for kinds whose
// engine calls do not exist yet), the connection buttons, discovery and the settings actions.
// rows() describes what to draw top to bottom; each row carries the action a tap or commit
// runs. The painter (source_panel.h) draws the rows; the tests run the actions.
//
// The engine is reached through SourceEngine so the tests can count calls; FacadeSourceEngine
// forwards to DisplayEngine's facade from one table of the kinds.

#include "engine/theme.h"
#include "files/iq_file_kind.h"
#include "platform/secret_buffer.h"
#include "sources/network/kolvane_discovery.h"
#include "sources/network/tesmer_discovery.h"
#include "state/settings_enums.h"
#include "ui/panels/ui_types.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bm {

class AppState;
class DisplayEngine;
class UsbReceivers;
class UsbSubPanels;

// How a kind's connection button behaves (its tap and whether the panel closes).
enum class ConnectPattern { A, B, C, V, F };

// The engine calls the panel makes. start/stop are a kind's connect action calls (the file:
// start and stop playback); leave is what a switch away from the kind calls (the file: close).
class SourceEngine {
public:
    virtual ~SourceEngine() = default;
    // The kind's connect and disconnect calls exist in the engine.
    virtual bool available(SourceType s) const = 0;
    virtual void start(SourceType s, AppState& a) = 0;
    virtual void stop(SourceType s, AppState& a) = 0;
    virtual void leave(SourceType s, AppState& a) = 0;
    // Sends the selected source's gain to a streaming receiver.
    virtual void updateGain(AppState& a) = 0;
    // Sends the compact receiver's antenna setting to a streaming receiver.
    virtual void updateAntenna(AppState&) {}
    virtual bool openFile(const std::string& path, AppState& a) = 0;
    // The open player's loop flag (nothing without a player).
    virtual void setPlayerLooping(bool on) = 0;

    // USB receivers' live setters, with their device searches and driver libraries (null: the
    // sub-panels show the libraries as missing and search nothing).
    virtual UsbReceivers* usbReceivers() { return nullptr; }

    // PlutoSDR, VITA-49 and remote receiver live setters
    // Sends the PlutoSDR's gain mode (with the gain when the mode is manual) to a streaming radio.
    virtual void updateGainMode(AppState&) {}
};

class FacadeSourceEngine : public SourceEngine {
public:
    explicit FacadeSourceEngine(DisplayEngine& e) : e_(e) {}
    bool available(SourceType s) const override;
    void start(SourceType s, AppState& a) override;
    void stop(SourceType s, AppState& a) override;
    void leave(SourceType s, AppState& a) override;
    void updateGain(AppState& a) override;
    void updateAntenna(AppState& a) override;
    bool openFile(const std::string& path, AppState& a) override;
    void setPlayerLooping(bool on) override;
    UsbReceivers* usbReceivers() override;
    void updateGainMode(AppState& a) override;

private:
    DisplayEngine& e_;
    std::shared_ptr<UsbReceivers> usb_;
};

// The two discovery protocols; the real one runs them on the work queue.
class SourceDiscovery {
public:
    virtual ~SourceDiscovery() = default;
    virtual void tesmer(double timeout, std::function<void(std::vector<TesmerDiscoveredDevice>)> done) = 0;
    virtual void kolvane(double timeout, std::optional<std::string> filter,
                         std::function<void(std::vector<DiscoveredDevice>)> done) = 0;
};
class NetworkSourceDiscovery : public SourceDiscovery {
public:
    void tesmer(double timeout, std::function<void(std::vector<TesmerDiscoveredDevice>)> done) override;
    void kolvane(double timeout, std::optional<std::string> filter,
                 std::function<void(std::vector<DiscoveredDevice>)> done) override;
};

namespace SrcColor {
inline constexpr ThemeColor stopRed{0.9, 0.3, 0.3};
}

enum class SrcRowKind {
    section,     // label: title
    source,      // label: display name; selected; dot (optional colour); action: select
    divider,
    info,        // label, value
    cycle,       // label, value, action
    editable,    // label, value, commit; detail: unit
    toggle,      // label, on, setOn; color: on colour (unset: gold)
    button,      // label: word, color; action (connection, OPEN FILE)
    find,        // label: "FIND" or "...", color; action
    deviceRow,   // label: name/serial (green), value: address, detail: second line; action: pick
    emptyText,   // label (gray)
    errorLine,   // label (red)
    countLine,   // label, value in color ("Skips", "ADC", "Drops")
    note,        // label, color
    positionBar, // fraction 0..1
    password,    // label, value (masked), commitSecret; action: clear (when offered)
    squelch,     // on, action: switch; fraction: level 0..100, setValue; value: level text
};

struct SrcRow {
    SrcRowKind kind = SrcRowKind::info;
    std::string label;
    std::string value;
    std::string detail;
    ThemeColor color{};
    bool selected = false;
    std::optional<ThemeColor> dot;
    bool on = false;
    bool fullWidth = false;  // a button stretched to the panel width less 16 pt each side
    RevealRole reveal = RevealRole::opener;  // what a tap on the row does to the panel's scroll
    double fraction = 0;
    std::function<void()> action;
    std::function<void(const std::string&)> commit;
    std::function<void(const SecretBuffer&)> commitSecret;  // the password row's, in place of commit
    std::function<void(bool)> setOn;
    std::function<void(double)> setValue;
};

// A row of the given kind with its label and value (the sub-panels' row maker); a device row is
// one of the devices found to choose from.
SrcRow srcRow(SrcRowKind kind, std::string label = {}, std::string value = {});

// --- pure helpers (tested on their own) ------------------------------------------------------
namespace SrcText {
// Index into a table of `count` entries; a stored value outside it counts as the nearest end.
int clampIndex(long long index, std::size_t count);
// The next index of a cycle, stepping from the clamped value.
int nextIndex(long long index, std::size_t count);
// "2 MS/s", "2.048 MS/s", "48.000 kS/s", "0 S/s"; "--" when not finite or beyond the 64-bit range.
std::string wavSampleRate(double rate);
// "1:05", "62:05"; "--:--" when not finite or negative.
std::string wavDuration(double seconds);
// Text from a peer, made safe to draw: printable ASCII only (others become '?'), at most
// `maxChars` characters.
std::string cleanPeerText(std::string_view text, std::size_t maxChars = 40);

// The address commit: host and port split at the last colon, blanks trimmed, an empty host
// keeps the host, the host must pass the socket helper's isValidHost and the port 1–65535. On a
// refusal nothing changes and `error` says why.
struct AddressResult {
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    std::string error;
};
AddressResult parseAddress(std::string_view text);
}  // namespace SrcText

// One entry of the kinds table: everything the panel needs to know of a source kind.
struct SourceKindSpec {
    SourceType source;
    ConnectPattern pattern;
    const char* idleWord;
    bool hasDot;  // the selected row shows a status dot
};
const SourceKindSpec* sourceKindSpec(SourceType s);  // null for the test signal

class SourcePanelModel {
public:
    SourcePanelModel(AppState& a, SourceEngine& engine, SourceDiscovery& discovery);
    ~SourcePanelModel();

    std::vector<SrcRow> rows();

    // --- actions -------------------------------------------------------------------------------
    void selectSource(SourceType s);
    void connectAction(SourceType s);
    // A sub-panel's connection button (the action of what its source row opens), or a note
    // where the engine cannot connect the kind.
    void connectionButton(std::vector<SrcRow>& out, SourceType s);
    // Word and colour of a kind's connection button.
    std::string buttonLabel(SourceType s) const;
    ThemeColor buttonColor(SourceType s) const;
    // Colour of the status dot of the selected row, if it has one.
    std::optional<ThemeColor> statusColor(SourceType s) const;

    void tesmerFind();
    void kolvaneFind(const std::string& filter);
    void pickTesmer(const TesmerDiscoveredDevice& d);
    void pickPavlix(const DiscoveredDevice& d);
    void pickWenhart(const DiscoveredDevice& d);

    // Address commit of a sub-panel (its own connection state decides whether it is taken).
    void addressCommit(SourceType s, const std::string& text);
    void rateAction(SourceType s);
    void packetAction();
    void gainAction(SourceType s);
    void antennaAction();

    // The IQ file: open (checked against the shared extension table), loop and swap.
    void openFile(const std::string& path);
    void setLooping(bool on);
    void setSwapIQ(bool on);

    // View-local state (lives as long as the panel).
    std::vector<TesmerDiscoveredDevice> tesmerDiscoveredDevices;
    bool tesmerIsDiscovering = false, tesmerShowDiscoveryList = false;
    std::vector<DiscoveredDevice> discoveredDevices;
    bool isDiscovering = false, showDiscoveryList = false;
    // Why the last address commit was refused (shown under the Address row until the next one).
    std::string addressError;
    // Set by the painter: the file browser asks to be shown.
    bool browserRequested = false;
    // The USB receivers' sub-panels with their search results.
    UsbSubPanels& usb() { return *usb_; }

private:
    void closePanel();
    void networkRows(std::vector<SrcRow>& out, SourceType s);
    void fileRows(std::vector<SrcRow>& out);
    void unavailableRows(std::vector<SrcRow>& out, SourceType s);

    AppState& a_;
    SourceEngine& engine_;
    SourceDiscovery& discovery_;
    // Completions of a search that outlives the panel see this go false and do nothing.
    std::shared_ptr<bool> alive_;
    std::unique_ptr<UsbSubPanels> usb_;
};

}  // namespace bm
