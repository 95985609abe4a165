// tuneplay as a Linux command: its "--" options (--help, --version, --length), then the DOS
// player over the machine.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "guest/tuneplay/tuneplay.h"
#include "boot/boot.h"
#include "guest/frame/frame.h"

namespace {

// Plays a song through the DOS player, or works out its playing time without the player. main lets
// the boot code take the "--" arguments first, except --length, which leads to SayLength and ends
// there; otherwise Run gets the player's entry point. SayLength loads the whole file into a
// SongReader. Its seconds() walks the track chunks once, gathering the latest end tick and one
// tempo map for all tracks, and then adds up the time from one tempo change to the next.
constexpr const char* Help =
    "Usage: tuneplay SONG [OPTION]...\n"
    "       tuneplay --help | --version | --length SONG\n"
    "Play the Standard MIDI File SONG on an SKQ audio device. tuneplay is the DOS MIDI file\n"
    "player of the SKQ audio kit, run over a model of a DOS PC and an emulated SKQ driver whose\n"
    "devices are real: a FluidSynth synthesizer, a capture device, raw MIDI ports (see\n"
    "skq-driver.toml(5)). It picks the MIDI device of the chosen preference level, loads its\n"
    "patch library if it names one, reads the whole song and plays it, timed by the PC timer.\n"
    "\n"
    "SONG is always the first argument. When it does not open, SONG.MID is tried. Names are DOS\n"
    "names: without a drive in the current folder, C: is the data folder, and a name beginning\n"
    "with \\ starts at the root of C:. An argument that begins with \"--\" is never a song or a\n"
    "DOS option (play a file named so as ./--name).\n"
    "\n"
    "DOS options, after SONG, left to right; a later one overrides an earlier one. Each is one\n"
    "argument: an optional \"-\", an optional \"/\", the letter in either case, then its value\n"
    "(-s3, /s3 and s3 are the same). Numbers: decimal, octal with a leading 0 (010 is 8), hex\n"
    "with 0x (0x1f is 31); text that is no number gives the default. Each option prints a line.\n"
    "  A, A+, A-     active sensing on (default) or off: an FEh byte at most five times a\n"
    "                second whenever nothing else went out, also during a pause\n"
    "  Cfile         channel map: the first 16 bytes of file stand for channels 1-16; FFh\n"
    "                mutes its channel (not in the DOS usage text)\n"
    "  F             send every message in one piece; by default every other message goes\n"
    "                one byte at a time (not in the DOS usage text)\n"
    "  H             play channels 1-12, mute 13-16 (the DOS usage text says 1-10)\n"
    "  I             receive only: play nothing, show the MIDI bytes the device receives\n"
    "  K[+|-][n]     transpose melodic notes by n keys (default 1), wrapping past 127 and 0\n"
    "  L             play channels 13-16, mute 1-12; channel 16 is a second percussion\n"
    "                channel, sent on channel 10 (the DOS usage text says 11-16)\n"
    "  Mfile         patch map: the first 256 bytes of file; byte p is the program sent for\n"
    "                program p on a melodic channel, byte 128+k the key and the program sent\n"
    "                for key k and program k on the percussion channel\n"
    "  Pn            play on the MIDI device of preference level n (default 0; see devrank)\n"
    "  R[+|-][n]     shift melodic program numbers by n (default 1), wrapping within 0-127\n"
    "  S[n]          status mode: any n but 0 (default 10) also shows the patches in use\n"
    "                (not in the DOS usage text)\n"
    "  T[+|-][n]     tempo faster (+) or slower (-) by n percent (default 10)\n"
    "  V[n]          trace level (default 10): 1 every byte sent in hex; from 6 controllers,\n"
    "                bends, pressures, system and meta events; from 7 program changes with\n"
    "                names; from 9 every note and the events of muted channels\n"
    "Any other letter prints \"Unknown option - ...\" and ends the program. Without SONG the\n"
    "DOS usage text is printed.\n"
    "\n"
    "Linux options:\n"
    "  --help        this text\n"
    "  --version     the kit's release and the DOS program's version\n"
    "  --length SONG the playing time of SONG (a host path) at the tempo the file sets\n"
    "\n"
    "Keys: s skips the current rest, space pauses (any key resumes), ESC stops. Ctrl+C does\n"
    "not stop the program.\n"
    "\n"
    "Exit status: 0 the song ended, ESC in receive-only mode, or the usage was shown; 1 the\n"
    "song does not open or is broken, or a bad environment variable or device file; 2 an\n"
    "unknown \"--\" option; 255 a setup failure or ESC during play.\n"
    "\n"
    "Environment:\n"
    "  SKQ_CLOCK          real (default) or virtual: waiting takes no time, runs repeat\n"
    "  SKQ_OUTPUT         the synthesizer's output for this run: auto, audio, wav:PATH, none\n"
    "  SKQ_SOUNDFONT      the SoundFont of a synthesizer device that names none\n"
    "  SKQ_DRIVER_CONFIG  the driver's device file\n"
    "  SKQ_STATE          the file of the preference levels\n"
    "  SKQ_LOCK_DIR       the folder of the device locks\n"
    "  SKQ_DOS_MEMORY     DOS memory in KiB (default 512)\n"
    "  SKQ_DRIVE_C        the host folder of drive C: (default: the data folder);\n"
    "                     SKQ_DRIVE_D, SKQ_DRIVE_E, ... further drives\n"
    "  SKQ_DOS_PATH       the DOS PATH, searched for patch libraries (default: PATH, with ;)\n"
    "  SKQ_KEYS           scripted keys, \"T:KEY T:KEY ...\" with T in seconds\n"
    "  SKQ_SCREEN         a file that receives the text screen at exit\n"
    "  XDG_CONFIG_HOME, XDG_STATE_HOME, XDG_RUNTIME_DIR  where the files below are kept\n"
    "\n"
    "Files:\n"
    "  $XDG_CONFIG_HOME/skq/driver.toml (~/.config/skq/driver.toml)\n"
    "      the driver's devices when SKQ_DRIVER_CONFIG names none; else a built-in set\n"
    "  $XDG_STATE_HOME/skq/preferences (~/.local/state/skq/preferences)\n"
    "      the state kept between runs: the preference levels that devrank writes\n"
    "  $XDG_RUNTIME_DIR/skq/locks/ (else /tmp/skq-locks-UID)\n"
    "      a lock for each open device\n"
    "  skq-synth.wav    the synthesizer's audio when its output is auto and there is no live\n"
    "                   audio (or the clock is virtual), in the current folder\n"
    "  skq-capture.mid  what the built-in capture device (level 1) received, current folder\n"
    "  data/ beside the program, else ../share/skq (/usr/share/skq when installed)\n"
    "      the data folder, drive C:: patch libraries and the FM bank\n"
    "  /usr/share/sounds/sf2/  the SoundFont: default-GM.sf2, else TimGM6mb.sf2, else\n"
    "      FluidR3_GM.sf2\n"
    "When the sound starts, one line on standard error says where it goes: the audio driver,\n"
    "the WAV or capture file or the port, and the SoundFont with where it was found.\n"
    "\n"
    "See tuneplay(1), devrank(1), skq-driver.toml(5).\n";

// The same record serves both calls in main, so --help and the player's run describe one program.
const skq::boot::Command Tuneplay = {"tuneplay", Help, &skq::player::Tuneplay};

// A Standard MIDI File read far enough to time it.
class SongReader {
  public:
    // The bytes are moved in, so the reader owns the file's contents and does not depend on the
    // stream they came from.
    explicit SongReader(std::vector<uint8_t> bytes) : b_(std::move(bytes)) {}

