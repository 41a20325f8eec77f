#pragma once
// The narrow USB surface the IC-R8600 and FX3 back-ends use. The real one sits on libusb-1.0
// (usb_libusb_transport.cpp); tests drive the back-ends through a fake that answers like the device.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace bm {

enum class UsbStatus {
    ok,
    timeout,
    stall,
    noDevice,    // unplugged, or gone while open
    cancelled,   // an asynchronous transfer was aborted
    permission,  // the device exists but this user may not open it
    busy,        // another program holds the interface
    overflow,
    error,       // anything else
};

std::string_view describe(UsbStatus status);

// Text for the log and the user when opening failed: a permission error points at the udev rule
// instead of looking like a missing device.
std::string openFailureText(UsbStatus status);

// Thrown by a start whose USB transport could not initialise libusb for a reason other than a
// thread (those throw ThreadsRefused); what() is the reason a person reads, libusb's own words.
class UsbUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One opened device with interface 0 claimed.
class UsbDevice {
public:
    using Completion = std::function<void(UsbStatus status, std::size_t bytes)>;

    virtual ~UsbDevice() = default;

    virtual std::string productName() = 0;

    // Vendor/class control transfers on endpoint 0. `requestType` carries the direction bit.
    virtual UsbStatus controlOut(std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                                 std::uint16_t index, std::span<const std::uint8_t> data,
                                 std::chrono::milliseconds timeout) = 0;
    virtual UsbStatus controlIn(std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                                std::uint16_t index, std::span<std::uint8_t> data,
                                std::chrono::milliseconds timeout, std::size_t& transferred) = 0;

    virtual UsbStatus bulkOut(std::uint8_t endpoint, std::span<const std::uint8_t> data,
                              std::chrono::milliseconds timeout) = 0;
    virtual UsbStatus bulkIn(std::uint8_t endpoint, std::span<std::uint8_t> data,
                             std::chrono::milliseconds timeout, std::size_t& transferred) = 0;

    // Queues one asynchronous bulk read into `buffer` (which must outlive the completion). Every
    // completion of this device runs on the transport's single event thread, one at a time; a
    // zero timeout waits for ever. A non-ok result means it was not queued and will not complete.
    virtual UsbStatus submitBulkIn(std::uint8_t endpoint, std::uint8_t* buffer, std::size_t length,
                                   std::chrono::milliseconds timeout, Completion done) = 0;

    // Aborts every queued read of the endpoint; each completes with `cancelled` (possibly before
    // this returns, possibly later on the event thread).
    virtual void cancelBulkIn(std::uint8_t endpoint) = 0;
};

class UsbTransport {
public:
    virtual ~UsbTransport() = default;

    // Whether a device with these ids is on the bus (needs no permission to open it). False also
    // while the bus cannot be reached (reachBus says why).
    virtual bool present(std::uint16_t vid, std::uint16_t pid) = 0;

    // Makes what reaching the bus takes when an earlier try could not (libusb's context, the
    // thread that completes transfers). Throws ThreadsRefused when a thread could not be made,
    // UsbUnavailable with libusb's reason otherwise. A start calls it before it looks for its
    // device, so that it is refused with the reason instead of finding no device.
    virtual void reachBus() {}

    // Opens the first such device, selects configuration 1 and claims interface 0. Throws as
    // reachBus does when the bus cannot be reached.
    virtual std::unique_ptr<UsbDevice> open(std::uint16_t vid, std::uint16_t pid, UsbStatus& status) = 0;

    // Waits used by firmware polling and command pacing; the fake returns at once.
    virtual void sleepFor(std::chrono::milliseconds duration) = 0;
};

// The process-wide libusb transport, created on first use. Its libusb context and event thread
// are made with it, or by the first use after the system had none to give.
std::shared_ptr<UsbTransport> defaultUsbTransport();
// Another libusb transport of its own, as the process-wide one is made (tests).
std::shared_ptr<UsbTransport> makeLibusbTransport();

}  // namespace bm
