// The driver's configuration file: the keys and forms it accepts, the one line that every bad
// file gets, and where the file is looked for.
#include <fcntl.h>

#include "boot/boot.h"
#include "host/environment.h"
#include "support/driver_fixture.h"

namespace skq::driver::testing {

using namespace skq::config;
using namespace skq::devices;
namespace {

// Parses text under the fixed name dev.toml, which is why the expected messages below begin with
// that name.
std::optional<DriverConfig> parseText(const std::string& text, std::string& error) {
    return parseConfig(text, "dev.toml", error);
}

// One text uses the keys in their various forms: class by name and by number, numbers in decimal
// and hexadecimal, sub-tables inline and under their own header.
TEST(DriverConfig, AcceptsEveryKeyInItsForms) {
    std::string error;
    auto c = parseText(R"(
[[device]]
class = "wave"
vendor = "V"
product = "P"
chip = "C"
board_id = 0xFF
preference = 65535
memreq = 0xFFFF
timer_ticks = 18
features = 0xF0000000
channels = 2
sample_size = 0x33
table_tag = "wavs"
fail_query = true
fail_open = true
last_error = 3
checks = { "0x16" = 0x0105, "27" = -1 }
[device.volume]
vendor = "VV"
product = "VP"
chip = "VC"
cname = "Master"
board_id = -3
features = 1
min = -1
max = 100
cross = 50
services = false

[[device]]
library = "SYNTH.BNK"
tones = 32
backend = "capture"
capture = "log.txt"
smf = "out.mid"
soundfont = "gm.sf2"
output = "none"
port = "/dev/null"
input = "in.fifo"
input_script = "0: 90 3c 40; 0.5: fe;"
[device.checks]
0x11 = 24

[[device]]
handle = 10
class = 0
[[device]]
class = "volume"
cname = "Main"
max = 255
)",
                       error);
    ASSERT_TRUE(c) << error;
    ASSERT_EQ(c->devices.size(), 4u);
    const DeviceConfig& w = c->devices[0];
    EXPECT_EQ(w.line, 2);
    EXPECT_EQ(w.handle, 1);
    EXPECT_EQ(w.classid, DEVCLASS_WAVE);
    // 0xFF is accepted for a signed byte and kept as its bit pattern, -1.
    EXPECT_EQ(w.board_id, -1);
    EXPECT_EQ(w.preference, -1) << "65535 is the 16-bit pattern of -1";
    // The casts compare bit patterns: 0xFFFF and 0xF0000000 lie above the largest signed 16-bit
    // and 32-bit values but must be accepted and kept bit for bit.
    EXPECT_EQ(uint16_t(w.memreq), 0xFFFF);
    EXPECT_EQ(uint32_t(w.features), 0xF0000000u);
    EXPECT_EQ(w.table_tag, "wavs");
    EXPECT_TRUE(w.fail_query && w.fail_open);
    EXPECT_EQ(w.last_error, 3);
    // The codes are written as text keys and read as numbers, in hexadecimal or decimal: "27"
    // becomes 27, which is DC_BLOCKSIZE (0x1B). The values may be negative.
    EXPECT_EQ(w.checks, (std::map<uint16_t, int32_t>{{0x16, 0x105}, {27, -1}}));
    // The [device.volume] header attaches to the [[device]] before it, so the mixer settings land
    // on the wave device and the next device has none.
    ASSERT_TRUE(w.volume);
    EXPECT_EQ(w.volume->cname, "Master");
    EXPECT_EQ(w.volume->board_id, -3);
    EXPECT_EQ(w.volume->min, -1);
    EXPECT_FALSE(w.volume->services);

