// Songs far larger than one segment, end to end on capture devices: a single track of 300 KB,
// with a system exclusive event longer than a segment in its middle, and 60,000 notes over 8
// tracks play to their end with every message delivered in order; a song larger than the DOS
// memory is refused with the memory it needs and exit status 1, leaving no MIDI file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/smf_builder.h"
#include "support/tuneplay_rig.h"

namespace {

using skq::test::messageBytes;
using skq::test::SmfBuilder;
using skq::test::SmfTrack;
using skq::test::TuneplayRig;
using ::testing::HasSubstr;

using Messages = std::vector<std::vector<uint8_t>>;

// Adds `notes` notes on `channel` to the track, each a Note On and, in running status, a Note On
// of velocity 0; keys and velocities vary so that a byte read from the wrong place shows. One
// tick passes every `per_tick` notes. Gives the messages the device should receive.
Messages addNotes(SmfTrack& t, int channel, int notes, int per_tick, int seed) {
    Messages sent;
    const auto status = uint8_t(0x90 | channel);
    for (int k = 0; k < notes; ++k) {
        const auto key = uint8_t((seed + k * 7) % 128);
        const auto velocity = uint8_t(1 + (seed + k) % 127);
        t.event(k % per_tick == per_tick - 1 ? 1 : 0, {status, key, velocity});
        t.event(0, {key, 0x00});
        sent.push_back({status, key, velocity});
        sent.push_back({status, key, 0x00});
    }
    return sent;
}

Messages onChannel(const Messages& all, int channel) {
    Messages out;
    for (const auto& m : all) {
        if ((m.at(0) & 0x0F) == channel) out.push_back(m);
    }
    return out;
}

TEST(TuneplayBigSong, AFormat0SongOf300KBPlaysEveryMessage) {
    SmfBuilder smf;
    smf.format(0);
    auto& t = smf.track().tempo(0, 500000);
    Messages expected = addNotes(t, 0, 16000, 64, 3);
    // 70,000 bytes of system exclusive: one event longer than a segment, skipped as a whole.
    std::vector<uint8_t> sysex{0xF0};
    for (uint8_t b : skq::test::vlq(70000)) sysex.push_back(b);
    sysex.resize(sysex.size() + 69999, 0x11);
    sysex.push_back(0xF7);
    t.event(0, sysex);
    const Messages after = addNotes(t, 1, 17000, 64, 5);
    expected.insert(expected.end(), after.begin(), after.end());
    t.end();
    ASSERT_GE(t.size(), 300000u);

    TuneplayRig rig;
    rig.write("big.mid", smf.bytes());
    const auto r = rig.play({"big.mid", "-A-"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("MIDI Track 0 length = " + std::to_string(t.size()) + "\n"));
    const Messages got = messageBytes(rig.messages());
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "the messages differ from the song's";
}

TEST(TuneplayBigSong, SixtyThousandNotesOverEightTracksPlayEveryMessage) {
    SmfBuilder smf;
    std::vector<Messages> expected;
    size_t bytes = 0;
    for (int n = 0; n < 8; ++n) {
        auto& t = smf.track();
        if (n == 0) t.tempo(0, 500000);
        expected.push_back(addNotes(t, n, 7500, 16, 11 * n));
        t.end();
        bytes += t.size();
    }
    ASSERT_GT(bytes, 6 * 65536u);

    TuneplayRig rig;
    rig.write("many.mid", smf.bytes());
    const auto r = rig.play({"many.mid", "-A-"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const Messages got = messageBytes(rig.messages());
    EXPECT_EQ(got.size(), 8u * 2 * 7500);
    for (int n = 0; n < 8; ++n) {
        SCOPED_TRACE("track " + std::to_string(n));
        const Messages track = onChannel(got, n);
        ASSERT_EQ(track.size(), expected[n].size());
        EXPECT_TRUE(track == expected[n]) << "the track's messages differ from the song's";
    }
}

// 700,000 bytes do not fit into the 640 KiB of a PC, whatever the programs before it take. The
// device was reset but sent nothing: its MIDI file is not made.
TEST(TuneplayBigSong, ASongLargerThanTheDosMemoryIsRefusedWithWhatItNeeds) {
    SmfBuilder smf;
    smf.format(0).track().tempo(0, 500000).padTo(700000).end();
    const size_t needed = smf.track(0).size();

    TuneplayRig rig;
    rig.addDevice(0, "smf = \"capture.mid\"");
    rig.write("huge.mid", smf.bytes());
    const auto r = rig.play({"huge.mid", "-A-"});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("The song needs " + std::to_string(needed) +
                                 " bytes, more than the DOS memory left!\n"));
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr("MIDI Track 0 length")));
    EXPECT_TRUE(rig.messages().empty());
    EXPECT_FALSE(std::filesystem::exists(rig.dir() / "capture.mid"));
}

}  // namespace