    // The seconds from the start to the last track's end, with the tempo changes of every track
    // applied to all (120 quarter notes a minute until the first); nothing when the file is no
    // MIDI file.
    std::optional<double> seconds() {
        // The three header fields take 6 bytes, so a shorter declared length is refused. An empty
        // file already fails the tag test.
        if (!tag("MThd") || u32(4) < 6) return std::nullopt;
        const unsigned tracks = u16(10);
        // The cast keeps the sign that selects the time format: 01E0h is 480 ticks per quarter
        // note, E728h is negative and means frames.
        const int division = int16_t(u16(12));
        // The declared header length is used, not a fixed 14, so a longer header is skipped whole.
        size_t at = 8 + u32(4);
        // A division of 0 would be a divisor in the sums below.
        if (division == 0) return std::nullopt;
        // The map sorts by tick, so changes from different tracks come out in time order. For two
        // at the same tick the one read later wins.
        std::map<uint64_t, uint32_t> tempos;  // tick -> microseconds per quarter note
        uint64_t lastTick = 0;
        // The second condition ends the walk when a cut file has no room for another chunk's
        // 8-byte head, whatever the track count says.
        for (unsigned t = 0; t < tracks && at + 8 <= b_.size(); ++t) {
            // A chunk that claims more than the file holds ends with the file: in 100 bytes, a
            // chunk at 14 with length 500 ends at 100, not 522.
            const size_t end = std::min<size_t>(b_.size(), at + 8 + u32(at + 4));
            // Tracks sound side by side, so the latest end counts, not the sum. Chunks with
            // another tag are stepped over.
            if (tag("MTrk", at)) lastTick = std::max(lastTick, track(at + 8, end, tempos));
            // The next chunk is found by the declared length, not by where track() stopped, so an
            // early end of track does not shift it.
            at = end;
        }
        if (division < 0) {  // SMPTE: frames per second times ticks per frame
            // For E728h the high byte is -25 and the low byte 40, which makes 1000 ticks a second;
            // 5000 ticks then last 5 seconds. Tempo changes have no effect in this format.
            const double perSecond = double(-(division >> 8)) * (division & 0xFF);
            // A low byte of 0 makes the rate 0, which must not become a divisor.
            return perSecond > 0 ? std::optional(double(lastTick) / perSecond) : std::nullopt;
        }
        double s = 0;
        uint64_t tick = 0;
        // 60,000,000 microseconds a minute divided by 500,000 gives the starting 120 quarter
        // notes.
        uint32_t micros = 500000;
        // Each change closes the stretch before it at the old tempo. With division 480, a change
        // to 250000 at tick 960 and the end at 1920, the loop adds 1.0 second and the return adds
        // 0.5.
        for (auto [at_tick, us] : tempos) {
            // A change at the last tick has no stretch after it.
            if (at_tick >= lastTick) break;
            // The conversion to double comes first, so the product and both divisions keep their
            // fractions.
            s += double(at_tick - tick) * micros / division / 1e6;
            tick = at_tick;
            micros = us;
        }
        // The stretch from the last change to the end; without tempo changes it is the whole song.
        return s + double(lastTick - tick) * micros / division / 1e6;
    }

