#pragma once
// What a recording's header says about it, read as the file player's openers read it but without
// a player and without a log line. The openers are built on these reads; the file browser lists
// a folder's recordings with readIQFileInfo, so a file nobody chose is never opened for play nor
// reported in the log.

#include "files/biq_codec.h"
#include "files/wav_file_info.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace bm {

struct IQFileHeaderRead {
    std::optional<WAVFileInfo> info;  // set when the file would play
    std::string error;                // why not, worded for a "WAVFilePlayer: " line
    std::vector<std::string> notes;   // what the player says about the file before "Opened"
    int fd = -1;                      // the data file, open only with `info`: the caller closes or keeps it
};

// A BIQ file also gives its reader and its log lines these.
struct BIQHeaderRead : IQFileHeaderRead {
    BIQHeader header;
    int64_t totalBlocks = 0;
    std::string metadata;  // trimmed; empty when absent, too large to show or not UTF-8
    bool metadataTooLarge = false;
};

IQFileHeaderRead readWAVFileHeader(const std::filesystem::path& path);
// Either file of a SigMF pair; the descriptor is the data file's.
IQFileHeaderRead readSigMFFileHeader(const std::filesystem::path& path);
IQFileHeaderRead readWVFileHeader(const std::filesystem::path& path);
BIQHeaderRead readBIQFileHeader(const std::filesystem::path& path);

// The two formats that are recorded but not played: RF64 (the WAVE layout with 64-bit sizes)
// and raw .cs16, whose centre and rate come from the recorder's file name.
IQFileHeaderRead readRF64FileHeader(const std::filesystem::path& path);
IQFileHeaderRead readRawIQFileHeader(const std::filesystem::path& path);

// The read for the file's extension (files/iq_file_kind.h), its descriptor closed: the
// information when the file would play, else none.
std::optional<WAVFileInfo> readIQFileInfo(const std::filesystem::path& path);

// Whatever a recorder writes, chosen by the extension as readIQFileInfo chooses, with ".rf64"
// and ".cs16" as well: for tools that read recordings back without playing them.
IQFileHeaderRead readRecordingFileHeader(const std::filesystem::path& path);

}  // namespace bm
