// devrank's device report: long and verbose listings, info records and feature lines, services
// tables with their device checks, attached volume records, and the block handed to the driver
// at open. End to end against configured devices; in process against a stand-in driver where
// the test must see exactly what the report passes to the driver and where the driver writes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "boot/boot.h"
#include "driver/driver.h"
#include "guest/devrank/devrank.h"
#include "guest/talmo/talmo.h"
#include "host/environment.h"
#include "machine/layout.h"
#include "machine/machine.h"
#include "support/run.h"
#include "support/virtual_machine.h"

namespace {

using skq::FarPtr;
using skq::test::RunResult;
using skq::test::TempDir;

// Kept whole in the expected text because masked() changes none of its lines.
const std::string Banner =
    "\nTALMO SKQ Preference setting Program, 01.00\n"
    "Copyright (C) 2026 The SKQ audio kit developers. MIT licence, no warranty.\n\n";

// One configuration with its own preference and lock files. The paths are also offered through
// env(), so that another process can be set up to share the same devices and locks.
class DevrankRun {
  public:
    explicit DevrankRun(const std::string& config) {
        config_ = dir_.write("driver.toml", config);
        std::filesystem::create_directories(dir_ / "locks");
    }
    // A process that is to meet devrank at the same device must use these very values; with
    // another lock directory, neither would notice that the other holds the device.
    std::map<std::string, std::string> env() const {
        return {{"SKQ_DRIVER_CONFIG", config_.string()},
                {"SKQ_STATE", (dir_ / "preferences").string()},
                {"SKQ_LOCK_DIR", (dir_ / "locks").string()}};
    }
    RunResult operator()(const std::vector<std::string>& args,
                         std::map<std::string, std::string> extra = {}) const {
        skq::test::RunOptions options;
        options.env = env();
        // map::merge leaves keys that are already present alone, so extra can add variables such
        // as SKQ_DOS_MEMORY but cannot replace the three paths set above.
        options.env.merge(extra);
        return skq::test::run("devrank", args, options);
    }

  private:
    TempDir dir_;
    std::filesystem::path config_;
};

// What the driver chooses and the report only shows (record tags, length values, the offsets
// of its entry points in segment C800h) reads as "*"; everything else is compared exactly.
std::string masked(const std::string& out) {
    // Labels are matched as whole prefixes, blanks included. The services tags wsname and msname
    // are left out, so WAVS, MIDS or a changed tag must still match exactly.
    static const char* const DriverChoice[] = {
        "    char gdname[4]  = ",  "    long gdlength   = ",  "    char winame[4]   = ",
        "    long wilength    = ", "    char miname[4]   = ", "    long milength    = ",
        "    char viname[4]   = ", "    long vilength    = ", "    char vsname[4]  = ",
        "    long vslength   = ",  "    long wslength   = ",  "    long mslength   = ",
    };
    // Anchored at both ends and tied to segment c800, so a null pointer shown as 0:0 or an entry
    // in any other segment stays visible and fails the comparison if it is not expected.
    static const std::regex entry("^(    [A-Za-z]+ *= )c800:[0-9a-f]{1,4}$");
    std::istringstream in(out);
    std::string result, line;
    while (std::getline(in, line)) {
        // Everything after the label is dropped, so a masked line proves that the field is
        // printed, not what it holds.
        for (const char* label : DriverChoice)
            if (line.rfind(label, 0) == 0) line = std::string(label) + "*";
        line = std::regex_replace(line, entry, "$1c800:*");
        result += line + "\n";
    }
    // getline does not tell whether the last line ended in a newline, and the loop adds one to
    // each line. Taking it off again keeps a missing final newline visible to the comparison.
    if (!out.empty() && out.back() != '\n') result.pop_back();
    return result;
}

// ---- End to end ----

// 1: wave without feature bits, board id 0x80, a 16-bit -1, its device checks configured;
// 2: wave with bit 28 alone, every sample format and an attached volume device;
// 3: MIDI with an attached VolInfo only; 4: volume device; 5: unknown class.
const char* const ReportDevices = R"(
[[device]]
class = "wave"
vendor = "Acme Audio"
product = "Plain Wave"
chip = "PW-1"
board_id = 0x80
preference = 2
memreq = 512
channels = 0xFFFF
checks = { "0x16" = 0x0507, "0x17" = 0x220, "0x18" = 0, "0x19" = 0x1000, "0x1B" = -2 }

[[device]]
class = "wave"
vendor = "Acme Audio"
product = "Variable Wave"
chip = "VW-2"
features = 0x10000000
sample_size = 0x33
channels = 2
checks = { "0x16" = 1, "0x17" = 2, "0x18" = 3, "0x19" = 4, "0x1B" = 5 }
[device.volume]
vendor = "Acme Audio"
product = "Wave Mixer"
chip = "WM-3"
cname = "Master"
board_id = -1
features = 3
min = 0
max = 255
cross = 0xFFFF

[[device]]
class = "midi"
vendor = "Tone Works"
product = "FM Synth"
chip = "TW-FM"
board_id = 1
preference = 1
memreq = 1024
library = "FMSYNTH.KRL"
features = 7
tones = 24
timer_ticks = 100
[device.checks]
"0x11" = 24
"0x12" = 1
"0x13" = -1
"0x14" = 2
"0x15" = 0x4040
"0x16" = 0x0507
"0x17" = 0x388
"0x18" = 0
"0x19" = 0x8000
[device.volume]
product = "Synth Volume"
cname = "FM"
max = 63
services = false

[[device]]
class = "volume"
vendor = "Mix Co"
product = "Line Mixer"
chip = "LM-4"
board_id = 0x7F
cname = "Line In"
min = 0xFFFF
max = 100
cross = 50

[[device]]
class = 9
vendor = "Nobody"
product = "Mystery"
)";

