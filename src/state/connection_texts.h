#pragma once
// The error texts that the connect sequences put into a source's connection state. The panels
// and the web client show them as they stand, so they live in one place.

#include "platform/socket.h"
#include "platform/thread.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace bm::connection_texts {

// Every source with an address row: a host name with no address (or none in time).
inline std::string cannotResolve(std::string_view host) { return "Cannot resolve " + std::string(host); }
// A host the address rule refuses (one stored in a file: the rows refuse it as it is typed).
inline std::string notAHost(std::string_view host) { return std::string(kNotAHostText) + ": " + std::string(host); }
// Why a host gave no address: refused by the rule before any look-up, or not resolved.
inline std::string hostFailure(std::string_view host) { return isValidHost(host) ? cannotResolve(host) : notAHost(host); }

// Network receivers (1-/4-channel, single-/2-channel, compact).
inline std::string wrongDevice(std::string_view reportedName) { return "Wrong device: " + std::string(reportedName); }
inline std::string udpBindFailed(std::uint16_t port) { return "UDP bind failed port " + std::to_string(port); }
// A UDP receiver that did not start: no thread to be had, or its port not bound.
inline std::string receiverStartFailed(std::uint16_t port, bool threadRefused) {
    return threadRefused ? std::string(kNoThreadReason) : udpBindFailed(port);
}
inline constexpr std::string_view startStreamFailed = "Start stream failed";
// A set-up step ("Sample rate", "Gain" …) that the device refused or did not answer.
inline std::string setupNotAccepted(std::string_view step) { return std::string(step) + " not accepted by device"; }
// A multi-port receiver whose last data port would lie beyond 65535.
inline std::string portRangeTooHigh(std::uint16_t port, int count) {
    return "Data ports " + std::to_string(port) + "-" + std::to_string(int(port) + count - 1) + " exceed 65535";
}

// Remote receiver and PlutoSDR.
inline std::string connectFailed(std::string_view host, std::uint16_t port) {
    return "Connect failed " + std::string(host) + ":" + std::to_string(port);
}
inline std::string noResponseFrom(std::string_view host, std::uint16_t port) {
    return "No response from " + std::string(host) + ":" + std::to_string(port);
}
inline constexpr std::string_view rxStartFailed = "RX start failed";
inline constexpr std::string_view remotePasswordRejected = "Password rejected";
// Shown beside the remote receiver's password field: the protocol's server check is keyless.
inline constexpr std::string_view remotePasswordNotice =
    "The server check of this protocol does not prove who the server is, and the password is sent "
    "unencrypted: use it only with servers and networks you trust.";

// PlutoSDR, B210, RTL-SDR, IC-R8600.
inline constexpr std::string_view streamStartFailed = "Stream start failed";
inline constexpr std::string_view b210ConnectFailed = "Connect failed";
inline constexpr std::string_view uhdNotInstalled = "UHD library not installed";
inline constexpr std::string_view librtlsdrNotInstalled = "librtlsdr not installed";
inline constexpr std::string_view rtlsdrOpenFailed = "Open failed";
inline constexpr std::string_view r8600OpenFailed = "Open failed (radio in I/Q mode?)";

// A streaming device whose receive side ended or that stopped delivering samples.
inline constexpr std::string_view deviceLost = "Device lost";

// HF receiver and VITA-49 listener.
inline constexpr std::string_view krelbyStartFailed = "Start failed (Krelby plugged in?)";
inline std::string vrtBindFailed(std::uint16_t port) { return "UDP bind failed on port " + std::to_string(port); }

}  // namespace bm::connection_texts
