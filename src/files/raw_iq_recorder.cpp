/*
 * Supplies the file layout of headerless recordings: openFile creates an empty file and writes
 * nothing, so samples start at byte 0.
 */
#include "files/raw_iq_recorder.h"

#include "platform/log.h"

namespace bm {

bool RawIQRecorder::openFile(const std::filesystem::path& path) {
    if (!file_.createExclusive(path)) {
        logf("RawIQRecorder: Failed to create file at {}", path.string());
        return false;
    }
    return true;
}

void RawIQRecorder::logSegment(int segment, const std::filesystem::path&) const {
    logf("RawIQRecorder: Segment {}", segment);
}

}  // namespace bm
