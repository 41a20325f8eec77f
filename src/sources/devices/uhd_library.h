/*
 * Declares a table of function pointers and the plain records that are passed through it. The
 * constructor fills the table; callers check isAvailable first, and then any entry other than
 * uhd_usrp_make and uhd_rx_streamer_recv, since only these two are required. No UHD header is
 * included, so the compiler cannot compare these declarations with the library: field order, field
 * types and signatures must be kept in step by hand.
 */
#pragma once
// UHD's C interface, opened at run time by the Debian soname. Without the library the B210
// source is disabled and the rest of the program runs as usual. The records below are UHD's
// published C structures.

#include <cstddef>
#include <cstdint>
#include <string>

namespace bm {

// channel_list points to n_channels indices. The record only holds pointers, so the strings and
// the list must live through the call that takes it.
struct uhd_stream_args_t {
    char* cpu_format;
    char* otw_format;
    char* args;
    std::size_t* channel_list;
    int n_channels;
};

// With stream_now true UHD starts at once and the time fields do not matter. Whole and fractional
// seconds are separate because one double near 1.7e9 s resolves only about 0.24 µs.
struct uhd_stream_cmd_t {
    int stream_mode;  // 'a' start continuous, 'o' stop continuous
    std::size_t num_samps;
    bool stream_now;
    std::int64_t time_spec_full_secs;
    double time_spec_frac_secs;
};

struct uhd_tune_request_t {
    double target_freq;
    int rf_freq_policy;  // 'A' automatic, 'M' manual
    double rf_freq;
    int dsp_freq_policy;
    double dsp_freq;
    char* args;
};

// Filled in by uhd_usrp_set_rx_freq. The RF and DSP stages are reported apart, each with the
// wanted and the reached value in Hz.
struct uhd_tune_result_t {
    double clipped_rf_freq;
    double target_rf_freq;
    double actual_rf_freq;
    double target_dsp_freq;
    double actual_dsp_freq;
};

class UHDLibrary {
public:
    // The soname carries the full release number, so the loader does not pick up a different one;
    // the records and signatures here must fit that release.
    static constexpr const char* soname = "libuhd.so.4.3.0";
    static constexpr int streamModeStartContinuous = 'a';
    static constexpr int streamModeStopContinuous = 'o';
    static constexpr int tunePolicyAuto = 'A';
    static constexpr int tunePolicyManual = 'M';
    static constexpr int metadataLateCommand = 0x2;
    static constexpr int metadataOverflow = 0x8;

    static UHDLibrary& shared();
    // Tests load a stand-in library by its path; the program always uses `shared()`.
    explicit UHDLibrary(const std::string& library);
    ~UHDLibrary();
    // A copy would close the same handle a second time.
    UHDLibrary(const UHDLibrary&) = delete;
    UHDLibrary& operator=(const UHDLibrary&) = delete;

    // Entries may be non-null while this is false, as binding comes before the check for critical
    // symbols.
    bool isAvailable = false;
    std::string versionString;
    void* handle = nullptr;

    using H = void*;
    using E = int;
    // The returned E is a status code; results come back through the pointer arguments.
    E (*uhd_get_version_string)(char*, std::size_t) = nullptr;
    E (*uhd_string_vector_make)(H*) = nullptr;
    E (*uhd_string_vector_free)(H*) = nullptr;
    E (*uhd_string_vector_at)(H, std::size_t, char*, std::size_t) = nullptr;
    E (*uhd_string_vector_size)(H, std::size_t*) = nullptr;
    E (*uhd_meta_range_make)(H*) = nullptr;
    E (*uhd_meta_range_free)(H*) = nullptr;
    E (*uhd_meta_range_start)(H, double*) = nullptr;
    E (*uhd_meta_range_stop)(H, double*) = nullptr;
    E (*uhd_usrp_find)(const char*, H*) = nullptr;
    E (*uhd_usrp_make)(H*, const char*) = nullptr;
    E (*uhd_usrp_free)(H*) = nullptr;
    E (*uhd_usrp_get_mboard_name)(H, std::size_t, char*, std::size_t) = nullptr;
    E (*uhd_usrp_set_clock_source)(H, const char*, std::size_t) = nullptr;
    E (*uhd_usrp_get_clock_source)(H, std::size_t, char*, std::size_t) = nullptr;
    E (*uhd_usrp_set_time_source)(H, const char*, std::size_t) = nullptr;
    E (*uhd_usrp_get_time_source)(H, std::size_t, char*, std::size_t) = nullptr;
    E (*uhd_usrp_set_time_next_pps)(H, std::int64_t, double, std::size_t) = nullptr;
    E (*uhd_usrp_get_time_last_pps)(H, std::size_t, std::int64_t*, double*) = nullptr;
    E (*uhd_usrp_get_time_now)(H, std::size_t, std::int64_t*, double*) = nullptr;
    E (*uhd_usrp_set_rx_rate)(H, double, std::size_t) = nullptr;
    E (*uhd_usrp_get_rx_rate)(H, std::size_t, double*) = nullptr;
    E (*uhd_usrp_set_rx_freq)(H, uhd_tune_request_t*, std::size_t, uhd_tune_result_t*) = nullptr;
    E (*uhd_usrp_get_rx_freq)(H, std::size_t, double*) = nullptr;
    E (*uhd_usrp_set_rx_gain)(H, double, std::size_t, const char*) = nullptr;
    E (*uhd_usrp_get_rx_gain)(H, std::size_t, const char*, double*) = nullptr;
    // The last handle is a range made beforehand with uhd_meta_range_make, which this call fills.
    E (*uhd_usrp_get_rx_gain_range)(H, const char*, std::size_t, H) = nullptr;
    E (*uhd_usrp_set_rx_bandwidth)(H, double, std::size_t) = nullptr;
    E (*uhd_usrp_set_rx_antenna)(H, const char*, std::size_t) = nullptr;
    E (*uhd_usrp_get_rx_stream)(H, uhd_stream_args_t*, H) = nullptr;
    E (*uhd_rx_streamer_make)(H*) = nullptr;
    E (*uhd_rx_streamer_free)(H*) = nullptr;
    E (*uhd_rx_streamer_max_num_samps)(H, std::size_t*) = nullptr;
    // Takes one buffer pointer per channel. The first size counts samples per buffer, not bytes,
    // and the double is the time-out in seconds.
    E (*uhd_rx_streamer_recv)(H, void**, std::size_t, H*, double, bool, std::size_t*) = nullptr;
    E (*uhd_rx_streamer_issue_stream_cmd)(H, const uhd_stream_cmd_t*) = nullptr;
    E (*uhd_rx_metadata_make)(H*) = nullptr;
    E (*uhd_rx_metadata_free)(H*) = nullptr;
    E (*uhd_rx_metadata_error_code)(H, int*) = nullptr;
    E (*uhd_get_last_error)(char*, std::size_t) = nullptr;
};

}  // namespace bm
