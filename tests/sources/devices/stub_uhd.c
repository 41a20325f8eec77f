/* A stand-in for libuhd with the parts of its C ABI the B210 back-end uses: one device whose
   streamer delivers a known sc16 pattern. stub_* functions steer it and report what was set. */
#include <math.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

/* The back-end passes pointers to these structs across the library boundary, so field order, types
   and padding must match the caller's own definitions. */
typedef struct { char* cpu_format; char* otw_format; char* args; size_t* channel_list; int n_channels; } uhd_stream_args_t;
typedef struct { int stream_mode; size_t num_samps; bool stream_now; int64_t full; double frac; } uhd_stream_cmd_t;
typedef struct { double target_freq; int rf_freq_policy; double rf_freq; int dsp_freq_policy; double dsp_freq; char* args; } uhd_tune_request_t;
typedef struct { double a, b, c, d, e; } uhd_tune_result_t;

/* Only the addresses of these are used, as opaque handles. Their contents mean nothing, and the
   functions below ignore which handle they get. */
static int usrpObject, streamerObject, metadataObject;
static char lastArgs[512], clockSource[32] = "internal", timeSource[32] = "internal", antenna[16];
static double rate, freq, rfFreq, gain, bandwidth;
static int rfPolicy;
/* Serves both as the reported packet limit and as the cap on what one recv delivers. */
static size_t maxSamps = 2000;
/* A negative failRecvAfter turns the fault off. lastCmdNow is -1 until a stream command arrives,
   which sets it apart from a command with stream_now false. */
static int streaming, failRecvAfter = -1, recvCalls, overflowEvery, ppsMode, lastCmdMode, lastCmdNow = -1;
static int64_t lastCmdFull;
static uint64_t streamIndex;
/* Set by recv and fetched separately through uhd_rx_metadata_error_code(), so it describes the
   latest recv that got past the injected failure. */
static int metaCode;

static double hostNow(void) { struct timeval tv; gettimeofday(&tv, 0); return tv.tv_sec + tv.tv_usec / 1e6; }

/* k counts single 16-bit values, not I/Q pairs, so sample i uses 2i and 2i + 1. The result wraps:
   k = 2520 gives 32765 and k = 2521 gives 32778, which becomes -32758. */
int16_t stub_uhd_value_at(uint64_t k) { return (int16_t)(uint16_t)(k * 13u + 5u); }
/* Also the one place that rewinds streamIndex. Stopping and restarting the stream carries on with
   the pattern where it was. */
void stub_uhd_reset(void) {
    rate = freq = rfFreq = gain = bandwidth = 0; rfPolicy = 0; maxSamps = 2000; streaming = 0;
    failRecvAfter = -1; recvCalls = 0; overflowEvery = 0; ppsMode = 0; streamIndex = 0; lastArgs[0] = 0;
    strcpy(clockSource, "internal"); strcpy(timeSource, "internal"); antenna[0] = 0; lastCmdMode = 0; lastCmdNow = -1;
}
void stub_uhd_set_max_samps(size_t n) { maxSamps = n; }
/* Zeroing the counter makes n count from this call: 0 fails the very next recv, and recv keeps
   failing until the setting changes. */
void stub_uhd_fail_recv_after(int n) { failRecvAfter = n; recvCalls = 0; }
void stub_uhd_set_pps_mode(int mode) { ppsMode = mode; } /* 0 stuck, 1 ticking with the host clock */
/* Returns the live buffers, so a text read earlier changes when the back-end sets that value
   again. */
const char* stub_uhd_text(int what) { return what == 0 ? lastArgs : what == 1 ? clockSource : what == 2 ? timeSource : antenna; }
/* 0 rate, 1 freq, 2 rf freq, 3 rf policy, 4 gain, 5 bandwidth, 6 last cmd mode, 7 last cmd now, 8 last cmd full secs */
double stub_uhd_value(int what) {
    switch (what) {
        case 0: return rate; case 1: return freq; case 2: return rfFreq; case 3: return rfPolicy;
        case 4: return gain; case 5: return bandwidth; case 6: return lastCmdMode; case 7: return lastCmdNow;
        default: return (double)lastCmdFull;
    }
}

int uhd_get_version_string(char* out, size_t len) { snprintf(out, len, "4.3.0.0-stub"); return 0; }
int uhd_string_vector_make(void** h) { static int v; *h = &v; return 0; }
int uhd_string_vector_free(void** h) { *h = 0; return 0; }
int uhd_string_vector_size(void* h, size_t* n) { (void)h; *n = 2; return 0; }
int uhd_string_vector_at(void* h, size_t i, char* out, size_t len) {
    (void)h;
    /* The first entry is tidy; the second tests the caller's parser with spaces around key and
       value, another key order, an empty field and a field without "=". */
    snprintf(out, len, i == 0 ? "type=b200,name=MyB210,serial=31B92DE,product=B210" : " serial = 30AD2F1 ,type=b200,,name");
    return 0;
}
/* The filter has no effect and the vector is left alone, because uhd_string_vector_size() and
   uhd_string_vector_at() supply the two entries themselves. */
