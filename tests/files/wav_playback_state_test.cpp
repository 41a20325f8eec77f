// Playback states compare by case; two errors only when their texts match too.
#include "files/wav_playback_state.h"

#include <gtest/gtest.h>

using bm::WAVPlaybackState;

// Compares each state with each other one, 16 pairs in all, so a state equals itself and nothing
// else in the array. The outcome must match whether the two indexes are the same.
TEST(WAVPlaybackState, EqualityByCaseAndErrorText) {
    const WAVPlaybackState states[] = {WAVPlaybackState::idle(), WAVPlaybackState::playing(),
                                       WAVPlaybackState::stopped(), WAVPlaybackState::error("Failed to open WAV file")};
    for (size_t a = 0; a < std::size(states); ++a)
        for (size_t b = 0; b < std::size(states); ++b) EXPECT_EQ(states[a] == states[b], a == b) << a << " " << b;
    EXPECT_EQ(WAVPlaybackState(), WAVPlaybackState::idle());
    EXPECT_EQ(WAVPlaybackState::error("x"), WAVPlaybackState::error("x"));
    // Same case, different text: the message takes part in equality, so a changed error counts as
    // a changed state.
    EXPECT_FALSE(WAVPlaybackState::error("Failed to open WAV file") == WAVPlaybackState::error("Failed to open SigMF file"));
    EXPECT_EQ(WAVPlaybackState::error("Failed to open SigMF file").message(), "Failed to open SigMF file");
    EXPECT_EQ(WAVPlaybackState::playing().message(), "");
}
