/*
 * Fills a table of UHD entry points from the shared library when the object is built. The
 * constructor opens the library, binds the entries by name, checks the two it cannot do without,
 * sets isAvailable and then reads the version text. A failed open or check returns early with
 * isAvailable still false. Other entries may be null even in an available library.
 */
#include "sources/devices/uhd_library.h"

#include <dlfcn.h>

#include <cstring>
#include <type_traits>

#include "platform/log.h"

namespace bm {

UHDLibrary& UHDLibrary::shared() {
    static UHDLibrary instance(soname);
    return instance;
}

UHDLibrary::UHDLibrary(const std::string& library) {
    // The bare soname goes through the system loader's search; the program never names a path.
    handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        logLine("UHDLibrary: libuhd not found — B210 source disabled");
        return;
    }
    logLine("UHDLibrary: loaded from " + library);
    auto bind = [this](auto& entry, const char* name) {
        void* symbol = ::dlsym(handle, name);
        if (!symbol) logLine(std::string("UHDLibrary: symbol ") + name + " not found");
        // The void pointer is cast to the member's own function type, so the signature declared in
        // the header is trusted as written; a mismatch would show only when the entry is called.
        entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(symbol);
    };
// The symbol looked up is the member's name as text, so members must keep UHD's spelling.
#define BM_BIND(name) bind(name, #name)
    BM_BIND(uhd_get_version_string);
    BM_BIND(uhd_string_vector_make);
    BM_BIND(uhd_string_vector_free);
    BM_BIND(uhd_string_vector_at);
    BM_BIND(uhd_string_vector_size);
    BM_BIND(uhd_meta_range_make);
    BM_BIND(uhd_meta_range_free);
    BM_BIND(uhd_meta_range_start);
    BM_BIND(uhd_meta_range_stop);
    BM_BIND(uhd_usrp_find);
    BM_BIND(uhd_usrp_make);
    BM_BIND(uhd_usrp_free);
    BM_BIND(uhd_usrp_get_mboard_name);
    BM_BIND(uhd_usrp_set_clock_source);
    BM_BIND(uhd_usrp_get_clock_source);
    BM_BIND(uhd_usrp_set_time_source);
    BM_BIND(uhd_usrp_get_time_source);
    BM_BIND(uhd_usrp_set_time_next_pps);
    BM_BIND(uhd_usrp_get_time_last_pps);
    BM_BIND(uhd_usrp_get_time_now);
    BM_BIND(uhd_usrp_set_rx_rate);
    BM_BIND(uhd_usrp_get_rx_rate);
    BM_BIND(uhd_usrp_set_rx_freq);
    BM_BIND(uhd_usrp_get_rx_freq);
    BM_BIND(uhd_usrp_set_rx_gain);
    BM_BIND(uhd_usrp_get_rx_gain);
    BM_BIND(uhd_usrp_get_rx_gain_range);
    BM_BIND(uhd_usrp_set_rx_bandwidth);
    BM_BIND(uhd_usrp_set_rx_antenna);
    BM_BIND(uhd_usrp_get_rx_stream);
    BM_BIND(uhd_rx_streamer_make);
    BM_BIND(uhd_rx_streamer_free);
    BM_BIND(uhd_rx_streamer_max_num_samps);
    BM_BIND(uhd_rx_streamer_recv);
    BM_BIND(uhd_rx_streamer_issue_stream_cmd);
    BM_BIND(uhd_rx_metadata_make);
    BM_BIND(uhd_rx_metadata_free);
    BM_BIND(uhd_rx_metadata_error_code);
    BM_BIND(uhd_get_last_error);
#undef BM_BIND
    if (!uhd_usrp_make || !uhd_rx_streamer_recv) {
        logLine("UHDLibrary: critical symbols missing — B210 source disabled");
        return;
    }
    isAvailable = true;
    char version[64] = {};
    // This entry is not among the critical ones, so it may be null; the zeroed array then gives an
    // empty version. Passing 63 of the 64 bytes leaves the last one zero.
    if (uhd_get_version_string) uhd_get_version_string(version, sizeof version - 1);
    versionString.assign(version, strnlen(version, sizeof version));
    logLine("UHDLibrary: UHD " + versionString + " loaded successfully");
}

UHDLibrary::~UHDLibrary() {
    // The handle is closed even when critical symbols were missing, as it stays open after that
    // early return.
    if (handle) ::dlclose(handle);
}

}  // namespace bm
