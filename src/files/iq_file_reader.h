#pragma once
// Opens an IQ recording with the player's reader for its extension (files/iq_file_kind.h).

#include "files/iq_file_kind.h"
#include "files/wav_file_info.h"

#include <filesystem>
#include <optional>

namespace bm {

class WAVFilePlayer;

std::optional<WAVFileInfo> openIQFile(WAVFilePlayer& player, const std::filesystem::path& path);

}  // namespace bm