    const DeviceConfig& m = c->devices[1];
    EXPECT_EQ(m.handle, 2);
    EXPECT_EQ(m.classid, DEVCLASS_MIDI) << "MIDI is the default class";
    // The text has no version key, so this is the default, the same number as SKQ_VERSION.
    EXPECT_EQ(m.version, 0x0100);
    EXPECT_EQ(m.library, "SYNTH.BNK");
    // This device also names a soundfont, an output and a port. Those keys are accepted, but the
    // backend settings that result are the capture backend's alone.
    ASSERT_TRUE(std::holds_alternative<CaptureSettings>(m.backend));
    EXPECT_EQ(std::get<CaptureSettings>(m.backend).log_path, "log.txt");
    EXPECT_EQ(std::get<CaptureSettings>(m.backend).smf_path, "out.mid");
    EXPECT_EQ(m.input, "in.fifo");
    EXPECT_EQ(m.input_script, "0: 90 3c 40; 0.5: fe;");
    // Here the code is a bare TOML key, not a quoted one; TOML takes it as the text 0x11 and the
    // parser reads it as the number 17.
    EXPECT_EQ(m.checks.at(0x11), 24);
    EXPECT_FALSE(m.volume);

    EXPECT_EQ(c->devices[2].handle, 10);
    // A numeric class is stored as given, even 0, which the find call uses as its filter for any
    // class.
    EXPECT_EQ(c->devices[2].classid, 0);
    // The device before has handle 10, so counting on from the previous handle would give 11; the
    // position gives 4.
    EXPECT_EQ(c->devices[3].handle, 4) << "the default handle is the position in the file";
    // A device of the volume class takes cname and max directly in its own table, with no volume
    // sub-table.
    EXPECT_EQ(c->devices[3].cname, "Main");
    EXPECT_EQ(c->devices[3].max, 255);

    // A text without devices succeeds with an empty list, which is a different result from the
    // empty optional of a refused text.
    auto empty = parseText("# no devices\n", error);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->devices.empty());
}

// The built-in set is device-file text read by the same parser (a fault in it aborts). Each
// product says what the device is: the FluidSynth device is not a second wavetable card.
TEST(DriverConfig, TheBuiltInSetParses) {
    const DriverConfig c = defaultConfig();
    EXPECT_EQ(c.source, "built-in");
    using Device = std::tuple<int16_t, int16_t, std::string>;
    std::vector<Device> devices;
    for (const auto& d : c.devices) {
        devices.emplace_back(d.handle, d.classid, d.product);
        // Strictly smaller than the field, so that a closing zero fits: at most 31 characters in
        // the 32 bytes.
        EXPECT_LT(d.product.size(), sizeof(MIDIInfo::miprod)) << d.product;
    }
    // Pins order, handle, class and product together. The handles equal the positions, so
    // inserting a device anywhere but at the end renumbers those after it.
    EXPECT_EQ(devices, (std::vector<Device>{{1, DEVCLASS_WAVE, "Wave 16 Stereo"},
                                            {2, DEVCLASS_MIDI, "FluidSynth GM Synthesizer"},
                                            {3, DEVCLASS_MIDI, "MIDI Capture Recorder"},
                                            {4, DEVCLASS_VOLUME, "Master Volume Mixer"},
                                            {5, DEVCLASS_MIDI, "FM Synthesizer"},
                                            {6, DEVCLASS_MIDI, "Wavetable Sample Synthesizer"}}));
}

