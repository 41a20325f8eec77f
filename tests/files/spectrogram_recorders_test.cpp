// The strf and SIGPROC filterbank recorders, checked through independent readers of each format
// (tests/files/peers): layout, header fields, averaging, rolling and numbering, a tone through
// the whole capture chain landing in the right channel, and what a failing disk leaves behind.
#include "dsp/iq_ring_buffer.h"
#include "files/fil_recorder.h"
#include "files/file_fixtures.h"
#include "files/spectrogram_fft_thread.h"
#include "files/spectrogram_ring_buffer.h"
#include "files/strf_recorder.h"
#include "platform/thread.h"
#include "support/log_capture.h"
#include "support/program.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <numbers>
#include <thread>

using namespace bm;
using namespace std::chrono_literals;
using nlohmann::json;
using bmtest::LogCapture;
namespace fs = std::filesystem;

namespace {

const std::string kPython = "/usr/bin/python3";
// The path comes from the build's source directory, so the peers are found whatever directory the
// tests are run from.
const std::string kPeers = std::string(BM_SOURCE_DIR) + "/tests/files/peers/";
// 2025-01-01 00:00:00 UTC in seconds since 2001-01-01.
constexpr double kT0 = 757'382'400.0;

// Runs one peer and parses its whole output as a single JSON document, so a peer must print
// nothing else. When it exits with an error the check fails here, with the peer's output as the
// message, and null JSON is returned so that an error text never reaches the parser.
json runReader(const std::vector<std::string>& args) {
    std::vector<std::string> argv{kPython};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = bmtest::runPeer(argv);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    return r.exitCode == 0 ? json::parse(r.output) : json{};
}
json readStrf(const fs::path& dir, const std::string& prefix) {
    return runReader({kPeers + "strf_read.py", dir.string(), prefix});
}
json readFil(const fs::path& file) { return runReader({kPeers + "fil_read.py", file.string()}); }

// Row j of a hand-fed recording: its samples end at kT0 + (j + 1) × rawTsamp.
void feed(SpectrogramRingBuffer& ring, int from, int to, double rawTsamp, const std::vector<float>& even,
          const std::vector<float>& odd) {
    // Which of the two rows is written depends on j itself, not on its place in this call, so a
    // recording can be fed in several calls as long as each goes on from the last index. Every row
    // carries centre 0, yet the tests expect the frequency given to start in the headers: the
    // recorders do not take it from the rows.
    for (int j = from; j < to; ++j) ring.write(j % 2 ? odd : even, kT0 + (j + 1) * rawTsamp, 0);
}

// ---- strf ------------------------------------------------------------------------------------

TEST(STRFRecorder, RollsNumberedFilesFromZeroWithAHeaderBeforeEverySpectrum) {
    bmtest::TempDir tmp;
    bmtest::LogCapture log;
    auto ring = std::make_shared<SpectrogramRingBuffer>(64, 4);
    STRFRecorder rec;
    // Three spectra to a file, two rows to a spectrum and 0.5 s to a row, which makes tsamp 2 ×
    // 0.5 = 1 s.
    const fs::path first = rec.start(ring, 100e6, 2e6, 4, 3, 2, 0.5, fs::path(tmp.path()) / "strf");
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.filename().string(), rec.prefix() + "_000000.bin");
    EXPECT_TRUE(log.has("STRFRecorder: Started → " + rec.prefix() + "_000000.bin (nchan=4, nsub=3, tsamp=1.000s, int=2)"))
        << log.all();
    // Pairs of rows average in linear power: channel 0 alternates -10 and -20 dB.
    feed(*ring, 0, 15, 0.5, {-10, -20, -30, -40}, {-20, -20, -30, -40});
    // Feeding only fills the ring; the recorder's own thread empties it. Fifteen rows hold seven
    // whole pairs, so seven is the most the count can reach before the stop.
    ASSERT_TRUE(bmtest::waitFor([&] { return rec.totalSpectra() == 7; }));
    // The 15th row only starts a spectrum: stop writes it as a last one of half the length.
    rec.stop();
    EXPECT_FALSE(rec.isRunning());
    EXPECT_EQ(rec.totalFiles(), 3);
    // This number runs one ahead of the file names: it is already 1 after a start that has made no
    // file, and 3 when the last file is _000002.
    EXPECT_EQ(rec.segmentNumber(), 3);
    // Only spectrum data counts here: eight spectra of 4 channels × 4 bytes. The 256-byte headers
    // show up in the file sizes further down, not in this total.
    EXPECT_EQ(rec.totalBytesWritten(), 8 * 16);

