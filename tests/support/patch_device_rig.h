// A MIDI device that takes patches, driven in process through the client library as tuneplay
// drives it: a fresh machine whose drive C: is the test's folder, the driver of a device file,
// the device queried, opened and its library loaded, and spies on what crosses msPreLoadPatch
// and msApplFreeCB.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "guest/talmo/talmo.h"
#include "machine/layout.h"
#include "machine/machine.h"
#include "machine/pit.h"
#include "records/patchlib_format.h"
#include "support/run.h"
#include "support/virtual_machine.h"

namespace skq::test {

class PatchDeviceRig : public ::testing::Test {
  protected:
    using Bytes = std::vector<uint8_t>;

    void SetUp() override {
        setenv("SKQ_STATE", (dir / "state").c_str(), 1);
        setenv("SKQ_LOCK_DIR", (dir / "locks").c_str(), 1);
    }
    void TearDown() override {
        resetMachine(virtualMachine());
        unsetenv("SKQ_STATE");
        unsetenv("SKQ_LOCK_DIR");
    }

    // A fresh machine whose drive C: is the test's folder, with the driver of this device file.
    void start(const std::string& toml) {
        MachineConfig config;
        config.clock = ClockKind::Virtual;
        config.use_terminal = false;
        config.dos_path = "";
        config.drive_c = dir.path();
        resetMachine(config);
        std::string error;
        auto parsed = config::parseConfig(toml, "test.toml", error);
        ASSERT_TRUE(parsed) << error;
        config::placeFromEnvironment(*parsed, host::readEnvironment());
        driver::install(machine(), *parsed);
    }

    void writeLibrary(const patchlib::Library& lib, const std::string& name = "LIB.KRL") {
        const Bytes b = patchlib::write(lib);
        dir.write(name, std::string(b.begin(), b.end()));
    }

    // Query and open device handle and load its library LIB.KRL as tuneplay does; whether all
    // of it went well. ms is the services table.
    bool openAndLoad(int16_t handle) {
        const FarPtr gdc = AllocateBuffer(sizeof(GeneralDeviceClass));
        EXPECT_NE(TALMOQueryDevice(handle, QC_GENERAL, gdc.toDword()), 0u);
        ms = TALMOOpenADevice(handle, 0, AllocateBuffer(1024));
        EXPECT_FALSE(ms.isNull());
        if (ms.isNull()) return false;
        const FarPtr name = machine().allocStatic(16);
        machine().memory().writeString(name, "LIB.KRL");
        const int16_t loaded = TALMOLoadPatchBank(handle, ms, name);
        EXPECT_EQ(loaded, -1) << PatchBankRefusal();
        return loaded == -1;
    }

    FarPtr entry(size_t field) const { return machine().memory().readFar(ms + int32_t(field)); }
    uint32_t check(uint16_t code) {
        return machine().farCall(entry(offsetof(MIDIServices, msDeviceCheck)),
                                 {Arg::word(code), Arg::dword(0)});
    }
    void send(const Bytes& msg) {
        const FarPtr at = machine().allocStatic(uint32_t(msg.size()));
        machine().memory().writeBytes(at, msg);
        machine().farCall(entry(offsetof(MIDIServices, msMIDImsg)),
                          {Arg::far(at), Arg::word(uint16_t(msg.size()))});
    }
    // Whether the device shows patch slot as held in mspatches.
    bool loaded(int slot) const {
        return machine().memory().read8(ms + int32_t(offsetof(MIDIServices, mspatches)) +
                                        patchMapByte(slot)) &
               patchMapMask(slot);
    }
    int loadedCount() const {
        int n = 0;
        for (int p = 0; p < patchlib::PatchCount; ++p) n += loaded(p);
        return n;
    }

    // What crosses msPreLoadPatch, recorded by a routine put in the table's slot in front of
    // the device's own entry.
    struct PreloadCall {
        uint16_t ch, patch;
        FarPtr block;
        uint32_t length;
        uint16_t answer;
        Bytes bytes;  // of the block, as handed over
    };
    void spyOnPreloads() {
        const FarPtr device = entry(offsetof(MIDIServices, msPreLoadPatch));
        const FarPtr spy =
            machine().bind(layout::DriverSegment, "test preload spy", [this, device](CallFrame& f) {
                PreloadCall c{f.word(), f.word(), f.far(), f.dword(), 0, {}};
                if (!c.block.isNull() && c.length <= 0x8000)
                    c.bytes = machine().memory().bytes(c.block, c.length);
                c.answer =
                    uint16_t(machine().farCall(device, {Arg::word(c.ch), Arg::word(c.patch),
                                                        Arg::far(c.block), Arg::dword(c.length)}));
                preloads.push_back(c);
                return uint32_t(c.answer);
            });
        machine().memory().writeFar(ms + int32_t(offsetof(MIDIServices, msPreLoadPatch)), spy);
    }
    // Blocks given back through msApplFreeCB, and whether each came inside the timer interrupt.
    struct FreeCall {
        FarPtr block;
        bool inTimerInterrupt;
    };
    void spyOnFrees() {
        const FarPtr library = entry(offsetof(MIDIServices, msApplFreeCB));
        const FarPtr spy =
            machine().bind(layout::DriverSegment, "test free spy", [this, library](CallFrame& f) {
                const uint16_t han = f.word(), patch = f.word();
                const FarPtr block = f.far();
                (void)f.dword();
                frees.push_back({block, talmo::statics().curnestedtimer > 0});
                return machine().farCall(
                    library, {Arg::word(han), Arg::word(patch), Arg::far(block), Arg::dword(0)});
            });
        machine().memory().writeFar(ms + int32_t(offsetof(MIDIServices, msApplFreeCB)), spy);
    }
    void idleForTicks(int ticks) {
        const uint64_t end = machine().now() + uint64_t(ticks) * PitInputHz / 100;
        while (machine().now() < end) machine().idle();
    }

    TempDir dir;
    FarPtr ms;
    std::vector<PreloadCall> preloads;
    std::vector<FreeCall> frees;
};

}  // namespace skq::test
