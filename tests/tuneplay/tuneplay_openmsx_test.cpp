// Real songs: every MIDI file of the openttd-openmsx set plays to its end on the virtual clock,
// and the device receives the file's channel events in order. The file is read here by a small
// reader of its own, independent of the player's loader and interpreter.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "records/midi.h"
#include "support/run.h"
#include "support/tuneplay_rig.h"

namespace {

namespace fs = std::filesystem;
using skq::test::hexBytes;
using skq::test::RunResult;
using skq::test::TuneplayRig;
using Bytes = std::vector<uint8_t>;

const fs::path OpenMsxFolder = "/usr/share/games/openttd/baseset/openmsx";

struct FileEvent {
    uint64_t tick;
    Bytes bytes;
};

// The channel events of a Standard MIDI File with their absolute ticks, every track read up to
// its End of Track or its end; system exclusive and meta events are passed over. Empty with a
// reason in error when the file is not one.
std::vector<FileEvent> readSmfEvents(const std::string& file, std::string& error) {
    auto be = [&](size_t at, int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) v = (v << 8) | uint8_t(file[at + i]);
        return v;
    };
    std::vector<FileEvent> events;
    if (file.size() < 14 || file.compare(0, 4, "MThd") != 0) {
        error = "no header";
        return {};
    }
    const uint32_t header_len = be(4, 4);
    const int tracks = int(be(10, 2));
    size_t pos = 8 + header_len;
    for (int t = 0; t < tracks; ++t) {
        if (pos + 8 > file.size() || file.compare(pos, 4, "MTrk") != 0) {
            error = "track " + std::to_string(t) + " missing";
            return {};
        }
        const size_t end = std::min(file.size(), pos + 8 + be(pos + 4, 4));
        size_t p = pos + 8;
        auto byte = [&]() -> int { return p < end ? uint8_t(file[p++]) : -1; };
        auto vlq = [&]() {
            uint64_t v = 0;
            for (int b = byte(); b >= 0; b = byte()) {
                v = (v << 7) | (b & 0x7F);
                if (!(b & 0x80)) break;
            }
            return v;
        };
        uint64_t tick = 0;
        uint8_t running = 0;
        while (p < end) {
            tick += vlq();
            if (p >= end) break;
            uint8_t status = uint8_t(file[p]);
            if (status & 0x80) {
                ++p;
            } else {
                status = running;
            }
            if (status == 0xFF) {
                const int type = byte();
                const uint64_t n = vlq();
                if (type == 0x2F) break;
                p += n;
                continue;
            }
            if (status == 0xF0 || status == 0xF7) {
                p += vlq();
                continue;
            }
            if (status < 0x80) {
                error = "no running status in track " + std::to_string(t);
                return {};
            }
            running = status;
            const size_t n = skq::midi::dataBytes(status);
            if (p + n > end) break;
            Bytes msg{status};
            for (size_t i = 0; i < n; ++i) msg.push_back(uint8_t(file[p++]));
            events.push_back({tick, msg});
        }
        pos = pos + 8 + be(pos + 4, 4);
    }
    std::stable_sort(events.begin(), events.end(),
                     [](const FileEvent& a, const FileEvent& b) { return a.tick < b.tick; });
    return events;
}

std::vector<std::string> songNames() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(OpenMsxFolder, ec)) {
        if (e.path().extension() == ".mid") names.push_back(e.path().stem().string());
    }
    std::sort(names.begin(), names.end());
    if (names.empty()) names.push_back("none");  // reported as skipped
    return names;
}

class TuneplayOpenMsx : public ::testing::TestWithParam<std::string> {};

TEST_P(TuneplayOpenMsx, PlaysToTheEndWithEveryEventInOrder) {
    const fs::path song = OpenMsxFolder / (GetParam() + ".mid");
    if (!fs::exists(song)) GTEST_SKIP() << "the openttd-openmsx package is not installed";
    std::string error;
    const auto expected = readSmfEvents(skq::test::readFile(song), error);
    ASSERT_TRUE(error.empty()) << error;
    ASSERT_FALSE(expected.empty());

    TuneplayRig rig;
    const RunResult r = rig.play({song.string()});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const auto sent = rig.messages();
    ASSERT_EQ(sent.size(), expected.size());

    // Events of one tick may come from several tracks, whose turns decide their order; between
    // ticks the order is the file's.
    for (size_t i = 0; i < expected.size();) {
        size_t j = i;
        while (j < expected.size() && expected[j].tick == expected[i].tick) ++j;
        std::vector<Bytes> want, got;
        for (size_t k = i; k < j; ++k) {
            want.push_back(expected[k].bytes);
            got.push_back(sent[k].bytes);
        }
        std::sort(want.begin(), want.end());
        std::sort(got.begin(), got.end());
        ASSERT_EQ(got, want) << "at tick " << expected[i].tick << ", events " << i << " to " << j
                             << ", first sent " << hexBytes(sent[i].bytes);
        i = j;
    }
}

INSTANTIATE_TEST_SUITE_P(Songs, TuneplayOpenMsx, ::testing::ValuesIn(songNames()),
                         [](const auto& info) {
                             std::string name = info.param;
                             for (char& c : name) {
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             }
                             return name;
                         });

}  // namespace