    const json r = readStrf(fs::path(tmp.path()) / "strf", rec.prefix());
    ASSERT_EQ(r["files"].size(), 3u) << r.dump();  // no empty file after the last one
    const std::vector<size_t> perFile{3, 3, 2};
    int k = 0;
    for (size_t f = 0; f < 3; ++f) {
        const auto& file = r["files"][f];
        EXPECT_EQ(file["name"], fmt::format("{}_{:06d}.bin", rec.prefix(), f));
        ASSERT_EQ(file["records"].size(), perFile[f]);
        EXPECT_EQ(fs::file_size(fs::path(tmp.path()) / "strf" / file["name"].get<std::string>()), perFile[f] * (256 + 16));
        for (const auto& rec_ : file["records"]) {
            SCOPED_TRACE(k);
            // Each spectrum starts where its first row's samples began.
            EXPECT_EQ(rec_["utc"], fmt::format("2025-01-01T00:00:{:02d}.000", k));
            EXPECT_EQ(rec_["freq"], 100e6);
            EXPECT_EQ(rec_["bw"], 2e6);
            EXPECT_EQ(rec_["length"], k < 7 ? 1.0 : 0.5);
            EXPECT_EQ(rec_["nchan"], 4);
            EXPECT_EQ(rec_["nsub"], 3);
            const std::vector<float> v = rec_["values"];
            // Channel 0 averages 0.1 and 0.01 to 0.055; averaging the decibels would have given
            // -15 dB, about 0.032. The last spectrum holds row 14 alone, an even row at -10 dB,
            // and stays 0.1 because the sum is divided by the rows gathered, not by the two asked
            // for.
            EXPECT_FLOAT_EQ(v[0], k < 7 ? 0.055f : 0.1f);
            EXPECT_FLOAT_EQ(v[1], 0.01f);
            EXPECT_FLOAT_EQ(v[2], 0.001f);
            EXPECT_FLOAT_EQ(v[3], 0.0001f);
            ++k;
        }
    }
    EXPECT_TRUE(log.has("STRFRecorder: File 2 → " + rec.prefix() + "_000002.bin"));
    EXPECT_TRUE(log.has("STRFRecorder: Last spectrum averages 1 of 2 rows (LENGTH 0.500000 s)")) << log.all();
    EXPECT_TRUE(log.has("STRFRecorder: Stopped. 8 spectra, 3 files, 0 MB")) << log.all();
}

// The same count is passed for spectra per file and rows per spectrum. Taken as one, two rows
// become two spectra in two files of one record each, and tsamp stays the raw 0.25 s.
TEST(STRFRecorder, CountsOfZeroOrOneActAsOne) {
    for (int count : {0, 1}) {
        bmtest::TempDir tmp;
        auto ring = std::make_shared<SpectrogramRingBuffer>(16, 2);
        STRFRecorder rec;
        ASSERT_FALSE(rec.start(ring, 1e6, 1e6, 2, count, count, 0.25, fs::path(tmp.path())).empty());
        EXPECT_EQ(rec.nsub(), 1);
        EXPECT_EQ(rec.integrationCount(), 1);
        EXPECT_EQ(rec.tsamp(), 0.25);
        feed(*ring, 0, 2, 0.25, {-10, -10}, {-20, -20});
        ASSERT_TRUE(bmtest::waitFor([&] { return rec.totalSpectra() == 2; }));
        rec.stop();
        const json r = readStrf(fs::path(tmp.path()), rec.prefix());
        ASSERT_EQ(r["files"].size(), 2u);
        EXPECT_EQ(r["files"][1]["records"].size(), 1u);
        EXPECT_EQ(r["files"][1]["records"][0]["length"], 0.25);
    }
}

// Until the first spectrum is complete there is no file to find: not while it runs (what a
// crash would leave), and not after a stop that came first.
TEST(STRFRecorder, FirstFileIsMadeWithItsFirstRecord) {
    bmtest::TempDir tmp;
    bmtest::LogCapture log;
    const fs::path dir = fs::path(tmp.path()) / "strf";
    // Lists one directory level only and throws if the directory is missing, so it may be called
    // only after start has made it.
    const auto binFiles = [&] {
        std::vector<fs::path> found;
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().extension() == ".bin") found.push_back(e.path());
        return found;
    };
    auto ring = std::make_shared<SpectrogramRingBuffer>(16, 2);
    {
        STRFRecorder rec;
        const fs::path first = rec.start(ring, 1e6, 1e6, 2, 3, 4, 0.25, dir);
        // The name of file 0 is settled and returned by start, although nothing by that name is on
        // disk yet.
        ASSERT_EQ(first, rec.fileURL(0));
        EXPECT_EQ(rec.segmentNumber(), 1);
        feed(*ring, 0, 3, 0.25, {-10, -10}, {-10, -10});  // three of the four rows of a spectrum
        // That something does not happen cannot be waited for with a condition, so the writer gets
        // a fixed time in which it could have made the file too early.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // The message after the check is evaluated only when the check fails, which is when the
        // list has a first element to show.
        EXPECT_TRUE(binFiles().empty()) << binFiles().front();
        feed(*ring, 3, 4, 0.25, {-10, -10}, {-10, -10});
        ASSERT_TRUE(bmtest::waitFor([&] { return rec.totalSpectra() == 1; }));
        ASSERT_EQ(binFiles(), std::vector<fs::path>{first});
        // One record: the 256-byte header and two channels of 4 bytes.
        EXPECT_EQ(fs::file_size(first), 256u + 8u);
        rec.stop();
    }
    {
        STRFRecorder rec;
        // The four rows fed so far went into the spectrum above, so this recording has nothing
        // gathered when it is stopped. Its folder is made by start all the same, and stays empty.
        const fs::path first = rec.start(ring, 1e6, 1e6, 2, 3, 4, 0.25, dir / "stopped");
        ASSERT_FALSE(first.empty());
        rec.stop();
        EXPECT_TRUE(fs::is_empty(dir / "stopped"));
        EXPECT_TRUE(log.has("STRFRecorder: Stopped. 0 spectra, 0 files, 0 MB")) << log.all();
    }
}