// The one-line form that devices get when neither L nor a matching V asks for more. The handles
// follow the order of the configuration above.
const std::string OneLine1 = "WAVE device Class (handle=1,pref=2) Plain Wave\n";
const std::string OneLine2 = "WAVE device Class (handle=2,pref=0) Variable Wave\n";
const std::string OneLine3 = "MIDI device Class (handle=3,pref=1) FM Synth\n";
const std::string OneLine4 = "VOLUME device Class (handle=4,no preferences) Line Mixer\n";
const std::string Unknown5 = "Invalid, or unknown device class! (handle=5)\n";

// The board id 0x80 is printed as a signed byte widened to 32 bits, hence ffffff80, while 0x7F of
// the fourth device stays 7f.
const std::string Long1 =
    "WAVE device Class (handle=1)\n"
    "    Acme Audio\n"
    "    Plain Wave\n"
    "    PW-1\n"
    "    ffffff80\n"
    "    2 preference\n\n";
const std::string Long2 =
    "WAVE device Class (handle=2)\n"
    "    Acme Audio\n"
    "    Variable Wave\n"
    "    VW-2\n"
    "    0\n"
    "    0 preference\n\n";
// The MIDI form has a blank line between the board id and the preference, which the wave form
// lacks.
const std::string Long3 =
    "MIDI device Class (handle=3)\n"
    "    Tone Works\n"
    "    FM Synth\n"
    "    TW-FM\n"
    "    1\n\n"
    "    1 preference\n\n";
// A volume device has no preference, so its long form ends after the board id.
const std::string Long4 =
    "VOLUME device Class (handle=4)\n"
    "    Mix Co\n"
    "    Line Mixer\n"
    "    LM-4\n"
    "    7f\n\n";

// Limits print in hexadecimal at 16 bits: the maximum 255 becomes ff, and the cross value 0xFFFF
// stays ffff without being widened to ffffffff.
const std::string Vol2Info =
    "    char viname[4]   = *\n"
    "    long vilength    = *\n"
    "    long vicname     = Master\n"
    "    long vifeatures  = 3\n"
    "    int  vimin       = 0\n"
    "    int  vimax       = ff\n"
    "    int  vicross     = ffff\n\n";
// Only the volume device attached to the second device has this table. The third device's volume
// is configured with services = false and stops after its info record.
const std::string Vol2Services =
    "    Volume Services:\n"
    "    char vsname[4]  = *\n"
    "    long vslength   = *\n"
    "    vsDeviceCheck   = c800:*\n"
    "    vsSetVolume     = c800:*\n"
    "    vsSetFieldVol   = c800:*\n"
    "    vsToneControl   = c800:*\n"
    "    vsFilterControl = c800:*\n"
    "    vsOutputPath    = c800:*\n"
    "    vsResetChannel  = c800:*\n"
    "    vsGetLastError  = c800:*\n\n";
// The keys left out of the configuration read as 0, and the maximum 63 shows as 3f.
const std::string Vol3Info =
    "    char viname[4]   = *\n"
    "    long vilength    = *\n"
    "    long vicname     = FM\n"
    "    long vifeatures  = 0\n"
    "    int  vimin       = 0\n"
    "    int  vimax       = 3f\n"
    "    int  vicross     = 0\n\n";

// The text ends without a newline, so whatever line the caller appends continues after the blanks.
// That holds for the unknown-class message as well as for the long form.
std::string verboseHeader(const std::string& vendor, const std::string& classid) {
    return "\n   " + vendor +
           " General Device Class:\n\n"
           "    char gdname[4]  = *\n"
           "    long gdlength   = *\n"
           "    int  gdclassid  = " +
           classid +
           "\n"
           "    int  gdskqver   = 100\n"
           "    ";
}

// checks goes in ahead of the final blank line and may hold any set of answers. The two callback
// entries are spelled out as 0:0, since the application has installed none and masked() leaves
// them alone.
std::string waveServices(const std::string& checks) {
    return "    Wave Services:\n"
           "    char wsname[4]  = WAVS\n"
           "    long wslength   = *\n"
           "    wsDeviceCheck   = c800:*\n"
           "    wsPCMInfo       = c800:*\n"
           "    wsPlayBlock     = c800:*\n"
           "    wsPlayCont      = c800:*\n"
           "    wsRecordBlock   = c800:*\n"
           "    wsRecordCont    = c800:*\n"
           "    wsPauseIO       = c800:*\n"
           "    wsResumeIO      = c800:*\n"
           "    wsStopIO        = c800:*\n"
           "    wsWavePrepare   = c800:*\n"
           "    wsTimerTick     = c800:*\n"
           "    wsGetLastError  = c800:*\n"
           "    wsApplPSyncCB   = 0:0\n"
           "    wsApplRSyncCB   = 0:0\n" +
           checks + "\n";
}

// The tag is a parameter because a configured table_tag must appear unchanged. Unlike the wave
// table, a blank line separates the patch map from the device checks.
std::string midiServices(const std::string& tag, const std::string& checks) {
    std::string s =
        "    MIDI Services:\n"
        "    char msname[4]  = " +
        tag +
        "\n"
        "    long mslength   = *\n"
        "    msDeviceCheck   = c800:*\n"
        "    msGlobalReset   = c800:*\n"
        "    msMIDImsg       = c800:*\n"
        "    msPreLoadPatch  = c800:*\n"
        "    msTimerTick     = c800:*\n"
        "    msGetLastError  = c800:*\n"
        "    msApplFreeCB    = 0:0\n"
        "    msApplMIDIIn    = 0:0\n";
    // Sixteen patch map lines, one for each hexadecimal digit, all 0 because no patch has been
    // loaded.
    for (char d : std::string("0123456789ABCDEF"))
        s += "    mspatches[" + std::string(1, d) + "]     = 0\n";
    return s + "\n" + checks + "\n";
}

