// Shared by the driver's tests: a fresh virtual-clock machine with the driver installed from a
// TOML text, private state and lock folders, INT 10h calls, and work in a forked child.
#pragma once
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "driver/driver.h"
#include "guest/talmo/talmo.h"
#include "machine/layout.h"
#include "machine/machine.h"
#include "support/run.h"
#include "support/virtual_machine.h"

namespace skq::driver::testing {

using namespace skq::config;
using namespace skq::devices;

using test::virtualMachine;

// Run work in a forked child; its result is the child's exit code (-1 if it did not exit).
inline int inChild(const std::function<int()>& work) {
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) _exit(work());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class DriverTest : public ::testing::Test {
  public:
    void SetUp() override {
        dir_ = std::make_unique<test::TempDir>();
        setenv("SKQ_STATE", (dir_->path() / "state" / "preferences").c_str(), 1);
        setenv("SKQ_LOCK_DIR", (dir_->path() / "locks").c_str(), 1);
        resetMachine(virtualMachine());
    }
    void TearDown() override {
        resetMachine(virtualMachine());  // drops the driver: outputs finished, locks let go
        unsetenv("SKQ_STATE");
        unsetenv("SKQ_LOCK_DIR");
    }

    const test::TempDir& dir() const { return *dir_; }

    // The devices of toml, with the state file and lock folder of the environment (the test's).
    static DriverConfig parse(const std::string& toml) {
        std::string error;
        auto config = parseConfig(toml, "test.toml", error);
        EXPECT_TRUE(config) << error;
        return placed(config ? *config : DriverConfig{});
    }
    static DriverConfig placed(DriverConfig config) {
        placeFromEnvironment(config, host::readEnvironment());
        return config;
    }
    // A fresh machine with the driver of this configuration, as a program starts.
    static void start(const std::string& toml) {
        resetMachine(virtualMachine());
        install(machine(), parse(toml));
    }

    static Regs call(uint16_t bx, uint16_t cx = 0, uint16_t dx = 0, uint16_t si = 0,
                     uint16_t di = 0, uint16_t ax = DriverFunction) {
        Regs r;
        r.ax = ax;
        r.bx = bx;
        r.cx = cx;
        r.dx = dx;
        r.si = si;
        r.di = di;
        machine().int86(DriverInterrupt, r);
        return r;
    }
    static uint16_t find(uint16_t after, uint16_t cls) { return call(SF_FIND, after, cls).cx; }
    // The query's 32-bit result, or nothing when the driver answers failure.
    static std::optional<uint32_t> query(uint16_t handle, uint16_t code, uint32_t arg) {
        Regs r = call(SF_QUERY, handle, code, uint16_t(arg >> 16), uint16_t(arg));
        if (r.ax != DriverSuccess) return std::nullopt;
        return (uint32_t(r.si) << 16) | r.di;
    }
    // Open with a block at segment: the table address (0:0 on failure).
    static FarPtr open(uint16_t handle, uint16_t segment = BlockSegment, uint16_t apiset = 0) {
        Regs r = call(SF_OPEN, handle, apiset, segment);
        return FarPtr(r.si, r.cx);
    }
    static void close(uint16_t handle) { call(SF_CLOSE, handle); }

    static constexpr uint16_t BlockSegment = 0x2000;
    static constexpr FarPtr Buffer{0x3000, 0};

  private:
    std::unique_ptr<test::TempDir> dir_;
};

}  // namespace skq::driver::testing