// No thread to be had: the FFT worker and each recorder's writer refuse their start with the
// reason, and no folder or file is left behind.
TEST(SpectrogramThreads, AWorkerOrWriterThatCannotBeMadeIsAFailedStart) {
    bmtest::TempDir tmp;
    const fs::path dir = fs::path(tmp.path()) / "made";
    auto rows = std::make_shared<SpectrogramRingBuffer>(16, 4);
    auto iq = std::make_shared<IQRingBuffer>(1 << 16);
    // The refusal lasts until it is switched off again. All three starts only store their results,
    // and the checks come after the switch back, so no failing check can leave this test with
    // threads still refused for the tests that follow.
    refuseThreadsForTesting(true);
    SpectrogramFFTThread fft;
    const bool fftStarted = fft.start(iq, rows, 4, 1e6, 100e6, WindowType::hann);
    STRFRecorder strf;
    const fs::path strfFirst = strf.start(rows, 100e6, 2e6, 4, 3, 2, 0.5, dir);
    FILRecorder fil;
    const fs::path filFirst = fil.start(rows, 100e6, 2e6, 4, 0, 0.25, 7, 0, "Brindlemoor", dir);
    refuseThreadsForTesting(false);
    EXPECT_FALSE(fftStarted);
    EXPECT_FALSE(fft.isRunning());
    EXPECT_EQ(iq->recordBacklogComplexSamples(), 0);
    // Both recorders are looked at through their common base, so one set of checks serves for
    // both. The first pair spells out its type because the second, a bare braced list, gives the
    // compiler nothing to deduce it from.
    for (const auto& [first, rec] : {std::pair<fs::path, const SpectrogramRecorder*>{strfFirst, &strf}, {filFirst, &fil}}) {
        EXPECT_TRUE(first.empty()) << first;
        EXPECT_FALSE(rec->isRunning());
        EXPECT_EQ(rec->failureReason(), "no thread could be made for the writer");
    }
    // The same folder was given to both recorders, so this one check covers the two failed starts.
    EXPECT_FALSE(fs::exists(dir)) << "a folder made for the recording is left behind";
    // With threads to be had again, the same objects start.
    EXPECT_TRUE(fft.start(iq, rows, 4, 1e6, 100e6, WindowType::hann));
    fft.stop();
}

// Rows averaged into a spectrum that the stop cut short are not lost: they make a last record
// whose LENGTH is the time they cover.
TEST(STRFRecorder, StopWritesAnUnfinishedSpectrumAsAShorterRecord) {
    bmtest::TempDir tmp;
    LogCapture log;
    auto ring = std::make_shared<SpectrogramRingBuffer>(16, 2);
    STRFRecorder rec;
    const fs::path first = rec.start(ring, 1e6, 1e6, 2, 5, 3, 0.25, fs::path(tmp.path()));
    ASSERT_FALSE(first.empty());
    feed(*ring, 0, 5, 0.25, {-10, -10}, {-20, -20});  // one spectrum of three rows, two rows more
    // There is no wait before this stop, so some or all of the five rows may still be in the ring.
    // The writer has to take them all before it closes the recording: rows 0 to 2 make the whole
    // spectrum, rows 3 and 4 the short one.
    rec.stop();
    EXPECT_EQ(rec.totalSpectra(), 2);
    EXPECT_TRUE(log.has("STRFRecorder: Last spectrum averages 2 of 3 rows (LENGTH 0.500000 s)")) << log.all();
    const json r = readStrf(fs::path(tmp.path()), rec.prefix());
    ASSERT_EQ(r["files"].size(), 1u);
    const json& records = r["files"][0]["records"];
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["length"], 0.75);
    EXPECT_EQ(records[1]["length"], 0.5);
    // The short record begins where the whole one ended: row 3 ends at kT0 + 1.0 and spans 0.25 s,
    // so its samples start at kT0 + 0.75.
    EXPECT_EQ(records[1]["utc"], STRFRecorder::formatUTC(kT0 + 0.75));
}