// The memory need of 512 bytes prints as 200, and the -1 channels as a 16-bit ffff. The second
// blank line closes the list of feature lines, which is empty for this device.
const std::string Info1 =
    "    char winame[4]   = *\n"
    "    long wilength    = *\n"
    "    long wifeatures  = 0\n"
    "    int  wimemreq    = 200\n"
    "    int  witimerticks= 0\n"
    "    int  wiChannels  = ffff\n"
    "    int  wiSampleSize= 0\n\n"
    "\n";
// Device check answers are 32 bits wide, so the configured -2 prints as fffffffe, unlike the
// 16-bit fields of the info record.
const std::string Checks1 =
    "    DC: DMA/IRQ    = 507\n"
    "    DC: IO address = 220\n"
    "    DC: MEM address= 0\n"
    "    DC: MEM free   = 1000\n"
    "    DC: block size = fffffffe\n";
// Decimal settings appear here in hexadecimal: 1024 bytes as 400, 100 timer ticks as 64 and 24
// tones as 18.
const std::string Info3 =
    "    char miname[4]   = *\n"
    "    long milength    = *\n"
    "    long milibrary   = FMSYNTH.KRL\n"
    "    long mifeatures  = 7\n"
    "    int  mimemreq    = 400\n"
    "    int  mitimerticks= 64\n"
    "    int  miactivetons= 18\n"
    "\n";
// The answers come straight from the configured checks, keyed by code: 0x11 gives 24, shown as 18,
// and the -1 for 0x13 fills all 32 bits.
const std::string Checks3 =
    "    DC: tones      = 18\n"
    "    DC: patch type = 1\n"
    "    DC: preference = ffffffff\n"
    "    DC: unused     = 2\n"
    "    DC: fifo sizes = 4040\n"
    "    DC: DMA/IRQ    = 507\n"
    "    DC: I/O address= 388\n"
    "    DC: mem address= 0\n"
    "    DC: mem free   = 8000\n";

TEST(DevrankReport, DefaultRunIsOneLinePerDevice) {
    DevrankRun devrank(ReportDevices);
    RunResult r = devrank({"x"});
    EXPECT_EQ(r.out, Banner + "Unknown option - x\n" + OneLine1 + OneLine2 + OneLine3 + OneLine4 +
                         Unknown5);
    EXPECT_EQ(r.exit_code, 0);
}

TEST(DevrankReport, ListingGivesEveryDeviceTheLongFormAndItsVolumes) {
    DevrankRun devrank(ReportDevices);
    RunResult r = devrank({"L"});
    // No services table: nothing is opened. The first long-form line starts at the margin.
    EXPECT_EQ(masked(r.out), Banner + Long1 + Long2 + Vol2Info + Vol2Services + Long3 + Vol3Info +
                                 Long4 + Unknown5);
    EXPECT_EQ(r.exit_code, 0);
}

TEST(DevrankReport, VerboseWaveWithoutFeatureBits) {
    DevrankRun devrank(ReportDevices);
    // Without L, the verbose number affects one device only; the rest must keep their short form.
    RunResult r = devrank({"V1"});
    // The verbose header's four blanks indent the first long-form line; the other devices keep
    // their one line.
    EXPECT_EQ(masked(r.out), Banner + verboseHeader("Acme Audio", "1") + Long1 + Info1 +
                                 waveServices(Checks1) + OneLine2 + OneLine3 + OneLine4 + Unknown5);
    EXPECT_EQ(r.exit_code, 0);
    // V- is the default -1 negated: handle 1 again.
    EXPECT_EQ(devrank({"V-"}).out, r.out);
}

TEST(DevrankReport, VerboseWaveFeatureLinesAndAttachedVolume) {
    DevrankRun devrank(ReportDevices);
    // The two options combine: L gives every device the long form and the attached volume records,
    // and V2 adds the header, the info record and the services table to handle 2 alone.
    RunResult r = devrank({"V2", "L"});
    // Bit 28 alone gives the variable rate line and none of the fixed-rate lines, and sample size
    // 0x33 gives all four PCM lines. No memory need is configured, and the record then shows 100,
    // which is 256 bytes.
    const std::string info =
        "    char winame[4]   = *\n"
        "    long wilength    = *\n"
        "    long wifeatures  = 10000000\n"
        "    int  wimemreq    = 100\n"
        "    int  witimerticks= 0\n"
        "    int  wiChannels  = 2\n"
        "    int  wiSampleSize= 33\n\n"
        "    Supports Variable Sample Rates\n"
        "    Supports 8 bit PCM playback\n"
        "    Supports 8 bit PCM record\n"
        "    Supports 16 bit PCM playback\n"
        "    Supports 16 bit PCM record\n"
        "\n";
    const std::string checks =
        "    DC: DMA/IRQ    = 1\n"
        "    DC: IO address = 2\n"
        "    DC: MEM address= 3\n"
        "    DC: MEM free   = 4\n"
        "    DC: block size = 5\n";
    // The attached volume follows the wave services, so the info and services of handle 2 stay
    // together ahead of the next device.
    EXPECT_EQ(masked(r.out), Banner + Long1 + verboseHeader("Acme Audio", "1") + Long2 + info +
                                 waveServices(checks) + Vol2Info + Vol2Services + Long3 + Vol3Info +
                                 Long4 + Unknown5);
}

TEST(DevrankReport, VerboseMidiPatchMapChecksAndVolumeInfoOnly) {
    DevrankRun devrank(ReportDevices);
    RunResult r = devrank({"v3"});
    EXPECT_EQ(masked(r.out), Banner + OneLine1 + OneLine2 + verboseHeader("Tone Works", "2") +
                                 Long3 + Info3 + midiServices("MIDS", Checks3) + Vol3Info +
                                 OneLine4 + Unknown5);
}

