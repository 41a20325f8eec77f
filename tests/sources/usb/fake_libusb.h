#pragma once
// libusb with a bus of the test's own, for the program's real USB transport (bm_fake_libusb).
//
// fake_libusb.cpp defines the libusb functions the transport calls, so a test program linked
// with it calls these first. They go on to the system's libusb, except while a test holds a
// FakeLibusb:
// - libusb_init first makes a thread the way this program makes its own, as libusb makes one of
//   its own (its hotplug monitor): refuseThreadsForTesting refuses libusb's thread too, and the
//   init then fails as libusb's does (LIBUSB_ERROR_OTHER, errno EAGAIN). With a thread to be had
//   the context is the system's, unless failInit() set an error of libusb's own.
// - the bus holds only the devices the test adds: each opens, takes every control transfer and
//   bulk write, answers bulk reads with a time-out, and keeps asynchronous reads queued until
//   they are cancelled, when the event loop completes them.
// It stands in for libusb in the whole test program: link it only into a program of its own
// (bm_test(... LABELS fake-libusb) makes one).

#include <cstdint>
#include <string>

namespace bmtest {

class FakeLibusb {
public:
    FakeLibusb();  // one at a time
    ~FakeLibusb();
    FakeLibusb(const FakeLibusb&) = delete;
    FakeLibusb& operator=(const FakeLibusb&) = delete;

    void addDevice(std::uint16_t vid, std::uint16_t pid, std::string product);
    // libusb_init's answer (a LIBUSB_ERROR_…) while a thread can be had; 0: the system's libusb.
    void failInit(int error);
    // Contexts the system's libusb made while this bus was held.
    int contextsMade() const;
    // The bus's devices open now.
    int openDevices() const;
};

}  // namespace bmtest