// Devices written and read back are the devices: the built-in set, and one device of each
// backend with every key away from its default (a library named empty on a backend that has a
// default library, odd bit patterns, a gain that has no short decimal form).
TEST(DriverConfig, DevicesWrittenAndReadBackAreTheSame) {
    std::string error;
    // Handle 9 on the first of eight devices lies past the last default: the others take their
    // positions, 2 to 8, and none collides with it.
    auto every = parseText(R"(
[[device]]
handle = 9
class = 7
preference = 65535
board_id = 0xFF
features = 0xF0000000
table_tag = "wavs"
fail_query = true
fail_open = true
last_error = 0xFFFF
checks = { "0x16" = 0x0105, "27" = -1 }
input = "in.fifo"
input_script = "0: 90 3c 40; 0.5: fe;"
volume = { cname = "Master", min = -1, services = false }
[[device]]
backend = "capture"
capture = "log \"x\".txt"
smf = "out.mid"
[[device]]
backend = "port"
port = "/dev/null"
[[device]]
backend = "synth"
soundfont = "gm.sf2"
output = "flac:/tmp/a b.flac"
rate = 22050
gain = 0.123456789
[[device]]
backend = "fm"
library = ""
tones = 0
output = "none"
gain = 3
block_size = 100
hold_blocks = 0
[[device]]
backend = "wavetable"
output = "x.ogg"
memory_kib = 64
block_size = 512
hold_blocks = 64
[[device]]
backend = "jack"
product = "To the Synth"
connect = "synth:midi_in"
[[device]]
backend = "jack"
connect = ["a:in", "b:in"]
server = "studio"
)",
                           error);
    ASSERT_TRUE(every) << error;
    // Devices 6 and 7 are the two jack devices, one with connect as a plain string and one with a
    // list. Both forms must end up as a list of port names.
    const auto* one = std::get_if<JackSettings>(&every->devices[6].backend);
    const auto* two = std::get_if<JackSettings>(&every->devices[7].backend);
    ASSERT_TRUE(one && two);
    EXPECT_EQ(one->connect, std::vector<std::string>{"synth:midi_in"});
    EXPECT_EQ(one->product, "To the Synth");  // the client's name
    EXPECT_EQ(two->connect, (std::vector<std::string>{"a:in", "b:in"}));
    // Each set goes from settings to text and back to settings, so the writer and the parser are
    // held to each other and not to a fixed text.
    for (const DriverConfig& config : {defaultConfig(), *every}) {
        const std::string text = deviceFileText(config.devices);
        auto back = parseConfig(text, "written", error);
        // On failure the written text is printed along with the error, since the line number in
        // the error refers to that text.
        ASSERT_TRUE(back) << error << "\n" << text;
        ASSERT_EQ(back->devices.size(), config.devices.size());
        for (size_t i = 0; i < config.devices.size(); ++i) {
            DeviceConfig d = back->devices[i];
            // The line is where a device stood in its own text, and the writer lays the text out
            // anew. It is copied over so that the comparison below is about the settings.
            d.line = config.devices[i].line;
            EXPECT_TRUE(d == config.devices[i]) << config.source << " device " << i << "\n" << text;
        }
    }
}

// Each device gets the keys of several backends at once. Only those of its chosen backend may show
// in its settings, whatever the order of the keys.
TEST(DriverConfig, ADeviceKeepsTheSettingsOfItsOwnBackendWhereverTheyStand) {
    const char* settings =
        "capture = \"log.txt\"\nsmf = \"out.mid\"\nsoundfont = \"gm.sf2\"\n"
        "output = \"none\"\nport = \"/dev/midi\"\n";
    // With the settings first, the parser meets soundfont or port before it knows the backend, so
    // it cannot settle them as it reads.
    for (bool backendFirst : {true, false}) {
        std::string text;
        for (const char* backend : {"null", "capture", "synth", "port"}) {
            std::string line = std::string("backend = \"") + backend + "\"\n";
            text += "[[device]]\n" + (backendFirst ? line + settings : settings + line);
        }
        // A fifth device has the same settings but no backend key, to show which backend is used
        // by default.
        text += "[[device]]\n";
        text += settings;
        std::string error;
        auto c = parseText(text, error);
        ASSERT_TRUE(c) << error;
        ASSERT_EQ(c->devices.size(), 5u);
        // The null backend drops the other keys without an error.
        EXPECT_TRUE(std::holds_alternative<NullSettings>(c->devices[0].backend));
        const auto* capture = std::get_if<CaptureSettings>(&c->devices[1].backend);
        ASSERT_TRUE(capture) << backendFirst;
        EXPECT_EQ(capture->log_path, "log.txt");
        EXPECT_EQ(capture->smf_path, "out.mid");
        const auto* synth = std::get_if<SynthSettings>(&c->devices[2].backend);
        ASSERT_TRUE(synth) << backendFirst;
        EXPECT_EQ(synth->soundfont, "gm.sf2");
        EXPECT_EQ(synth->render.output.mode, OutputMode::None);
        const auto* port = std::get_if<PortSettings>(&c->devices[3].backend);
        ASSERT_TRUE(port) << backendFirst;
        EXPECT_EQ(port->port, "/dev/midi");
        EXPECT_TRUE(std::holds_alternative<NullSettings>(c->devices[4].backend))
            << "the null backend is the default";
    }
    std::string error;
    // Unused does not mean unchecked: the null device has no use for a soundfont, yet a number in
    // its place refuses the whole file.
    EXPECT_FALSE(parseText("[[device]]\nbackend = \"null\"\nsoundfont = 5\n", error));
    EXPECT_EQ(error, "dev.toml:3: device.soundfont: expected a string, got an integer")
        << "another backend's key is still read in its form";
}