TEST(DevrankReport, VerboseVolumeDeviceIsNeverOpened) {
    std::string config = ReportDevices;
    // Inserted right before a key that only the fourth device has, so the setting lands in that
    // device's table. If the report tried to open the device, the refusal would show up in the
    // output.
    config.insert(config.find("cname = \"Line In\""), "fail_open = true\n");
    DevrankRun devrank(config);
    RunResult r = devrank({"V4"});
    // The info record is printed without any services table. Its values show the hexadecimal form
    // again: 100 as 64 and 50 as 32.
    EXPECT_EQ(masked(r.out), Banner + OneLine1 + OneLine2 + OneLine3 +
                                 verboseHeader("Mix Co", "3") + Long4 +
                                 "    char viname[4]   = *\n"
                                 "    long vilength    = *\n"
                                 "    long vicname     = Line In\n"
                                 "    long vifeatures  = 0\n"
                                 "    int  vimin       = ffff\n"
                                 "    int  vimax       = 64\n"
                                 "    int  vicross     = 32\n\n" +
                                 Unknown5);
}

TEST(DevrankReport, VerboseUnknownClass) {
    DevrankRun devrank(ReportDevices);
    // The number after V takes the same syntax as the one after + or -, so 0x5 names handle 5. The
    // general header can be shown for any class; only what follows depends on knowing it.
    RunResult r = devrank({"V0x5"});
    EXPECT_EQ(masked(r.out), Banner + OneLine1 + OneLine2 + OneLine3 + OneLine4 +
                                 verboseHeader("Nobody", "9") + Unknown5);
}

TEST(DevrankReport, DeviceThatRefusesTheOpenIsReportedAsOpened) {
    std::string config = ReportDevices;
    // The search text occurs only in the first device's checks line, so the refusal concerns
    // handle 1 alone.
    config.insert(config.find("checks = { \"0x16\" = 0x0507"), "fail_open = true\n");
    DevrankRun devrank(config);
    RunResult r = devrank({"V1"});
    // The info record comes from a query and still appears. Only the services table gives way to
    // the message, and the devices after it are listed as usual.
    EXPECT_EQ(masked(r.out), Banner + verboseHeader("Acme Audio", "1") + Long1 + Info1 +
                                 "This WAVE device is opened, thus cannot be displayed.\n" +
                                 OneLine2 + OneLine3 + OneLine4 + Unknown5);
}

TEST(DevrankReport, TableTagIsShownAsTheDriverWroteIt) {
    std::string config = ReportDevices;
    // The key has to go before the [device.checks] header, because in TOML a key after that header
    // would belong to the checks table instead of the device.
    config.insert(config.find("[device.checks]"), "table_tag = \"mids\"\n");
    DevrankRun devrank(config);
    RunResult r = devrank({"V3"});
    // A tag in lower case is still accepted as a services table: the entries and checks follow as
    // they do for MIDS.
    EXPECT_EQ(masked(r.out), Banner + OneLine1 + OneLine2 + verboseHeader("Tone Works", "2") +
                                 Long3 + Info3 + midiServices("mids", Checks3) + Vol3Info +
                                 OneLine4 + Unknown5);
}

// A MIDI device asking for more than the block cut from the 4096-byte buffer offers.
const char* const BigDevice = R"(
[[device]]
class = "midi"
vendor = "Big Iron"
product = "Huge Synth"
memreq = 5000
checks = { "0x11" = 1, "0x12" = 2, "0x13" = 3, "0x14" = 4, "0x15" = 5, "0x16" = 6, "0x17" = 7, "0x18" = 8, "0x19" = 9 }
)";

// The need of 5000 bytes reads as 1388 in hexadecimal. The library name is empty, so that line
// ends in the blank after the equals sign.
const std::string BigInfo =
    "    char miname[4]   = *\n"
    "    long milength    = *\n"
    "    long milibrary   = \n"
    "    long mifeatures  = 0\n"
    "    int  mimemreq    = 1388\n"
    "    int  mitimerticks= 0\n"
    "    int  miactivetons= 0\n"
    "\n";
// The device has no chip name configured, which leaves a line of four blanks.
const std::string BigLong =
    "MIDI device Class (handle=1)\n"
    "    Big Iron\n"
    "    Huge Synth\n"
    "    \n"
    "    0\n\n"
    "    0 preference\n\n";

TEST(DevrankReport, DeviceNeedingMoreThanTheStaticBlockGetsABlockOfItsOwn) {
    // 5000 bytes do not fit in the 4096-byte buffer, so a complete services table here proves that
    // a larger block was found and used for the open.
    DevrankRun devrank(BigDevice);
    RunResult r = devrank({"V1"});
    EXPECT_EQ(masked(r.out), Banner + verboseHeader("Big Iron", "2") + BigLong + BigInfo +
                                 midiServices("MIDS",
                                              "    DC: tones      = 1\n"
                                              "    DC: patch type = 2\n"
                                              "    DC: preference = 3\n"
                                              "    DC: unused     = 4\n"
                                              "    DC: fifo sizes = 5\n"
                                              "    DC: DMA/IRQ    = 6\n"
                                              "    DC: I/O address= 7\n"
                                              "    DC: mem address= 8\n"
                                              "    DC: mem free   = 9\n"));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");

    // With too little DOS memory for such a block, the report says so and goes on.
    r = devrank({"V1"}, {{"SKQ_DOS_MEMORY", "96"}});
    // The info record is unaffected, because querying a device needs no block. The size in the
    // message is decimal, while the record shows the same number as 1388.
    EXPECT_EQ(masked(r.out), Banner + verboseHeader("Big Iron", "2") + BigLong + BigInfo +
                                 "This MIDI device needs 5000 bytes to be opened, which cannot "
                                 "be had; its services cannot be displayed.\n");
    EXPECT_EQ(r.exit_code, 0);
}

