// The built-in device set, as a device file gives it: the driver's devices when no file exists.
#pragma once
#include <string_view>

namespace skq::config {

// Read by parseConfig like any device file. An FM device takes its backend's patch library
// and voice count, so the FM table names neither; a wavetable device takes its backend's patch
// library, so its table names none.
inline constexpr std::string_view BuiltinDevices = R"(
[[device]]
handle = 1
class = "wave"
vendor = "SKQ Audio Kit"
product = "Wave 16 Stereo"
chip = "PCM-1644 codec"
board_id = 0x21
preference = 0
memreq = 512
features = 0x0007BDEF     # mono and stereo playback and record at the four rates
channels = 2
sample_size = 0x0033      # 8- and 16-bit playback and record

[device.volume]
vendor = "SKQ Audio Kit"
product = "Wave Output Level"
chip = "MX-8 mixer"
cname = "PCM"
board_id = 0x41
features = 0x3
min = 0
max = 255
cross = 128

[[device]]
handle = 2
class = "midi"
vendor = "SKQ Audio Kit"
product = "FluidSynth GM Synthesizer"
chip = "WT-128 sample engine"
board_id = 0x22
preference = 0
memreq = 1024
timer_ticks = 100
features = 0x0001         # General MIDI sound set
tones = 128
backend = "synth"

[device.volume]
vendor = "SKQ Audio Kit"
product = "Synth Output Level"
chip = "MX-8 mixer"
cname = "Synth"
board_id = 0x42
features = 0x3
min = 0
max = 255
cross = 128

[[device]]
handle = 3
class = "midi"
vendor = "SKQ Audio Kit"
product = "MIDI Capture Recorder"
chip = "SMF-1 stream recorder"
board_id = 0x23
preference = 1
memreq = 256
features = 0x0000
tones = 16
backend = "capture"
smf = "skq-capture.mid"

[[device]]
handle = 4
class = "volume"
vendor = "SKQ Audio Kit"
product = "Master Volume Mixer"
chip = "MX-8 mixer"
board_id = 0x24
features = 0x7
cname = "Master"
min = 0
max = 255
cross = 128

[[device]]
handle = 5
class = "midi"
vendor = "SKQ Audio Kit"
product = "FM Synthesizer"
chip = "FM-18 two-operator engine"
board_id = 0x25
preference = 2
memreq = 1024
timer_ticks = 100
features = 0x0001         # General MIDI sound set
backend = "fm"

[device.volume]
vendor = "SKQ Audio Kit"
product = "FM Output Level"
chip = "MX-8 mixer"
cname = "FM"
board_id = 0x45
features = 0x3
min = 0
max = 255
cross = 128

[[device]]
handle = 6
class = "midi"
vendor = "SKQ Audio Kit"
product = "Wavetable Sample Synthesizer"
chip = "WS-4M sample memory engine"
board_id = 0x26
preference = 3
memreq = 1024
timer_ticks = 100
features = 0x0001         # General MIDI sound set
tones = 128
backend = "wavetable"

[device.volume]
vendor = "SKQ Audio Kit"
product = "Wavetable Output Level"
chip = "MX-8 mixer"
cname = "Wavetable"
board_id = 0x46
features = 0x3
min = 0
max = 255
cross = 128
)";

}  // namespace skq::config