// `rate` and `gain` reach the settings of either rendering backend, in range only.
TEST(DriverConfig, TheRenderingBackendsTakeARateAndAGain) {
    // Two gains are needed because the defaults differ, 0.2 for synth and 1.0 for fm; a gain given
    // in the file is the same for both. A rate of 0 can mark refusal since no accepted rate is
    // below 8000.
    struct Case {
        const char* keys;
        uint32_t rate;  // 0: refused with line
        double synth_gain, fm_gain;
        const char* line;
    };
    // Both ends of the ranges are covered: 8000, 96000 and 10 pass, while 7999 and 10.5 do not. An
    // integer is accepted for gain, but a float is refused for rate even when it is whole. The nan
    // case matters because nan compares false with both bounds, so a check that only asks for too
    // small or too large would let it through.
    const Case cases[] = {
        {"", 44100, 0.2, 1.0, ""},
        {"rate = 48000\ngain = 0.5\n", 48000, 0.5, 0.5, ""},
        {"gain = 2\nrate = 8000\n", 8000, 2.0, 2.0, ""},
        {"rate = 96000\ngain = 10.0\n", 96000, 10.0, 10.0, ""},
        {"rate = 7999\n", 0, 0, 0, "dev.toml:3: device.rate: 7999 is out of range (8000 to 96000)"},
        {"rate = 192000\n", 0, 0, 0,
         "dev.toml:3: device.rate: 192000 is out of range (8000 to 96000)"},
        {"rate = 48000.0\n", 0, 0, 0, "dev.toml:3: device.rate: expected an integer, got a float"},
        {"gain = 10.5\n", 0, 0, 0, "dev.toml:3: device.gain: 10.5 is out of range (0 to 10)"},
        {"gain = -0.1\n", 0, 0, 0, "dev.toml:3: device.gain: -0.1 is out of range (0 to 10)"},
        {"gain = nan\n", 0, 0, 0, "dev.toml:3: device.gain: nan is out of range (0 to 10)"},
        {"gain = \"loud\"\n", 0, 0, 0, "dev.toml:3: device.gain: expected a number, got a string"},
    };
    for (const auto& c : cases) {
        for (const char* backend : {"synth", "fm"}) {
            const std::string text =
                std::string("[[device]]\nbackend = \"") + backend + "\"\n" + c.keys;
            std::string error;
            auto config = parseText(text, error);
            if (c.rate == 0) {
                EXPECT_FALSE(config) << text;
                EXPECT_EQ(error, c.line) << text;
                // A refused text leaves no config to look into, so the checks below are skipped.
                continue;
            }
            ASSERT_TRUE(config) << text << error;
            const BackendSettings& b = config->devices.at(0).backend;
            // The type of settings held decides which expected gain applies. If it is neither
            // type, std::get below throws and the test fails.
            if (const auto* synth = std::get_if<SynthSettings>(&b)) {
                EXPECT_EQ(synth->render.rate, c.rate) << text;
                EXPECT_EQ(synth->render.gain, c.synth_gain) << text;
            } else {
                const auto& fm = std::get<FmSettings>(b);
                EXPECT_EQ(fm.render.rate, c.rate) << text;
                EXPECT_EQ(fm.render.gain, c.fm_gain) << text;
            }
        }
    }
}