// A child process that opens a device through the driver, as a player would, and holds it until
// the test lets it go. It then checks that its device still answers and exits 0.
class DeviceHolder {
  public:
    // Two pipes keep the processes in step: ready carries one byte telling whether the open
    // worked, and release ends the child's wait. The constructor returns only after that byte or
    // the child's end, so the device is already held when the test goes on.
    DeviceHolder(const DevrankRun& devrank, int16_t handle) {
        int ready[2], release[2];
        if (pipe(ready) != 0 || pipe(release) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            close(ready[0]);
            // The child must drop its copy of the write end. Otherwise its read below would never
            // see end of file when the parent closes the other copy.
            close(release[1]);
            // Set before readEnvironment() runs, so that the child's driver uses the same
            // configuration and lock directory as the devrank runs.
            for (const auto& [k, v] : devrank.env()) setenv(k.c_str(), v.c_str(), 1);
            // The child starts from a fresh machine and installs the driver itself, rather than
            // going on with whatever state the fork copied from the test process.
            skq::resetMachine(skq::test::virtualMachine());
            skq::boot::InstallDriver(skq::machine(), skq::host::readEnvironment());
            FarPtr gd = skq::machine().allocStatic(sizeof(skq::GeneralDeviceClass));
            char ok = skq::TALMOQueryDevice(handle, skq::QC_GENERAL, gd.toDword()) != 0 ? 1 : 0;
            FarPtr block = skq::AllocateBuffer(4096);
            // A failed query skips the open and leaves the pointer null, so both kinds of failure
            // reach the parent as a 0 byte.
            FarPtr table = ok ? skq::TALMOOpenADevice(handle, 0, block) : FarPtr();
            ok = !table.isNull();
            if (write(ready[1], &ok, 1) != 1) _exit(3);
            // The read blocks until the parent closes its end and then returns 0. The byte itself
            // is never sent, so the result does not matter.
            char c;
            (void)!read(release[0], &c, 1);
            // Still open and answering after the other processes looked at it.
            auto ms = skq::load<skq::MIDIServices>(table);
            // The call goes through the table obtained at open. Had another process closed the
            // device or disturbed it, the configured 24 tones would not come back.
            uint32_t tones = skq::machine().farCall(
                ms.msDeviceCheck, {skq::Arg::word(int16_t(skq::DC_TONES)), skq::Arg::dword(0)});
            skq::TALMOCloseDevice(handle);
            // _exit leaves without running the exit handlers or flushing the buffers copied from
            // the test process. Code 0 means opened and still answering, 2 means one of these
            // failed, and 3 above means the ready byte could not be written.
            _exit(ok && tones == 24 ? 0 : 2);
        }
        // With the parent's copy closed, a child that dies before reporting causes end of file,
        // and the read below returns instead of hanging.
        close(ready[1]);
        close(release[0]);
        release_ = release[1];
        char ok = 0;
        // Only a byte that arrived and equals 1 counts as open; end of file or a 0 byte leaves
        // opened() false.
        opened_ = read(ready[0], &ok, 1) == 1 && ok == 1;
        close(ready[0]);
    }
    bool opened() const { return opened_; }
    // Let the child go; its exit code.
    int finish() {
        // Closing the pipe is the signal to go on. It must come before waitpid, or parent and
        // child would wait for each other.
        close(release_);
        int status = 0;
        waitpid(pid_, &status, 0);
        // Marks the child as collected, so that the destructor does not close the pipe or wait a
        // second time.
        pid_ = -1;
        // A child killed by a signal yields 128 plus the signal number, as a shell reports it, and
        // so cannot be taken for its own codes 0, 2 and 3.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // Covers a test that stops early at a failed ASSERT: the child is still released and waited
    // for instead of being left behind holding the device.
    ~DeviceHolder() {
        if (pid_ > 0) finish();
    }

  private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool opened_ = false;
};

// A running tuneplay holding the device is stood in for by a child process that opens it through
// the library and the driver, as the player's device setup does.
TEST(DevrankReport, DeviceHeldOpenByAnotherProgramIsReportedAsOpened) {
    DevrankRun devrank(ReportDevices);
    DeviceHolder holder(devrank, 3);
    ASSERT_TRUE(holder.opened());
    // Only the services table is replaced by the message. The attached volume record still
    // follows, since it does not depend on opening the MIDI device.
    const std::string want =
        Banner + OneLine1 + OneLine2 + verboseHeader("Tone Works", "2") + Long3 + Info3 +
        "This MIDI device is opened, thus cannot be displayed.\n" + Vol3Info + OneLine4 + Unknown5;
    EXPECT_EQ(masked(devrank({"V3"}).out), want);
    // devrank closed nothing for the holder: a second look finds it still held.
    EXPECT_EQ(masked(devrank({"V3"}).out), want);
    // Exit code 0 confirms from the holder's side that two devrank runs left its open device
    // working.
    EXPECT_EQ(holder.finish(), 0);
    // Once the holder is gone the table shows again.
    EXPECT_EQ(masked(devrank({"V3"}).out),
              Banner + OneLine1 + OneLine2 + verboseHeader("Tone Works", "2") + Long3 + Info3 +
                  midiServices("MIDS", Checks3) + Vol3Info + OneLine4 + Unknown5);
}

// ---- In process, against a stand-in driver ----

// INT 10h answers for one device: query 2 copies its record, queries 3 to 6 fail, open fills
// the device's memreq bytes of the block and builds its table at the start, close is counted.
class DevrankStandInDriver : public ::testing::Test {
  protected:
    // Tests start with 512 KiB of DOS memory; one that needs less calls start() again, which
    // replaces the whole machine.
    void SetUp() override { start(512); }

