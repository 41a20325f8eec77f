/*
 * Calls skipTo(0) on each non-null ring in turn and counts it whether or not samples were pending.
 */
#include "ui/signal_pages/channel_flush.h"

#include "dsp/iq_ring_buffer.h"

namespace bm::signal_pages {

int flushChannelRings(const std::vector<IQRingBuffer*>& rings) {
    int flushed = 0;
    for (IQRingBuffer* ring : rings) {
        if (!ring) continue;
        ring->skipTo(0);
        ++flushed;
    }
    return flushed;
}

}  // namespace bm::signal_pages