// The output is read with the file into every rendering device's settings; SKQ_OUTPUT's value
// then stands for each of them, and whether any writes to standard output is asked of the
// settings, whatever the backend.
TEST(DriverConfig, TheOutputIsSettledWithTheFileAndTheVariableOverEveryRenderingDevice) {
    std::string error;
    // Three devices: a renderer that streams, one that does not render, and a renderer that writes
    // to a file.
    auto config = parseText(
        "[[device]]\nbackend = \"wavetable\"\noutput = \"wav:-\"\n"
        "[[device]]\nbackend = \"capture\"\n"
        "[[device]]\nbackend = \"fm\"\noutput = \"song.FLAC\"\n",
        error);
    ASSERT_TRUE(config) << error;
    // In wav:- the path - stands for standard output. One such device is enough to make the answer
    // true for the whole config.
    EXPECT_TRUE(audioToStandardOutput(*config)) << "the wavetable device streams";
    // A backend that renders nothing has no render settings, so callers must check for null before
    // they use the pointer.
    EXPECT_EQ(renderSettings(config->devices[1].backend), nullptr);
    // With no format prefix the format comes from the file's extension, whatever its case, and the
    // path keeps its spelling.
    const OutputChoice flac{OutputMode::File, "song.FLAC", SoundFormat::Flac};
    EXPECT_EQ(renderSettings(config->devices[2].backend)->output, flac);

    ASSERT_TRUE(overrideOutput(*config, "", error)) << "empty: no override";
    EXPECT_TRUE(audioToStandardOutput(*config));
    // The override replaces the file's own wav:- as well, so no device streams afterwards.
    ASSERT_TRUE(overrideOutput(*config, "none", error)) << error;
    EXPECT_FALSE(audioToStandardOutput(*config));

    DriverConfig builtin = defaultConfig();
    ASSERT_TRUE(overrideOutput(builtin, "ogg:-", error)) << error;
    // The loop checks only the devices that render. The count keeps it from passing when it finds
    // none.
    int rendering = 0;
    for (const DeviceConfig& d : builtin.devices)
        if (const RenderSettings* render = renderSettings(d.backend)) {
            ++rendering;
            EXPECT_EQ(render->output, (OutputChoice{OutputMode::File, "-", SoundFormat::Ogg}));
        }
    EXPECT_EQ(rendering, 3) << "synth, fm and wavetable";
    EXPECT_TRUE(audioToStandardOutput(builtin));

    // A bad value is reported under the variable's name, since there is no file or line to point
    // to.
    EXPECT_FALSE(overrideOutput(builtin, "x.mp3", error));
    // rfind from position 0 that returns 0 means "starts with"; the rest of the list of outputs is
    // left unchecked.
    EXPECT_EQ(error.rfind("SKQ_OUTPUT: \"x.mp3\" is none of auto, audio, jack, none", 0), 0u) << error;
}

