// The live audio feed shared by the synthesizers: it waits for enough frames before it plays,
// and counts each time it runs dry while playing (a gap the listener hears).
#include "devices/audio/audio_output.h"

#include <gtest/gtest.h>

#include <vector>

namespace skq::driver {
namespace {

TEST(LiveFeed, PlaysOnceFilledAndCountsEachTimeItRunsDry) {
    LiveFeed feed;
    const std::vector<float> frames(2 * LivePrebufferFrames, 0.5f);
    std::vector<float> left(256, 0.0f), right(256, 0.0f);
    auto pull = [&] {
        std::fill(left.begin(), left.end(), 0.0f);
        feed.playOut(left.data(), right.data(), left.size());
    };

    pull();  // nothing yet: waiting to start is no gap
    feed.push(frames.data(), LivePrebufferFrames - 1);
    pull();
    EXPECT_EQ(left[0], 0.0f) << "not enough waiting to start";
    EXPECT_EQ(feed.underruns(), 0u);

    feed.push(frames.data(), 1);
    while (feed.waiting() >= left.size()) pull();
    EXPECT_EQ(left[0], 0.5f);
    EXPECT_EQ(feed.underruns(), 0u);
    pull();  // the last frames, and then dry
    EXPECT_EQ(feed.underruns(), 1u);
    pull();  // waiting again to fill up: no second count
    EXPECT_EQ(feed.underruns(), 1u);

    feed.push(frames.data(), LivePrebufferFrames);
    while (feed.waiting() >= left.size()) pull();
    pull();
    EXPECT_EQ(feed.underruns(), 2u);

    // At close what is left plays out at once and running dry is no gap.
    feed.push(frames.data(), 10);
    feed.startDraining();
    pull();
    EXPECT_EQ(left[9], 0.5f);
    EXPECT_EQ(left[10], 0.0f);
    EXPECT_EQ(feed.underruns(), 2u);
}

}  // namespace
}  // namespace skq::driver