  private:
    // The size is tested before the address is formed, so a tag at or near the end of the file is
    // simply not found.
    bool tag(const char* t, size_t at = 0) const {
        return at + 4 <= b_.size() && std::memcmp(&b_[at], t, 4) == 0;
    }
    // Positions past the end read as 0, so the number readers built on this need no bounds checks
    // of their own.
    uint32_t byte(size_t at) const { return at < b_.size() ? b_[at] : 0; }
    // The high byte comes first, as MIDI files store numbers: 01h E0h is 480.
    uint32_t u16(size_t at) const { return byte(at) << 8 | byte(at + 1); }
    uint32_t u32(size_t at) const { return u16(at) << 16 | u16(at + 2); }

    // The tick of the track's end; its tempo changes go into tempos.
    uint64_t track(size_t at, size_t end, std::map<uint64_t, uint32_t>& tempos) const {
        // Events carry the distance from the one before, so the sum is the absolute tick.
        uint64_t tick = 0;
        // 0 means that no channel status has been seen yet in this track.
        uint8_t running = 0;
        // Reads a number of 7 bits per byte and moves at along, stopping after four bytes or at
        // the track's end. 83h 60h gives 3 * 128 + 96 = 480.
        auto varLen = [&] {
            uint32_t v = 0;
            for (int n = 0; n < 4 && at < end; ++n) {
                uint8_t c = b_[at++];
                v = v << 7 | (c & 0x7F);
                if (!(c & 0x80)) break;
            }
            return v;
        };
        while (at < end) {
            tick += varLen();
            // The track may end right after a delta time, and then there is no status byte to
            // read.
            if (at >= end) break;
            uint8_t status = b_[at];
            if (status >= 0x80) {
                ++at;
            } else {
                // A byte below 80h is already data for the repeated status, so at stays on it and
                // the skip below counts it.
                status = running;
                // With no earlier status the length of the event is unknown, so the walk stops
                // with the ticks counted so far.
                if (status == 0) break;
            }
            if (status == 0xFF) {
                const uint8_t type = uint8_t(byte(at++));
                const uint32_t n = varLen();
                // The delta time before the end mark is already in tick, so silence at the end of
                // a track counts as playing time.
                if (type == 0x2F) break;
                // The tempo takes three bytes: 07h A1h 20h is 500000. A shorter event is skipped
                // without reading into the next one.
                if (type == 0x51 && n >= 3)
                    tempos[tick] = byte(at) << 16 | byte(at + 1) << 8 | byte(at + 2);
                // A length beyond the track carries at past end, which ends the loop.
                at += n;
            } else if (status == 0xF0 || status == 0xF7) {
                // The right side is evaluated first (C++17), so the length is added to the
                // position that varLen has already moved past the length bytes.
                at += varLen();
            } else {
                // Meta and system exclusive events take the branches above, so they leave the
                // remembered status as it was.
                running = status;
                const uint8_t kind = status & 0xF0;
                // Program change and channel pressure have one data byte, the other channel
                // messages two.
                at += kind == 0xC0 || kind == 0xD0 ? 1 : 2;
            }
        }
        return tick;
    }