TEST(DriverConfig, EveryBadFileGetsOneLineNamingFileLineAndKey) {
    struct Case {
        const char* text;
        const char* line;  // the whole line, or its start when it ends in "..."
    };
    const Case cases[] = {
        {"[[device]]\nclass = \n", "dev.toml:2: syntax error: ..."},
        {"[[device]]\nhandle = 1\nhandle = 2\n", "dev.toml:3: syntax error: ..."},
        {"name = 1\n", "dev.toml:1: name: unknown key (the file holds [[device]] tables)"},
        {"device = 5\n", "dev.toml:1: device: expected [[device]] tables, got an integer"},
        {"[[device]]\ncolour = 1\n", "dev.toml:2: device.colour: unknown key"},
        {"[[device]]\npreference = \"high\"\n",
         "dev.toml:2: device.preference: expected an integer, got a string"},
        {"[[device]]\n\npreference = 70000\n",
         "dev.toml:3: device.preference: 70000 is out of range (-32768 to 65535)"},
        {"[[device]]\nfeatures = 1.5\n",
         "dev.toml:2: device.features: expected an integer, got a float"},
        {"[[device]]\nmemreq = -1\n", "dev.toml:2: device.memreq: -1 is out of range (0 to 65535)"},
        {"[[device]]\nboard_id = 256\n",
         "dev.toml:2: device.board_id: 256 is out of range (-128 to 255)"},
        {"[[device]]\nbackend = \"jack\"\nconnect = [\"a:in\", 2]\n",
         "dev.toml:3: device.connect: expected a string, got an integer"},
        {"[[device]]\nhandle = 0\n",
         "dev.toml:2: device.handle: 0 is not a device handle (handles are 1 to 65534)"},
        {"[[device]]\nhandle = 0xFFFF\n",
         "dev.toml:2: device.handle: 65535 is not a device handle (handles are 1 to 65534)"},
        {"[[device]]\nhandle = -1\n",
         "dev.toml:2: device.handle: -1 is not a device handle (handles are 1 to 65534)"},
        {"[[device]]\nhandle = 65536\n",
         "dev.toml:2: device.handle: 65536 is out of range (-32768 to 65535)"},
        {"[[device]]\nhandle = 2\n[[device]]\nhandle = 2\n",
         "dev.toml:4: device.handle: handle 2 is already the handle of the device at line 1"},
        {"[[device]]\nhandle = 2\n[[device]]\nclass = \"wave\"\n",
         "dev.toml:3: device.handle: default handle 2 is already the handle of the device at "
         "line 1"},
        {"[[device]]\nclass = \"sound\"\n",
         "dev.toml:2: device.class: \"sound\" is not \"wave\", \"midi\", \"volume\" or a number"},
        {"[[device]]\nclass = true\n",
         "dev.toml:2: device.class: expected \"wave\", \"midi\", \"volume\" or a number, got a "
         "boolean"},
        {"[[device]]\nproduct = \"12345678901234567890123456789012\"\n",
         "dev.toml:2: device.product: \"12345678901234567890123456789012\" is longer than 31 "
         "bytes"},
        {"[[device]]\nlibrary = \"ABCDEFGH.BANK1\"\n",
         "dev.toml:2: device.library: \"ABCDEFGH.BANK1\" is longer than 13 bytes"},
        {"[[device]]\nvendor = \"a\\tb\"\n",
         "dev.toml:2: device.vendor: text holds a control character"},
        {"[[device]]\nbackend = \"synth\"\noutput = \"speakers\"\n",
         "dev.toml:3: device.output: \"speakers\" is none of auto, audio, jack, none, wav:PATH, ..."},
        {"[[device]]\noutput = 1\n",
         "dev.toml:2: device.output: expected a string, got an integer"},
        {"[[device]]\nbackend = \"tape\"\n",
         "dev.toml:2: device.backend: unknown backend \"tape\" (known: \"null\", \"capture\"..."},
        {"[[device]]\ninput_script = \"0.5 90\"\n",
         "dev.toml:2: device.input_script: entry \"0.5 90\" has no \"T:\" time"},
        {"[[device]]\ninput_script = \"1: 9g\"\n",
         "dev.toml:2: device.input_script: \"9g\" is not a byte in hexadecimal"},
        {"[[device]]\ninput_script = \"-1: 90\"\n",
         "dev.toml:2: device.input_script: \"-1\" is not a time in seconds"},
        {"[[device]]\ntable_tag = \"MID\"\n",
         "dev.toml:2: device.table_tag: \"MID\" is not a tag of exactly 4 characters"},
        {"[[device]]\nfail_open = \"yes\"\n",
         "dev.toml:2: device.fail_open: expected a boolean (true or false), got a string"},
        {"[[device]]\n[device.checks]\nabc = 1\n",
         "dev.toml:3: device.checks.abc: a device-check code is a number from 0 to 0xFFFF, "
         "such as \"0x13\""},
        {"[[device]]\nchecks = { \"0x13\" = \"x\" }\n",
         "dev.toml:2: device.checks.0x13: expected an integer, got a string"},
        {"[[device]]\nvolume = 3\n", "dev.toml:2: device.volume: expected a table, got an integer"},
        {"[[device]]\n[device.volume]\nmax = 1\nloud = true\n",
         "dev.toml:4: device.volume.loud: unknown key"},
        {"[[device]]\n[device.volume]\nservices = 1\n",
         "dev.toml:3: device.volume.services: expected a boolean (true or false), got an "
         "integer"},
        {"[[device]]\n[[device]]\n[device.volume]\ncname = \"123456789012345678901234\"\n",
         "dev.toml:4: device.volume.cname: \"123456789012345678901234\" is longer than 23 bytes"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(parseText(c.text, error)) << c.text;
        std::string expected = c.line;
        // The size test comes first because size() - 3 is unsigned: on a shorter text it would
        // wrap to a huge position, and compare would throw.
        if (expected.size() > 3 && expected.compare(expected.size() - 3, 3, "...") == 0)
            EXPECT_EQ(error.substr(0, expected.size() - 3), expected.substr(0, expected.size() - 3))
                << c.text;
        else
            EXPECT_EQ(error, expected) << c.text;
        // Checked for the shortened cases too, whose unseen ends could otherwise hold a line
        // break.
        EXPECT_EQ(error.find('\n'), std::string::npos) << c.text;
    }
}

// configFromEnvironment in a child with its standard error in a file: exit code and that text.
// A file it refuses goes on to startResidentDriver, which ends the process as the programs do.
std::pair<int, std::string> configInChild(const test::TempDir& dir,
                                          const std::map<std::string, std::string>& env) {
    // The same path is used for each call in a directory; O_TRUNC below empties it, so the text
    // that comes back is from the latest child alone.
    auto err = dir / "stderr.txt";
    // Everything that changes the environment, standard error or the machine happens in the child,
    // so neither the changes nor the driver's exit reach the test process.
    int code = inChild([&] {
        int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Replaces descriptor 2 itself, so the output is caught however the driver writes to
        // standard error.
        dup2(fd, 2);
        // A value inherited from the shell that runs the tests would otherwise win over the files
        // set up here. It is cleared before env is applied, so a test can still set it.
        unsetenv("SKQ_DRIVER_CONFIG");
        for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        resetMachine(virtualMachine());
        std::string error;
        auto config = configFromEnvironment(error);
        if (!config) {
            boot::InstallDriver(machine(), host::readEnvironment());
            return 99;  // not reached: the driver does not start with a refused file
        }
        // Adding 100 keeps a successful read apart from exit code 1 and from the 99 above: an
        // empty file gives 100 and the built-in six devices give 106.
        return int(config->devices.size()) + 100;
    });
    return {code, test::readFile(err)};
}

TEST(DriverConfig, ABadFileEndsTheProcessWithItsLineAndCode1) {
    test::TempDir dir;
    auto file = dir.write("driver.toml", "[[device]]\nclass = \"midi\"\ntones = \"many\"\n");
    auto [code, err] = configInChild(dir, {{"SKQ_DRIVER_CONFIG", file.string()}});
    EXPECT_EQ(code, 1);
    // The whole of standard error is compared, so a second message from the driver's start would
    // fail this too.
    EXPECT_EQ(err, file.string() + ":3: device.tones: expected an integer, got a string\n");

    // A file named by the variable must exist; there is no fall back to the config folder or the
    // built-in set. The message has no line number, as nothing was read.
    auto missing = (dir / "missing.toml").string();
    std::tie(code, err) = configInChild(dir, {{"SKQ_DRIVER_CONFIG", missing}});
    EXPECT_EQ(code, 1);
    EXPECT_EQ(err, missing + ": no such file\n");
}

// The candidate files hold different numbers of devices, so the exit code alone tells which one
// was read.
TEST(DriverConfig, TheFileIsNamedByTheEnvironmentElseFoundInTheConfigFolder) {
    test::TempDir dir;
    auto named = dir.write("named.toml", "[[device]]\n");
    dir.write("xdg/skq/driver.toml", "[[device]]\n[[device]]\n");
    const std::string xdg = (dir / "xdg").string();
    // Both files exist here. The result of 101, one device, shows that the named file wins over
    // the folder's two.
    EXPECT_EQ(
        configInChild(dir, {{"SKQ_DRIVER_CONFIG", named.string()}, {"XDG_CONFIG_HOME", xdg}}).first,
        101);
    EXPECT_EQ(configInChild(dir, {{"XDG_CONFIG_HOME", xdg}}).first, 102);
    EXPECT_EQ(configInChild(dir, {{"XDG_CONFIG_HOME", (dir / "none").string()}}).first, 106)
        << "no file: the built-in set of six devices";
    // An empty XDG_CONFIG_HOME counts as unset, so the search moves to .config under HOME. Nothing
    // is there yet, which leads to the built-in set.
    EXPECT_EQ(
        configInChild(dir, {{"XDG_CONFIG_HOME", ""}, {"HOME", (dir / "home").string()}}).first,
        106);
    // Written only now, because the check above needs the home folder without it. The same call
    // then gives 100 instead of 106, which shows that this path is searched and that a file
    // without devices does not bring in the built-in set.
    dir.write("home/.config/skq/driver.toml", "");
    EXPECT_EQ(
        configInChild(dir, {{"XDG_CONFIG_HOME", ""}, {"HOME", (dir / "home").string()}}).first, 100)
        << "an empty file is an empty device set";
}

}  // namespace
}  // namespace skq::driver::testing
