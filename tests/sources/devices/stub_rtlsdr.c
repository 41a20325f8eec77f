/* A stand-in for librtlsdr with its C ABI: one dongle that streams a known byte pattern.
   The stub_* functions let tests steer it and see what the back-end set. */
#include <pthread.h>
#include <stdint.h>
#include <string.h>
#include <time.h>

typedef struct rtlsdr_dev { int open; } rtlsdr_dev_t;

static rtlsdr_dev_t device;
static uint64_t streamIndex;
static int shortReadLen = 0;   /* > 0: every read returns this many bytes */
static int failAfterReads = -1; /* >= 0: read_sync fails after that many reads */
static int reads;
static uint32_t centerFreq, sampleRate, bandwidth = 99;
static int gainMode = -1, gain = -1, agc = -1, biasTee = -1, gainSets, closes;
static const int gains[] = {0, 9, 14, 27, 37, 77, 87, 125, 144, 157, 166, 197, 207, 229, 254, 280, 297, 328, 338, 364, 372, 386, 402, 421, 434, 439, 445, 480, 496};

/* The thread of the last gain, AGC or bias-tee call, so tests can see who talks to the dongle. */
static pthread_mutex_t setterLock = PTHREAD_MUTEX_INITIALIZER;
static pthread_t setterThread;
static int setterSeen;
static void noteSetter(void) {
    pthread_mutex_lock(&setterLock);
    setterThread = pthread_self(); setterSeen = 1;
    pthread_mutex_unlock(&setterLock);
}
/* 1 when the last such call came from the calling thread, 0 from another, -1 before any. */
int stub_rtlsdr_setter_was_caller(void) {
    pthread_mutex_lock(&setterLock);
    int r = setterSeen ? (pthread_equal(setterThread, pthread_self()) ? 1 : 0) : -1;
    pthread_mutex_unlock(&setterLock);
    return r;
}

uint8_t stub_rtlsdr_byte(uint64_t k) { return (uint8_t)(k * 37u + 11u); }
void stub_rtlsdr_set_short_reads(int len) { shortReadLen = len; }
void stub_rtlsdr_fail_after(int n) { failAfterReads = n; reads = 0; }
void stub_rtlsdr_reset(void) {
    streamIndex = 0; shortReadLen = 0; failAfterReads = -1; reads = 0; gainSets = 0; closes = 0;
    centerFreq = sampleRate = 0; bandwidth = 99; gainMode = gain = agc = biasTee = -1;
}
/* what: 0 freq, 1 rate, 2 bandwidth, 3 gain mode, 4 gain, 5 agc, 6 bias tee, 7 gain sets, 8 closes */
long stub_rtlsdr_value(int what) {
    switch (what) {
        case 0: return centerFreq; case 1: return sampleRate; case 2: return bandwidth;
        case 3: return gainMode; case 4: return gain; case 5: return agc; case 6: return biasTee;
        case 7: return gainSets; default: return closes;
    }
}

uint32_t rtlsdr_get_device_count(void) { return 1; }
const char* rtlsdr_get_device_name(uint32_t index) { return index == 0 ? "Generic RTL2832U OEM" : ""; }
int rtlsdr_get_device_usb_strings(uint32_t index, char* m, char* p, char* s) {
    if (index != 0) return -1;
    strcpy(m, "Realtek"); strcpy(p, "RTL2838UHIDIR"); strcpy(s, "00000001");
    return 0;
}
int rtlsdr_open(rtlsdr_dev_t** dev, uint32_t index) {
    if (index != 0) return -1;
    device.open = 1; *dev = &device; return 0;
}
int rtlsdr_close(rtlsdr_dev_t* dev) { dev->open = 0; ++closes; return 0; }
int rtlsdr_set_center_freq(rtlsdr_dev_t* dev, uint32_t f) { (void)dev; centerFreq = f; return 0; }
uint32_t rtlsdr_get_center_freq(rtlsdr_dev_t* dev) { (void)dev; return centerFreq; }
int rtlsdr_set_sample_rate(rtlsdr_dev_t* dev, uint32_t r) { (void)dev; sampleRate = r; return 0; }
uint32_t rtlsdr_get_sample_rate(rtlsdr_dev_t* dev) { (void)dev; return sampleRate; }
int rtlsdr_set_tuner_bandwidth(rtlsdr_dev_t* dev, uint32_t bw) { (void)dev; bandwidth = bw; return 0; }
int rtlsdr_set_tuner_gain_mode(rtlsdr_dev_t* dev, int manual) { (void)dev; gainMode = manual; return 0; }
int rtlsdr_set_tuner_gain(rtlsdr_dev_t* dev, int g) { (void)dev; noteSetter(); gain = g; ++gainSets; return 0; }
int rtlsdr_get_tuner_gains(rtlsdr_dev_t* dev, int* out) {
    (void)dev;
    int n = (int)(sizeof gains / sizeof gains[0]);
    if (out) memcpy(out, gains, sizeof gains);
    return n;
}
int rtlsdr_get_tuner_type(rtlsdr_dev_t* dev) { (void)dev; return 5; }
int rtlsdr_set_agc_mode(rtlsdr_dev_t* dev, int on) { (void)dev; noteSetter(); agc = on; return 0; }
#ifndef STUB_NO_BIAS_TEE
int rtlsdr_set_bias_tee(rtlsdr_dev_t* dev, int on) { (void)dev; noteSetter(); biasTee = on; return 0; }
#endif
int rtlsdr_set_direct_sampling(rtlsdr_dev_t* dev, int mode) { (void)dev; (void)mode; return 0; }
int rtlsdr_reset_buffer(rtlsdr_dev_t* dev) { (void)dev; return 0; }
#ifndef STUB_NO_READ
int rtlsdr_read_sync(rtlsdr_dev_t* dev, void* buf, int len, int* n_read) {
    (void)dev;
    struct timespec pause = {0, 1000000};
    nanosleep(&pause, 0);
    if (failAfterReads >= 0 && reads++ >= failAfterReads) return -5;
    int n = shortReadLen > 0 && shortReadLen < len ? shortReadLen : len;
    uint8_t* out = (uint8_t*)buf;
    for (int i = 0; i < n; ++i) out[i] = stub_rtlsdr_byte(streamIndex++);
    *n_read = n;
    return 0;
}
#endif
