/*
 * Turns an installed librtlsdr into a table of callable entries without linking to it. The
 * constructor opens the library, looks up the entries by name and then demands four of them;
 * isAvailable becomes true only after that test. Entries outside those four can still be null at
 * that point, so callers test them before use. The pointers lead into the opened library and hold
 * until the destructor closes it.
 */
#include "sources/devices/rtl_sdr_library.h"

#include <dlfcn.h>

#include "platform/log.h"

namespace bm {

RTLSDRLibrary& RTLSDRLibrary::shared() {
    static RTLSDRLibrary instance(soname);
    return instance;
}

RTLSDRLibrary::RTLSDRLibrary(const std::string& library) {
    // A bare soname goes through the system loader's own search (ld.so.cache, system folders);
    // the program never names a path.
    handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        logLine("RTLSDRLibrary: librtlsdr not found — RTL-SDR source disabled");
        return;
    }
    logLine("RTLSDRLibrary: loaded from " + library);
    auto bind = [this](auto& entry, const char* name) {
        void* symbol = ::dlsym(handle, name);
        if (!symbol) logLine(std::string("RTLSDRLibrary: symbol ") + name + " not found");
        // decltype(entry) is a reference to the pointer member, so the reference is stripped to
        // get the type to cast to. A missing symbol is stored as null.
        entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(symbol);
    };
// The member's name doubles as the symbol's name, so a renamed member would no longer be found.
#define BM_BIND(name) bind(name, #name)
    BM_BIND(rtlsdr_get_device_count);
    BM_BIND(rtlsdr_get_device_name);
    BM_BIND(rtlsdr_get_device_usb_strings);
    BM_BIND(rtlsdr_open);
    BM_BIND(rtlsdr_close);
    BM_BIND(rtlsdr_set_center_freq);
    BM_BIND(rtlsdr_get_center_freq);
    BM_BIND(rtlsdr_set_sample_rate);
    BM_BIND(rtlsdr_get_sample_rate);
    BM_BIND(rtlsdr_set_tuner_bandwidth);
    BM_BIND(rtlsdr_set_tuner_gain_mode);
    BM_BIND(rtlsdr_set_tuner_gain);
    BM_BIND(rtlsdr_get_tuner_gains);
    BM_BIND(rtlsdr_get_tuner_type);
    BM_BIND(rtlsdr_set_agc_mode);
    BM_BIND(rtlsdr_set_bias_tee);
    BM_BIND(rtlsdr_set_direct_sampling);
    BM_BIND(rtlsdr_reset_buffer);
    BM_BIND(rtlsdr_read_sync);
#undef BM_BIND
    if (!rtlsdr_open || !rtlsdr_read_sync || !rtlsdr_set_center_freq || !rtlsdr_set_sample_rate) {
        logLine("RTLSDRLibrary: critical symbols missing — RTL-SDR source disabled");
        return;
    }
    isAvailable = true;
    versionString = rtlsdr_set_bias_tee ? "rtl-sdr-blog" : "librtlsdr";
    logf("RTLSDRLibrary: {} loaded successfully (bias-tee: {})", versionString, rtlsdr_set_bias_tee ? "true" : "false");
}

RTLSDRLibrary::~RTLSDRLibrary() {
    if (handle) ::dlclose(handle);
}

}  // namespace bm
