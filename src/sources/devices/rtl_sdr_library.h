#pragma once
// librtlsdr, opened at run time by its Debian soname. Without it the RTL-SDR source is disabled
// and the rest of the program runs as usual.

#include <cstdint>
#include <string>

namespace bm {

struct rtlsdr_dev;  // the library's opaque device

class RTLSDRLibrary {
public:
    static constexpr const char* soname = "librtlsdr.so.0";

    // The program's instance, loaded on first use (thread-safe).
    static RTLSDRLibrary& shared();
    // Tests load a stand-in library by its path; the program always uses `shared()`.
    explicit RTLSDRLibrary(const std::string& library);
    ~RTLSDRLibrary();
    RTLSDRLibrary(const RTLSDRLibrary&) = delete;
    RTLSDRLibrary& operator=(const RTLSDRLibrary&) = delete;

    bool isAvailable = false;
    std::string versionString;
    void* handle = nullptr;

    using Dev = rtlsdr_dev;
    std::uint32_t (*rtlsdr_get_device_count)() = nullptr;
    const char* (*rtlsdr_get_device_name)(std::uint32_t) = nullptr;
    int (*rtlsdr_get_device_usb_strings)(std::uint32_t, char*, char*, char*) = nullptr;
    int (*rtlsdr_open)(Dev**, std::uint32_t) = nullptr;
    int (*rtlsdr_close)(Dev*) = nullptr;
    int (*rtlsdr_set_center_freq)(Dev*, std::uint32_t) = nullptr;
    std::uint32_t (*rtlsdr_get_center_freq)(Dev*) = nullptr;
    int (*rtlsdr_set_sample_rate)(Dev*, std::uint32_t) = nullptr;
    std::uint32_t (*rtlsdr_get_sample_rate)(Dev*) = nullptr;
    int (*rtlsdr_set_tuner_bandwidth)(Dev*, std::uint32_t) = nullptr;
    int (*rtlsdr_set_tuner_gain_mode)(Dev*, int) = nullptr;
    int (*rtlsdr_set_tuner_gain)(Dev*, int) = nullptr;
    int (*rtlsdr_get_tuner_gains)(Dev*, int*) = nullptr;
    int (*rtlsdr_get_tuner_type)(Dev*) = nullptr;
    int (*rtlsdr_set_agc_mode)(Dev*, int) = nullptr;
    int (*rtlsdr_set_bias_tee)(Dev*, int) = nullptr;
    int (*rtlsdr_set_direct_sampling)(Dev*, int) = nullptr;
    int (*rtlsdr_reset_buffer)(Dev*) = nullptr;
    int (*rtlsdr_read_sync)(Dev*, void*, int, int*) = nullptr;
};

}  // namespace bm