    // The order matters: resetMachine comes first because the report's statics and the interrupt
    // vector both live in the new machine's memory. Anything bound or stored before this call
    // belongs to the old machine.
    void start(uint32_t dos_kib) {
        skq::MachineConfig cfg;
        cfg.clock = skq::ClockKind::Virtual;
        cfg.use_terminal = false;
        cfg.dos_memory_kib = dos_kib;
        skq::resetMachine(cfg);
        skq::devrank::AllocateStatics();
        FarPtr int10 = skq::machine().bind(0xD000, "stand-in driver",
                                           [this](skq::CallFrame& f) { return serve(f.regs); });
        // From here on the library's driver calls reach serve() with their registers, so a test
        // sees exactly what the report passes.
        skq::machine().setVector(skq::DriverInterrupt, int10);
    }

    uint32_t serve(skq::Regs& r) {
        // Zero is the answer for everything not handled below, so each query other than the
        // general one counts as failed.
        r.ax = 0;
        if (r.bx == skq::SF_QUERY && r.dx == skq::QC_GENERAL) {
            // The caller passes the destination of the record as a far pointer in si:di.
            FarPtr dest(r.si, r.di);
            skq::store(dest, rec);
            r.ax = skq::DriverSuccess;
        } else if (r.bx == skq::SF_OPEN) {
            // Only the segment is kept, because the block is handed over at offset 0. Tests
            // compare it to tell the static buffer from a block in the DOS arena.
            opens.push_back(r.si);
            const FarPtr block(r.si, 0);
            // Writing the full memreq bytes makes an undersized block show up as damage behind it.
            // The fill has to come before buildTable, or it would wipe out the table.
            skq::machine().memory().fill(block, memreq, 0xEE);
            buildTable(block);
            r.cx = 0;
        } else if (r.bx == skq::SF_CLOSE) {
            ++closes;
        }
        return 0;
    }

    // Calls the report for one device directly. The record is stored afresh each time, so a test
    // can change rec between calls; Verbose must be set to the handle beforehand to get the
    // services table.
    std::string report(int16_t handle) {
        skq::store(skq::devrank::globals().gdc, rec);
        testing::internal::CaptureStdout();
        skq::devrank::PrintGeneralDeviceInfo(skq::devrank::globals().gdc, handle);
        return testing::internal::GetCapturedStdout();
    }