// The time of every record follows the samples from the start of the recording, not the moment
// the samples happened to arrive or be written: bursts with pauses between them still give
// records exactly one LENGTH apart.
TEST(SpectrogramCapture, RecordTimesFollowTheSampleCount) {
    bmtest::TempDir tmp;
    auto iq = std::make_shared<IQRingBuffer>(1 << 18);
    auto sg = std::make_shared<SpectrogramRingBuffer>(2048, 256);
    SpectrogramFFTThread fft;
    fft.start(iq, sg, 256, 256'000, 100e6, WindowType::hann);  // 1 ms a row
    STRFRecorder rec;
    ASSERT_FALSE(rec.start(sg, 100e6, 256'000, 256, 100, 20, 0.001, fs::path(tmp.path())).empty());
    const auto burst = bmtest::iqPattern(40 * 256);
    // Each burst is 40 rows, or 40 ms of signal, and fills two records of 20 rows. Times taken on
    // arrival would put a gap of about 300 ms between the second and third record, and about 100
    // ms between the fourth and fifth.
    for (auto pause : {300ms, 100ms, 0ms}) {
        iq->writeIQ(burst.data(), static_cast<int64_t>(burst.size()));
        std::this_thread::sleep_for(pause);
    }
    // The thread that writes rows stops before the one that reads them, so no row can turn up
    // after the recorder has looked for the last time. No pause follows the third burst, so part
    // of it may still be queued when this is called, and the six records below count on it being
    // worked off.
    fft.stop();
    rec.stop();
    const json r = readStrf(fs::path(tmp.path()), rec.prefix());
    ASSERT_EQ(r["files"].size(), 1u);
    const json& records = r["files"][0]["records"];
    ASSERT_EQ(records.size(), 6u);
    for (size_t k = 1; k < records.size(); ++k) {
        // Milliseconds are truncated in the header: 20 ms apart within one.
        const double step = (records[k]["mjd"].get<double>() - records[k - 1]["mjd"].get<double>()) * 86400.0;
        // Cutting off milliseconds moves a difference by less than 1 ms. The extra 0.1 ms leaves
        // room for rounding: a double holding some 60,000 days resolves only about half a
        // microsecond.
        EXPECT_NEAR(step, 0.020, 0.0011) << k;
    }
}

// Rounding would turn 0.9996 s into the next whole second; cutting gives .999. The time half a
// second before kT0 must borrow across second, day and year, and 0.0625 s, which a double holds
// exactly, becomes .062.
TEST(STRFRecorder, FormatUTCTruncatesMilliseconds) {
    struct Case {
        double t;
        const char* text;
    };
    for (const Case c : {Case{0, "2001-01-01T00:00:00.000"}, Case{kT0 + 0.9996, "2025-01-01T00:00:00.999"},
                         Case{kT0 - 0.5, "2024-12-31T23:59:59.500"}, Case{kT0 + 86399.0625, "2025-01-01T23:59:59.062"}})
        EXPECT_EQ(STRFRecorder::formatUTC(c.t), c.text) << c.t;
}

TEST(STRFRecorder, HeaderIsNulPaddedOrCutToExactly256Bytes) {
    // With a time text of the usual length the header ends well before byte 256, so reading it as
    // a C string stops at the first padding byte and yields just the text.
    const auto h = STRFRecorder::makeHeader("2025-01-01T00:00:00.000", 100e6, 2e6, 1, 4096, 60);
    const std::string text(h.data());
    EXPECT_EQ(text,
              "HEADER\nUTC_START    2025-01-01T00:00:00.000\nFREQ         100000000.000000 Hz\n"
              "BW           2000000.000000 Hz\nLENGTH       1.000000 s\nNCHAN        4096\nNSUB         60\nEND\n");
    for (size_t i = text.size(); i < 256; ++i) ASSERT_EQ(h[i], '\0') << i;
    // A longer time text fills the header exactly, or is cut at 256 bytes.
    const std::string head = "HEADER\nUTC_START    ", tail = text.substr(head.size() + 23);
    // With nothing extra the text comes to exactly 256 bytes and leaves no room for padding. With
    // 40 more it would be 296 bytes, so the last 40, taken from the closing fields, are lost.
    for (size_t extra : {size_t(0), size_t(40)}) {
        const std::string utc(256 - head.size() - tail.size() + extra, '9');
        const auto full = STRFRecorder::makeHeader(utc, 100e6, 2e6, 1, 4096, 60);
        // The length is given because a full header has no NUL at its end to stop at.
        EXPECT_EQ(std::string(full.data(), 256), (head + utc + tail).substr(0, 256)) << extra;
    }
}

// ---- filterbank ------------------------------------------------------------------------------

TEST(FILRecorder, HeaderAndReversedLinearSpectraReadBack) {
    bmtest::TempDir tmp;
    bmtest::LogCapture log;
    auto ring = std::make_shared<SpectrogramRingBuffer>(64, 4);
    FILRecorder rec;
    const double before = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Neither "a" nor "b" exists yet, so start has to make the whole chain of folders. The
    // averaging count of 0 acts as one: tsamp stays 0.25 s and three rows give three spectra.
    const fs::path file = rec.start(ring, 100e6, 2e6, 4, 0, 0.25, 7, 0, "Brindlemoor", fs::path(tmp.path()) / "a" / "b");
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(file.extension(), ".fil");
    EXPECT_EQ(file.filename().string().rfind("FIL_", 0), 0u);
    EXPECT_NE(file.filename().string().find("_100000000Hz_2000000sps.fil"), std::string::npos);
    // The header grows with the source name: 237 bytes for everything else and 11 for this name.
    EXPECT_EQ(rec.headerSize(), 248);
    // Unlike the strf recorder's total, this count includes the header, and does so before any
    // spectrum has come.
    EXPECT_EQ(rec.bytesWritten(), 248);
    // The stamps are 2 µs apart while the recording was started with 0.25 s a row. The header's
    // tsamp follows the start argument, and of the stamps only the first row's goes into tstart.
    feed(*ring, 0, 3, 2e-6, {-10, -20, -30, -40}, {-10, -20, -30, -40});
    ASSERT_TRUE(bmtest::waitFor([&] { return rec.totalSpectra() == 3; }));
    rec.stop();
    EXPECT_EQ(rec.bytesWritten(), 248 + 3 * 16);
    EXPECT_TRUE(log.has("FILRecorder: Stopped. 3 spectra, 0 MB")) << log.all();

    const json r = readFil(file);
    EXPECT_EQ(r["header_len"], 248);
    EXPECT_EQ(r["keywords"], json({"machine_id", "telescope_id", "data_type", "source_name", "nbeams", "ibeam",
                                   "nchans", "nbits", "nifs", "fch1", "foff", "tstart", "tsamp"}));
    const auto& h = r["header"];
    EXPECT_EQ(h["machine_id"], 0);
    EXPECT_EQ(h["telescope_id"], 7);
    EXPECT_EQ(h["data_type"], 1);
    EXPECT_EQ(h["source_name"], "Brindlemoor");
    EXPECT_EQ(h["nchans"], 4);
    // The first stored channel is the highest bin, centred half a channel below the band edge.
    EXPECT_DOUBLE_EQ(h["fch1"].get<double>(), 100.5);
    // Channels are stored downwards in frequency, so the step is negative: 2 MHz / 4 = 0.5 MHz.
    // Bin k lies (k - 2) × 0.5 MHz from the centre, which puts the highest, bin 3, at 100.5 MHz.
    EXPECT_DOUBLE_EQ(h["foff"].get<double>(), -0.5);
    EXPECT_DOUBLE_EQ(h["tsamp"].get<double>(), 0.25);
    // The start of the first spectrum's samples: its first row ends at kT0 + 2 µs and spans
    // rawTsamp (0.25 s) on the recording's clock; not the moment the file was made.
    EXPECT_NEAR(h["tstart"].get<double>(), (kT0 + 2e-6 - 0.25 + referenceDateUnixSeconds) / 86400.0 + 40587.0,
                1e-9);
    // The rows are stamped at the start of 2025, long before the test runs. A tstart taken from
    // the system clock would make this difference close to zero.
    EXPECT_GT(before / 86400.0 + 40587.0 - h["tstart"].get<double>(), 1.0);
    ASSERT_EQ(r["nspectra"], 3);
    for (const auto& s : r["values"]) {
        const std::vector<float> v = s;
        // Bin 3, at -40 dB, is stored first and bin 0, at -10 dB, last, each turned from decibels
        // into linear power.
        EXPECT_FLOAT_EQ(v[0], 0.0001f);
        EXPECT_FLOAT_EQ(v[1], 0.001f);
        EXPECT_FLOAT_EQ(v[2], 0.01f);
        EXPECT_FLOAT_EQ(v[3], 0.1f);
    }
}

TEST(FILRecorder, ChannelFrequenciesAndSourceNameBytes) {
    bmtest::TempDir tmp;
    bmtest::LogCapture log;
    auto ring = std::make_shared<SpectrogramRingBuffer>(16, 4096);
    FILRecorder rec;
    const fs::path file = rec.start(ring, 100e6, 2e6, 4096, 3, 4096 / 2e6, 20, 0, "Lövell", fs::path(tmp.path()));
    ASSERT_FALSE(file.empty());
    // One channel is 2 MHz / 4096 = 0.00048828125 MHz wide, and the highest bin lies one such
    // width below the upper band edge at 101 MHz.
    EXPECT_DOUBLE_EQ(rec.fch1(), 101.0 - 0.00048828125);
    EXPECT_DOUBLE_EQ(rec.foff(), -0.00048828125);
    EXPECT_DOUBLE_EQ(rec.tsamp(), 3 * 4096 / 2e6);
    // The name is counted in bytes, not letters: its six letters take seven bytes in UTF-8,
    // because the "ö" takes two.
    EXPECT_EQ(rec.headerSize(), 237 + 7);
    rec.stop();  // before any spectrum: the file holds only its header
    EXPECT_EQ(fs::file_size(file), 244u);
    EXPECT_TRUE(log.has("FILRecorder: Started → " + file.filename().string() +
                        " (nchan=4096, fch1=100.999512 MHz, foff=-0.000488281 MHz, tsamp=0.006144s, int=3)"))
        << log.all();
    const json r = readFil(file);
    EXPECT_EQ(r["header"]["source_name"], "Lövell");
    EXPECT_EQ(r["nspectra"], 0);
}

TEST(FILRecorder, SizeLimitEndsTheRecordingAfterTheSpectrumThatReachedIt) {
    bmtest::TempDir tmp;
    bmtest::LogCapture log;
    auto ring = std::make_shared<SpectrogramRingBuffer>(16, 4);
    FILRecorder rec;
    // The limit is 279 bytes. After one spectrum the file has 248 + 16 = 264 and goes on; after
    // the second it has 280 and the recording ends. The limit is tested after a whole spectrum, so
    // a file may pass it by a part of one but never ends inside one.
    rec.fileSizeLimit = 248 + 2 * 16 - 1;
    const fs::path file = rec.start(ring, 1e6, 1e6, 4, 1, 0.1, 20, 0, "Brindlemoor", fs::path(tmp.path()));
    feed(*ring, 0, 5, 0.1, {-10, -10, -10, -10}, {-10, -10, -10, -10});
    // The writer ends by itself here, with three of the five rows left unused; nobody has called
    // stop yet.
    ASSERT_TRUE(bmtest::waitFor([&] { return !rec.isRunning(); }));
    EXPECT_EQ(rec.totalSpectra(), 2);
    EXPECT_TRUE(log.has("FILRecorder: File size limit reached (0 GB)")) << log.all();
    rec.stop();
    // A second stop must do nothing: the closing line is counted below and may appear only once.
    rec.stop();
    EXPECT_EQ(log.countExact("FILRecorder: Stopped. 2 spectra, 0 MB"), 1);
    EXPECT_EQ(readFil(file)["nspectra"], 2);
}

// ---- capture chain ---------------------------------------------------------------------------

constexpr int kFft = 256;
constexpr double kRate = 256'000.0;  // 1 kHz channels
constexpr double kCentre = 100e6;

std::vector<int16_t> tone(double hz, size_t complexSamples) {
    std::vector<int16_t> v(2 * complexSamples);
    for (size_t i = 0; i < complexSamples; ++i) {
        const double ph = 2 * std::numbers::pi * hz * double(i) / kRate;
        v[2 * i] = static_cast<int16_t>(std::lround(12000 * std::cos(ph)));
        v[2 * i + 1] = static_cast<int16_t>(std::lround(12000 * std::sin(ph)));
    }
    return v;
}

// Runs IQ → FFT thread → recorder until `spectra` spectra are written.
template <typename Start>
void capture(double toneHz, int spectra, int averaging, SpectrogramRecorder& rec, Start start) {
    auto iq = std::make_shared<IQRingBuffer>(1 << 18);
    auto sg = std::make_shared<SpectrogramRingBuffer>(2048, kFft);
    SpectrogramFFTThread fft;
    fft.start(iq, sg, kFft, kRate, kCentre, WindowType::hann);
    // The recorder starts while no samples have been written, so it is there for the first row. A
    // failed start ends only this helper, not the test that called it.
    ASSERT_TRUE(start(sg));
    // One spectrum more than is waited for: 4 spectra of 2 rows plus 2 rows are 10 rows, enough
    // for five. The callers therefore check for at least four.
    const auto samples = tone(toneHz, size_t(kFft) * size_t(spectra * averaging + averaging));
    iq->writeIQ(samples.data(), int64_t(samples.size()));
    EXPECT_TRUE(bmtest::waitFor([&] { return rec.totalSpectra() >= spectra; }));
    // As rows flow from the FFT thread to the recorder, the FFT thread is stopped first and the
    // recorder then finishes what is left in the ring.
    fft.stop();
    rec.stop();
}

class SpectrogramTone : public ::testing::TestWithParam<double> {};

TEST_P(SpectrogramTone, StrfChannelOfTheToneIsItsFrequency) {
    bmtest::TempDir tmp;
    STRFRecorder rec;
    capture(GetParam(), 4, 2, rec, [&](auto sg) {
        return !rec.start(sg, kCentre, kRate, kFft, 3, 2, kFft / kRate, fs::path(tmp.path())).empty();
    });
    const json r = readStrf(fs::path(tmp.path()), rec.prefix());
    // Three spectra fill a file, so the fourth must have opened a second one. The tone is thus
    // checked across a change of file too.
    ASSERT_GE(r["files"].size(), 2u);
    int seen = 0;
    for (const auto& file : r["files"])
        for (const auto& s : file["records"]) {
            const double df = s["bw"].get<double>() / s["nchan"].get<int>();
            // The middle channel, number nchan / 2, sits on the centre frequency. With 1 kHz
            // channels a peak in channel 165 is (165 - 128) × 1 kHz = 37 kHz above it.
            const double f = s["freq"].get<double>() + (s["peak"].get<int>() - s["nchan"].get<int>() / 2) * df;
            EXPECT_DOUBLE_EQ(f, kCentre + GetParam());
            EXPECT_DOUBLE_EQ(s["length"].get<double>(), 2 * kFft / kRate);
            ++seen;
        }
    EXPECT_GE(seen, 4);
}

TEST_P(SpectrogramTone, FilterbankChannelOfTheToneIsItsFrequency) {
    bmtest::TempDir tmp;
    FILRecorder rec;
    fs::path file;
    capture(GetParam(), 4, 2, rec, [&](auto sg) {
        file = rec.start(sg, kCentre, kRate, kFft, 2, kFft / kRate, 20, 0, "Brindlemoor", fs::path(tmp.path()));
        return !file.empty();
    });
    const json r = readFil(file);
    ASSERT_GE(r["nspectra"].get<int>(), 4);
    // The peer works the frequency out from what the file holds, in MHz. Neighbouring channels are
    // 0.001 MHz apart, so being off by one, or a band stored the wrong way round, is far outside
    // the tolerance.
    for (const auto& mhz : r["peak_mhz"]) EXPECT_NEAR(mhz.get<double>(), (kCentre + GetParam()) / 1e6, 1e-9);
}

// None of these is the centre, where a mirrored band would look the same. The tone at 127 kHz
// falls in bin 255, the last one, which a filterbank file stores first.
INSTANTIATE_TEST_SUITE_P(Tones, SpectrogramTone, ::testing::Values(37'000.0, -50'000.0, 127'000.0));

// ---- failures --------------------------------------------------------------------------------

// Lets a file grow to `bytes` only (writes beyond fail with EFBIG), as a full disk would.
class FileSizeCap {
public:
    explicit FileSizeCap(rlim_t bytes) {
        // By default this signal ends the process when a write passes the limit. Ignored, it lets
        // the write return its error, which is what the recorder has to handle.
        std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &saved_);
        rlimit cap = saved_;
        // Only the soft limit is lowered. The hard limit stays where it was, so the destructor can
        // raise the soft one again without special rights. The limit holds for every file the
        // process writes, so an object of this class should live no longer than the step under
        // test.
        cap.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &cap);
    }
    ~FileSizeCap() { setrlimit(RLIMIT_FSIZE, &saved_); }

private:
    rlimit saved_{};
};

TEST(SpectrogramRecorders, StrfWriteErrorKeepsEveryWholeRecordAndEnds) {
    bmtest::TempDir tmp;
    bmtest::LogCapture log;
    auto ring = std::make_shared<SpectrogramRingBuffer>(16, 4);
    STRFRecorder rec;
    const fs::path first = rec.start(ring, 1e6, 1e6, 4, 10, 1, 0.1, fs::path(tmp.path()));
    ASSERT_FALSE(first.empty());
    {
        FileSizeCap cap(2 * 272 + 100);  // the third record is cut short
        feed(*ring, 0, 5, 0.1, {-10, -10, -10, -10}, {-10, -10, -10, -10});
        // The wait stands inside the block because the cap must hold until the writer has met the
        // error and ended; lifted earlier, the third record could still be written whole.
        ASSERT_TRUE(bmtest::waitFor([&] { return !rec.isRunning(); }));
    }
    EXPECT_TRUE(log.has("STRFRecorder: Write error: File too large")) << log.all();
    // A record is 256 + 16 = 272 bytes. The 100 bytes of the third that fitted under the cap must
    // be gone again, so that the file ends on a whole record.
    EXPECT_EQ(fs::file_size(first), 2u * 272);
    rec.stop();  // joins the writer that ended itself
    EXPECT_TRUE(log.has("STRFRecorder: Stopped. 2 spectra, 1 files, 0 MB")) << log.all();
    const json r = readStrf(fs::path(tmp.path()), rec.prefix());
    ASSERT_EQ(r["files"].size(), 1u);
    EXPECT_EQ(r["files"][0]["records"].size(), 2u);
}

TEST(SpectrogramRecorders, FilterbankWriteErrorKeepsEveryWholeSpectrumAndEnds) {
    bmtest::TempDir tmp;
    bmtest::LogCapture log;
    auto ring = std::make_shared<SpectrogramRingBuffer>(16, 4);
    FILRecorder rec;
    const fs::path file = rec.start(ring, 1e6, 1e6, 4, 1, 0.1, 20, 0, "Brindlemoor", fs::path(tmp.path()));
    ASSERT_FALSE(file.empty());
    {
        // Room for the header, two spectra of 16 bytes and 5 bytes of a third. After the error the
        // file must be back at 280 bytes, without those 5.
        FileSizeCap cap(248 + 2 * 16 + 5);
        feed(*ring, 0, 5, 0.1, {-10, -10, -10, -10}, {-10, -10, -10, -10});
        ASSERT_TRUE(bmtest::waitFor([&] { return !rec.isRunning(); }));
    }
    EXPECT_TRUE(log.has("FILRecorder: Write error: File too large")) << log.all();
    EXPECT_EQ(fs::file_size(file), 248u + 2 * 16);
    rec.stop();
    EXPECT_TRUE(log.has("FILRecorder: Stopped. 2 spectra, 0 MB")) << log.all();
    EXPECT_EQ(readFil(file)["nspectra"], 2);
}

TEST(SpectrogramRecorders, StrfNextFileThatCannotBeMadeEndsTheRecording) {
    bmtest::TempDir tmp;
    bmtest::LogCapture log;
    auto ring = std::make_shared<SpectrogramRingBuffer>(16, 2);
    STRFRecorder rec;
    ASSERT_FALSE(rec.start(ring, 1e6, 1e6, 2, 2, 1, 0.1, fs::path(tmp.path())).empty());
    // The link points at nothing, so opening the name for an ordinary create would follow it and
    // make the target. Only a create that insists on a new name fails here. The name is known once
    // start has chosen the prefix, and the link must be in place before the third spectrum needs
    // file 1.
    fs::create_symlink("elsewhere", rec.fileURL(1));  // something already holds the next name
    feed(*ring, 0, 4, 0.1, {-10, -10}, {-10, -10});
    ASSERT_TRUE(bmtest::waitFor([&] { return !rec.isRunning(); }));
    EXPECT_TRUE(log.has("STRFRecorder: Failed to create " + rec.prefix() + "_000001.bin")) << log.all();
    rec.stop();
    EXPECT_EQ(readStrf(fs::path(tmp.path()), rec.prefix())["files"][0]["records"].size(), 2u);
}

TEST(SpectrogramRecorders, StartFailuresReturnNothingAndLeaveNothingRunning) {
    bmtest::TempDir tmp;
    bmtest::writeText(fs::path(tmp.path()) / "plain", "x");
    struct Case {
        fs::path dir;
        std::string strfLine, filLine;
    };
    // Two ways to fail that hold even for root: a folder cannot be made below a plain file, and
    // /proc/self is a folder that exists but takes no new files.
    const std::vector<Case> cases{
        {fs::path(tmp.path()) / "plain" / "sub", "STRFRecorder: Failed to create directory: ", "FILRecorder: Failed to create directory: "},
        {"/proc/self", "STRFRecorder: Failed to create ", "FILRecorder: Failed to create file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dir.string());
        // A fresh capture for each case, so that a line logged in the first cannot satisfy the
        // check in the second.
        bmtest::LogCapture log;
        auto ring = std::make_shared<SpectrogramRingBuffer>(16, 2);
        STRFRecorder strf;
        // The strf recorder makes its first file only with the first record, yet a folder that
        // takes no files must already fail the start, before any row has been fed.
        EXPECT_TRUE(strf.start(ring, 1e6, 1e6, 2, 2, 1, 0.1, c.dir).empty());
        EXPECT_FALSE(strf.isRunning());
        EXPECT_TRUE(log.hasPrefix(c.strfLine)) << log.all();
        FILRecorder fil;
        EXPECT_TRUE(fil.start(ring, 1e6, 1e6, 2, 1, 0.1, 20, 0, "Brindlemoor", c.dir).empty());
        EXPECT_FALSE(fil.isRunning());
        EXPECT_TRUE(log.hasPrefix(c.filLine)) << log.all();
    }
}

TEST(SpectrogramRecorders, SecondStartWhileRunningReturnsNothing) {
    bmtest::TempDir tmp;
    auto ring = std::make_shared<SpectrogramRingBuffer>(16, 2);
    STRFRecorder strf;
    ASSERT_FALSE(strf.start(ring, 1e6, 1e6, 2, 2, 1, 0.1, fs::path(tmp.path()) / "s").empty());
    EXPECT_TRUE(strf.start(ring, 1e6, 1e6, 2, 2, 1, 0.1, fs::path(tmp.path()) / "s2").empty());
    FILRecorder fil;
    ASSERT_FALSE(fil.start(ring, 1e6, 1e6, 2, 1, 0.1, 20, 0, "x", fs::path(tmp.path()) / "f").empty());
    EXPECT_TRUE(fil.start(ring, 1e6, 1e6, 2, 1, 0.1, 20, 0, "x", fs::path(tmp.path()) / "f2").empty());
    // A refused start must turn back before it touches the disk, so the folders named in the
    // second calls do not appear.
    EXPECT_FALSE(fs::exists(fs::path(tmp.path()) / "s2"));
    EXPECT_FALSE(fs::exists(fs::path(tmp.path()) / "f2"));
}

}  // namespace
