#include "files/iq_file_reader.h"

#include "files/wav_file_player.h"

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

}  // namespace bm