    skq::GeneralDeviceClass rec{};
    // The number of bytes the open really writes. It is separate from the size field inside rec,
    // so a test must set both to the same value for the report to size its block correctly.
    uint16_t memreq = 256;
    // By default the block keeps only the fill bytes; a test that expects a services table
    // supplies its own builder.
    std::function<void(FarPtr)> buildTable = [](FarPtr) {};
    std::vector<uint16_t> opens;
    int closes = 0;
};

// A device-check routine that records its arguments and answers code << 16 | low word of value.
struct CheckRecorder {
    std::vector<std::pair<uint16_t, uint32_t>> calls;
    // The returned routine points back to this recorder, so the recorder has to outlive the report
    // that calls it.
    skq::FarRoutine routine() {
        return [this](skq::CallFrame& f) -> uint32_t {
            // Arguments are taken in the order they were passed: first the 16-bit code, then the
            // 32-bit value.
            uint16_t code = f.word();
            uint32_t value = f.dword();
            calls.push_back({code, value});
            // Putting the code in the high half ties each printed line to its question: code 0x13
            // asked with 0xFFFFFFFF answers 0x13ffff, so swapped labels or arguments would show.
            return uint32_t(code) << 16 | (value & 0xFFFF);
        };
    }
};

// Fills a fixed-width field the way a record holds it: zero padded, and cut at n bytes. Text of n
// bytes or more leaves no terminator.
void setText(char* field, size_t n, const char* s) {
    std::memset(field, 0, n);
    std::memcpy(field, s, std::min(n, std::strlen(s)));
}

// Every field gets a distinct or extreme value, so a line that reads the wrong field, width or
// sign cannot pass. The output is compared without masking.
TEST_F(DevrankStandInDriver, MidiServicesTableEntriesPatchMapAndCheckArguments) {
    rec.gdclassid = skq::DEVCLASS_MIDI;
    rec.gdskqver = 0x0100;
    std::memcpy(rec.gdname, "GDC1", 4);
    rec.gdlength = 158;
    auto& mi = rec.u.gdmi;
    std::memcpy(mi.miname, "MInf", 4);
    mi.milength = 0x8A;
    setText(mi.mivname, 32, "Vendor");
    setText(mi.miprod, 32, "Product");
    setText(mi.michip, 32, "Chip");
    mi.miboardid = -1;
    std::memcpy(mi.milibrary, "ABCDEFGHIJKLMN", 14);  // fills the field, no terminator
    mi.mifeatures = -1;
    mi.midevpref = -3;
    // Sets the record's size field and the number of bytes written on open together; 200 shows as
    // c8.
    mi.mimemreq = memreq = 200;
    mi.miactivetones = 0x7FFF;

    CheckRecorder checks;
    // Bound at the same address that the table below gives for msDeviceCheck, so the report's far
    // calls end up in the recorder.
    skq::machine().bindAt(FarPtr(0xC800, 0x12), "device check", checks.routine());
    buildTable = [](FarPtr t) {
        skq::MIDIServices ms{};
        std::memcpy(ms.msname, "MiDS", 4);
        ms.mslength = 0x60;
        ms.mspatches[0] = 0x0180;  // patches 7 and 8
        ms.mspatches[15] = 0xFFFF;
        ms.msDeviceCheck = FarPtr(0xC800, 0x12);
        ms.msGlobalReset = FarPtr(0x1234, 0xABCD);
        ms.msMIDImsg = FarPtr(0xC800, 0);
        ms.msPollMIDI = FarPtr(0xDEAD, 0xBEEF);  // not shown
        ms.msPreLoadPatch = FarPtr(0xF, 0xF0);
        ms.msUnloadPatch = FarPtr(0xDEAD, 0xBEEF);  // not shown
        ms.msTimerTick = FarPtr(0xC800, 0xFFFF);
        ms.msGetLastError = FarPtr(1, 1);
        ms.msApplMIDIIn = FarPtr(0x600, 0x10);
        skq::store(t, ms);
    };
    // The verbose part appears only for the handle that equals Verbose, here 1a in the listing.
    skq::devrank::globals().Verbose = 0x1A;
    std::string out = report(0x1A);

    std::string patches;
    for (int i = 0; i < 16; ++i) {
        char line[64];
        std::snprintf(line, sizeof line, "    mspatches[%X]     = %s\n", i,
                      i == 0    ? "180"
                      : i == 15 ? "ffff"
                                : "0");
        patches += line;
    }
    // The general tag prints as a number, not as text: the bytes of "GDC1" are 47 44 43 31, which
    // read as a little-endian 32-bit value give 31434447. The info and services tags below print
    // as characters.
    EXPECT_EQ(out,
              "\n   Vendor General Device Class:\n\n"
              "    char gdname[4]  = 31434447\n"
              "    long gdlength   = 9e\n"
              "    int  gdclassid  = 2\n"
              "    int  gdskqver   = 100\n"
              "    MIDI device Class (handle=1a)\n"
              "    Vendor\n"
              "    Product\n"
              "    Chip\n"
              "    ffffffff\n\n"
              "    -3 preference\n\n"
              "    char miname[4]   = MInf\n"
              "    long milength    = 8a\n"
              "    long milibrary   = ABCDEFGHIJKLMN\n"
              "    long mifeatures  = ffffffff\n"
              "    int  mimemreq    = c8\n"
              "    int  mitimerticks= 0\n"
              "    int  miactivetons= 7fff\n"
              "\n"
              "    MIDI Services:\n"
              "    char msname[4]  = MiDS\n"
              "    long mslength   = 60\n"
              "    msDeviceCheck   = c800:12\n"
              "    msGlobalReset   = 1234:abcd\n"
              "    msMIDImsg       = c800:0\n"
              "    msPreLoadPatch  = f:f0\n"
              "    msTimerTick     = c800:ffff\n"
              "    msGetLastError  = 1:1\n"
              "    msApplFreeCB    = 0:0\n"
              "    msApplMIDIIn    = 600:10\n" +
                  patches +
                  "\n"
                  "    DC: tones      = 110000\n"
                  "    DC: patch type = 120000\n"
                  "    DC: preference = 13ffff\n"
                  "    DC: unused     = 140002\n"
                  "    DC: fifo sizes = 150000\n"
                  "    DC: DMA/IRQ    = 160000\n"
                  "    DC: I/O address= 170000\n"
                  "    DC: mem address= 180000\n"
                  "    DC: mem free   = 190000\n"
                  "\n");
    // The codes must be asked in this order, each once. Most carry the value 0; preference passes
    // -1 and code 0x14 passes 2, which is why their answers end in ffff and 0002 above.
    const std::vector<std::pair<uint16_t, uint32_t>> want = {
        {0x11, 0}, {0x12, 0}, {0x13, 0xFFFFFFFF}, {0x14, 2}, {0x15, 0},
        {0x16, 0}, {0x17, 0}, {0x18, 0},          {0x19, 0}};
    EXPECT_EQ(checks.calls, want);
    EXPECT_EQ(opens.size(), 1u);
    // One close for the one open: the report must not keep the device once its table is printed.
    EXPECT_EQ(closes, 1);
}

TEST_F(DevrankStandInDriver, WaveChecksAreAskedWithValueZero) {
    rec.gdclassid = skq::DEVCLASS_WAVE;
    // The low twenty bits cover four rates with five lines each. Bit 31 brings the variable rate
    // line here, as bit 28 does for the configured device.
    rec.u.gdwi.wifeatures = 0x000FFFFF | 0x80000000;
    rec.u.gdwi.wiSampleSize = 0x0022;  // 16-bit playback and record only
    CheckRecorder checks;
    skq::machine().bindAt(FarPtr(0xC800, 0x40), "device check", checks.routine());
    buildTable = [](FarPtr t) {
        skq::WaveServices ws{};
        std::memcpy(ws.wsname, "WAVs", 4);
        ws.wsDeviceCheck = FarPtr(0xC800, 0x40);
        // An address found nowhere else, so that the search for dead:beef below proves this entry
        // is left out.
        ws.wsWaveRegister = FarPtr(0xDEAD, 0xBEEF);  // not shown
        skq::store(t, ws);
    };
    skq::devrank::globals().Verbose = 1;
    std::string out = report(1);
    // The nested loops give the expected order: all five lines of one rate before the next rate,
    // with stereo record ahead of stereo playback.
    const char* const rates[] = {"8000", "11025", "22050", "44100"};
    std::string features;
    for (const char* rate : rates)
        for (const char* what : {"Mono Playback.", "Mono Record.", "Stereo Record.",
                                 "Stereo Playback.", "Full Duplex Play/Record."})
            features += std::string("    Supports ") + rate + "hz " + what + "\n";
    features +=
        "    Supports Variable Sample Rates\n"
        "    Supports 16 bit PCM playback\n"
        "    Supports 16 bit PCM record\n";
    // The searched text runs from the sample size across the features to the services tag, so an
    // extra line anywhere between them would break the match.
    EXPECT_NE(out.find("    int  wiSampleSize= 22\n\n" + features +
                       "\n    Wave Services:\n    char wsname[4]  = WAVs\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("dead:beef"), std::string::npos);
    EXPECT_NE(out.find("    wsDeviceCheck   = c800:40\n    wsPCMInfo       = 0:0\n"),
              std::string::npos);
    // The wave checks go from 0x19 straight to 0x1B; 0x1A is not asked.
    const std::vector<std::pair<uint16_t, uint32_t>> want = {
        {0x16, 0}, {0x17, 0}, {0x18, 0}, {0x19, 0}, {0x1B, 0}};
    EXPECT_EQ(checks.calls, want);
}

// The room in the block cut from `services`, and where the stand-in's memreq bytes land.
TEST_F(DevrankStandInDriver, OpenBlockNeverLetsTheDriverWritePastABuffer) {
    const FarPtr services = skq::devrank::globals().services;
    // The report cuts its block at the first paragraph above the buffer's start, so that the
    // driver can be given a plain segment with offset 0.
    const FarPtr cut = skq::devrank::NewAddress(services);
    // The bytes left between the cut and the end of the buffer, which is the largest need that the
    // static block can serve.
    const uint32_t room =
        services.linear().value + skq::devrank::ServicesBytes - cut.linear().value;
    // The cut skips between 1 and 16 bytes, depending on where the buffer lies within its
    // paragraph, which leaves 4080 to 4095 of the 4096.
    ASSERT_GE(room, 4080u);
    ASSERT_LE(room, 4095u);
    // The first byte behind the buffer, where a write that is too long would land.
    const FarPtr after =
        FarPtr::fromLinear({services.linear().value + skq::devrank::ServicesBytes});

    rec.gdclassid = skq::DEVCLASS_MIDI;
    skq::devrank::globals().Verbose = 2;
    CheckRecorder checks;
    skq::machine().bindAt(FarPtr(0xC800, 0), "device check", checks.routine());
    buildTable = [](FarPtr t) {
        skq::MIDIServices ms{};
        std::memcpy(ms.msname, "MIDS", 4);
        ms.msDeviceCheck = FarPtr(0xC800, 0);
        skq::store(t, ms);
    };
    // room and room + 1 test the exact boundary: a need equal to the room still uses the buffer,
    // and one byte more takes a DOS block. 65535 is the largest need that 16 bits can hold.
    struct Case {
        uint32_t memreq;
        bool own_block;
    } cases[] = {{256, false}, {room, false}, {room + 1, true}, {5000, true}, {65535, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.memreq);
        opens.clear();
        closes = 0;
        memreq = uint16_t(c.memreq);
        // The field is signed, so 65535 is stored as -1. The report has to read it as unsigned, or
        // it would take the need for a tiny one and open with the static buffer.
        rec.u.gdmi.mimemreq = int16_t(memreq);
        // Guard bytes, renewed for each case. They differ from the 0xEE that the open writes, so
        // an overrun changes the count below.
        skq::machine().memory().fill(after, 2048, 0x5A);  // the statics that follow
        const auto blocks = skq::machine().dos().blocksInUse();

        std::string out = report(2);
        EXPECT_NE(out.find("    MIDI Services:\n"), std::string::npos);
        // An ASSERT because opens[0] is read next.
        ASSERT_EQ(opens.size(), 1u);
        EXPECT_EQ(closes, 1);
        if (c.own_block) {
            // Segments from the arena upwards belong to DOS memory, so the block cannot be part of
            // the statics.
            EXPECT_GE(opens[0], skq::layout::DosArenaSegment);
        } else {
            // The open must get exactly the segment computed by NewAddress.
            EXPECT_EQ(opens[0], cut.seg);
        }
        auto rest = skq::machine().memory().bytes(after, 2048);
        EXPECT_EQ(std::count(rest.begin(), rest.end(), 0x5A), 2048);
        EXPECT_EQ(skq::machine().dos().blocksInUse(), blocks);  // the own block was given back
    }
}

TEST_F(DevrankStandInDriver, NoBlockLargeEnoughSkipsTheOpen) {
    // Runs after SetUp and replaces its machine. The 8000 bytes asked for below exceed the 4096
    // that are left.
    start(96);  // 4 KiB of DOS memory above the first 92
    rec.gdclassid = skq::DEVCLASS_WAVE;
    rec.u.gdwi.wimemreq = memreq = 8000;
    skq::devrank::globals().Verbose = 1;
    std::string out = report(1);
    EXPECT_NE(out.find("    int  wiSampleSize= 0\n\n\n"
                       "This WAVE device needs 8000 bytes to be opened, which cannot be had; "
                       "its services cannot be displayed.\n"),
              std::string::npos)
        << out;
    // The size is checked before the driver is called: with no block to offer, there is neither an
    // open nor a close.
    EXPECT_TRUE(opens.empty());
    EXPECT_EQ(closes, 0);
}

TEST(DevrankNewAddress, FirstParagraphStrictlyAbove) {
    using skq::devrank::NewAddress;
    // An address already on a paragraph boundary still moves up by one, here from linear 7000h to
    // 7010h.
    EXPECT_EQ(NewAddress(FarPtr(0x0700, 0x0000)), FarPtr(0x0701, 0));
    // Linear 709Eh rounds up to 70A0h, which is segment 070A with offset 0.
    EXPECT_EQ(NewAddress(FarPtr(0x0700, 0x009E)), FarPtr(0x070A, 0));
    // The last byte of a paragraph moves up by a single byte, the smallest possible loss.
    EXPECT_EQ(NewAddress(FarPtr(0x0700, 0x000F)), FarPtr(0x0701, 0));
    // Linear 7010h is the start of segment 0701, but the result must lie above it, so it is 0702
    // and sixteen bytes are skipped.
    EXPECT_EQ(NewAddress(FarPtr(0x0700, 0x0010)), FarPtr(0x0702, 0));
}

}  // namespace