    std::vector<uint8_t> b_;
};

// tuneplay --length SONG: "M:SS" on standard output.
int SayLength(int argc, char** argv) {
    // main comes here for --length at any position, so "SONG --length" has three arguments too and
    // is turned away by the comparison.
    if (argc != 3 || std::strcmp(argv[1], "--length") != 0) {
        std::fprintf(stderr, "tuneplay: --length takes one song: tuneplay --length SONG\n");
        return 2;
    }
    // The name goes to the host as given, without the DOS name rules that the player follows.
    std::ifstream f(argv[2], std::ios::binary);
    if (!f) {
        std::fprintf(stderr, "tuneplay: cannot read %s\n", argv[2]);
        return 1;
    }
    // The stream buffer iterator hands over raw bytes, including those that formatted input would
    // skip as white space; {} is the end-of-stream iterator.
    SongReader song(std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {}));
    std::optional<double> s = song.seconds();
    if (!s) {
        std::fprintf(stderr, "tuneplay: %s is not a Standard MIDI File\n", argv[2]);
        return 1;
    }
    // Rounding comes before the split into minutes, so 59.6 seconds shows as 1:00 and not as 0:60.
    const long whole = long(*s + 0.5);
    // Minutes are not split into hours: 3725 seconds is 62:05.
    std::printf("%ld:%02ld\n", whole / 60, whole % 60);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The first list leaves --length to this program, the second also leaves the argument after
    // it, so a song name that begins with "--" is not taken for an unknown option.
    skq::boot::TakeCommandOptions(Tuneplay, argc, argv, {"--length"}, {"--length"});
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--length") == 0) return SayLength(argc, argv);
    skq::boot::Run(Tuneplay, skq::player::PlayerMain, argc, argv);
}
