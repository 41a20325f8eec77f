#include "files/iq_file_reader.h"

#include "files/iq_file_header.h"
#include "files/wav_file_player.h"

#include <unistd.h>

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

std::optional<WAVFileInfo> readIQFileInfo(const std::filesystem::path& path) {
    IQFileHeaderRead read;
    switch (iqFileKindFor(path.string())) {
    case IQFileKind::biq: read = readBIQFileHeader(path); break;
    case IQFileKind::rsWV: read = readWVFileHeader(path); break;
    case IQFileKind::sigmf: read = readSigMFFileHeader(path); break;
    case IQFileKind::wav: read = readWAVFileHeader(path); break;
    }
    if (read.fd >= 0) ::close(read.fd);
    return read.info;
}

}  // namespace bm