int uhd_usrp_find(const char* args, void** h) { (void)args; (void)h; return 0; }
int uhd_usrp_make(void** h, const char* args) { snprintf(lastArgs, sizeof lastArgs, "%s", args); *h = &usrpObject; return 0; }
int uhd_usrp_free(void** h) { *h = 0; return 0; }
int uhd_usrp_get_mboard_name(void* h, size_t mb, char* out, size_t len) { (void)h; (void)mb; snprintf(out, len, "B210"); return 0; }
int uhd_usrp_set_clock_source(void* h, const char* s, size_t mb) { (void)h; (void)mb; snprintf(clockSource, sizeof clockSource, "%s", s); return 0; }
int uhd_usrp_get_clock_source(void* h, size_t mb, char* out, size_t len) { (void)h; (void)mb; snprintf(out, len, "%s", clockSource); return 0; }
int uhd_usrp_set_time_source(void* h, const char* s, size_t mb) { (void)h; (void)mb; snprintf(timeSource, sizeof timeSource, "%s", s); return 0; }
int uhd_usrp_get_time_source(void* h, size_t mb, char* out, size_t len) { (void)h; (void)mb; snprintf(out, len, "%s", timeSource); return 0; }
#ifndef STUB_NO_PPS
/* Accepted without effect: device time stays the host clock whatever is set here. */
int uhd_usrp_set_time_next_pps(void* h, int64_t full, double frac, size_t mb) { (void)h; (void)full; (void)frac; (void)mb; return 0; }
int uhd_usrp_get_time_last_pps(void* h, size_t mb, int64_t* full, double* frac) {
    (void)h; (void)mb;
    *full = ppsMode ? (int64_t)floor(hostNow()) : 5; *frac = 0; return 0;
}
#endif
int uhd_usrp_get_time_now(void* h, size_t mb, int64_t* full, double* frac) {
    (void)h; (void)mb; double t = hostNow(); *full = (int64_t)floor(t); *frac = t - floor(t); return 0;
}
int uhd_usrp_set_rx_rate(void* h, double r, size_t ch) { (void)h; (void)ch; rate = r; return 0; }
int uhd_usrp_get_rx_rate(void* h, size_t ch, double* r) { (void)h; (void)ch; *r = rate; return 0; }
int uhd_usrp_set_rx_freq(void* h, uhd_tune_request_t* t, size_t ch, uhd_tune_result_t* res) {
    (void)h; (void)ch; (void)res; freq = t->target_freq; rfFreq = t->rf_freq; rfPolicy = t->rf_freq_policy; return 0;
}
int uhd_usrp_get_rx_freq(void* h, size_t ch, double* f) { (void)h; (void)ch; *f = freq; return 0; }
int uhd_usrp_set_rx_gain(void* h, double g, size_t ch, const char* name) { (void)h; (void)ch; (void)name; gain = g; return 0; }
int uhd_usrp_get_rx_gain(void* h, size_t ch, const char* name, double* g) { (void)h; (void)ch; (void)name; *g = gain; return 0; }
int uhd_usrp_set_rx_bandwidth(void* h, double bw, size_t ch) { (void)h; (void)ch; bandwidth = bw; return 0; }
int uhd_usrp_set_rx_antenna(void* h, const char* a, size_t ch) { (void)h; (void)ch; snprintf(antenna, sizeof antenna, "%s", a); return 0; }
int uhd_usrp_get_rx_stream(void* h, uhd_stream_args_t* a, void* s) {
    (void)h; (void)s;
    /* Accepts just one channel with sc16 on both the host and the wire side, since recv writes
       nothing else. Other requests get the error 11. */
    return strcmp(a->cpu_format, "sc16") == 0 && strcmp(a->otw_format, "sc16") == 0 && a->n_channels == 1 ? 0 : 11;
}
int uhd_rx_streamer_make(void** h) { *h = &streamerObject; return 0; }
int uhd_rx_streamer_free(void** h) { *h = 0; return 0; }
int uhd_rx_streamer_max_num_samps(void* h, size_t* n) { (void)h; *n = maxSamps; return 0; }
int uhd_rx_streamer_issue_stream_cmd(void* h, const uhd_stream_cmd_t* c) {
    (void)h; lastCmdMode = c->stream_mode; lastCmdNow = c->stream_now; lastCmdFull = c->full;
    /* Mode 'a' starts the stream and any other mode stops it. A start time is recorded but not
       waited for, so samples flow at once even when stream_now is false. */
    streaming = c->stream_mode == 'a'; return 0;
}
int uhd_rx_metadata_make(void** h) { *h = &metadataObject; return 0; }
int uhd_rx_metadata_free(void** h) { *h = 0; return 0; }
int uhd_rx_metadata_error_code(void* h, int* code) { (void)h; *code = metaCode; return 0; }
int uhd_get_last_error(char* out, size_t len) { snprintf(out, len, "None"); return 0; }
#ifndef STUB_NO_RECV
int uhd_rx_streamer_recv(void* h, void** buffs, size_t n, void** md, double timeout, bool onePacket, size_t* got) {
    (void)h; (void)md; (void)timeout; (void)onePacket;
    /* The pause keeps a receive loop from spinning. With 2000 samples per call it limits the
       stream to about 10 million samples a second. */
    struct timespec pause = {0, 200000};
    nanosleep(&pause, 0);
    /* Returns before got or metaCode is written, so the caller must check the return value first.
       Calls made while the stream is stopped count too: with 3, three calls pass and the fourth
       fails. */
    if (failRecvAfter >= 0 && recvCalls++ >= failRecvAfter) return 42;
    metaCode = 0;
    /* A stopped stream is not a failed call: it returns 0 with no samples and puts code 1 in the
       metadata. */
    if (!streaming) { *got = 0; metaCode = 1; return 0; }
    int16_t* out = (int16_t*)buffs[0];
    /* A request for 5000 samples gets 2000 at the default limit, so callers must go by got and not
       by what they asked for. */
    size_t count = n < maxSamps ? n : maxSamps;
    /* Writes two values per sample to the first buffer, so 2000 samples advance streamIndex by
       4000. */
    for (size_t i = 0; i < 2 * count; ++i) out[i] = stub_uhd_value_at(streamIndex++);
    *got = count;
    return 0;
}
#endif
