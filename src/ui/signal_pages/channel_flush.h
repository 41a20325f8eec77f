#pragma once
// Drops every pending sample of the main reader of each channel ring (null entries skipped).
// Runs on the main thread while the receiver threads keep writing: skipTo moves only the
// main read position, by compare-and-swap. Returns the rings flushed.

#include <vector>

namespace bm {
class IQRingBuffer;
}

namespace bm::signal_pages {

int flushChannelRings(const std::vector<IQRingBuffer*>& rings);

}  // namespace bm::signal_pages
