/*
 * Picks a reader by file extension, either to open a recording in the player or just to read its
 * header. The two switches must agree, or a file would be listed by one reader and played by
 * another.
 */
#include "files/iq_file_reader.h"

#include "files/iq_file_header.h"
#include "files/wav_file_player.h"

#include <unistd.h>

#include <string>

namespace bm {

std::optional<WAVFileInfo> openIQFile(WAVFilePlayer& player, const std::filesystem::path& path) {
    switch (iqFileKindFor(path.string())) {
    case IQFileKind::biq: return player.openBIQ(path);
    case IQFileKind::rsWV: return player.openWV(path);
    case IQFileKind::sigmf: return player.openSigMF(path);
    case IQFileKind::wav: break;
    }
    return player.open(path);
}

namespace {

IQFileHeaderRead readPlayableFileHeader(const std::filesystem::path& path) {
    switch (iqFileKindFor(path.string())) {
    case IQFileKind::biq: return readBIQFileHeader(path);
    case IQFileKind::rsWV: return readWVFileHeader(path);
    case IQFileKind::sigmf: return readSigMFFileHeader(path);
    case IQFileKind::wav: break;
    }
    return readWAVFileHeader(path);
}

}  // namespace

std::optional<WAVFileInfo> readIQFileInfo(const std::filesystem::path& path) {
    IQFileHeaderRead read = readPlayableFileHeader(path);
    // Only info is returned, so a descriptor left open here could no longer be closed by the
    // caller.
    if (read.fd >= 0) ::close(read.fd);
    return read.info;
}

IQFileHeaderRead readRecordingFileHeader(const std::filesystem::path& path) {
    const std::string ext = iqFileExtension(path.string());
    // Tested first: neither extension is in the kind table, so both would otherwise fall through
    // to the WAV reader.
    if (ext == "rf64") return readRF64FileHeader(path);
    if (ext == "cs16") return readRawIQFileHeader(path);
    return readPlayableFileHeader(path);
}

}  // namespace bm
