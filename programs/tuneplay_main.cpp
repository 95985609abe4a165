// tuneplay as a Linux command: its "--" options (--help, --version, --length), then the DOS
// player over the machine.
#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "boot/boot.h"
#include "config/config.h"
#include "devices/backend_settings.h"
#include "driver/driver.h"
#include "files/file_identity.h"
#include "files/unique_fd.h"
#include "guest/frame/frame.h"
#include "guest/tuneplay/tuneplay.h"
#include "host/console.h"
#include "host/signals.h"
#include "machine/machine.h"
#include "midi/smf_length.h"
#include "text/shown_text.h"

namespace {

// Surrounds the DOS player with host-side checks and with explanations on standard error. main
// first lets the boot code take the "--" arguments; --length then goes to SayLength and ends
// there, while a normal run sets the Ctrl+C note, warns about further songs and enters Run. The
// command record gives Run two hooks: RefuseOutputOverSong compares the configured output files
// with the song, and explainEnd turns the exit code and the driver's last request into a reason.
// The helpers read argv again for themselves, so they must follow the player's own rules for
// options and song names.
constexpr const char* Help =
    "Usage: tuneplay SONG [OPTION]...\n"
    "       tuneplay --help | --version | --length SONG...\n"
    "Play the Standard MIDI File SONG on an SKQ audio device. tuneplay is the DOS MIDI file\n"
    "player of the SKQ audio kit, run over a model of a DOS PC and an emulated SKQ driver whose\n"
    "devices are real: a FluidSynth synthesizer, an FM synthesizer, a wavetable synthesizer, a\n"
    "capture device, raw MIDI ports (see skq-driver.toml(5)). It picks the MIDI device of the\n"
    "chosen preference level, loads its patch library if it names one, reads the whole song\n"
    "and plays it, timed by the PC timer.\n"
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
    "  --length SONG the playing time of SONG (a host path) at the tempo the file sets, as\n"
    "                M:SS; of several songs a line each, \"SONG: M:SS\"; a song the player would\n"
    "                not play through gives its reason on standard error and the status 1\n"
    "\n"
    "Keys: s skips the current rest, space pauses (any key resumes), ESC stops. Ctrl+C does\n"
    "not stop the program (the first one says so on standard error).\n"
    "\n"
    "tuneplay plays one song: a file named after it is read as a DOS option, which a line on\n"
    "standard error says (for several songs: skq-render, or a shell loop). Where the DOS\n"
    "program's own line does not say why it failed (a song that does not open, no device at\n"
    "the level asked for, a device another program holds), a line on standard error does.\n"
    "\n"
    "Exit status: 0 the song ended, ESC in receive-only mode, or the usage was shown; 1 the\n"
    "song does not open or is broken, or a bad environment variable or device file; 2 an\n"
    "unknown \"--\" option; 255 a setup failure or ESC during play.\n"
    "\n"
    "Environment:\n"
    "  SKQ_CLOCK          real (default) or virtual: waiting takes no time, runs repeat\n"
    "  SKQ_RUN_AHEAD_MS   how far the real clock may run ahead of the host, handing the\n"
    "                     devices their messages early, to be delivered on time (default 20;\n"
    "                     0 to 250, 0 never)\n"
    "  SKQ_OUTPUT         the synthesizer's output for this run: auto, audio, jack, none,\n"
    "                     wav:PATH, flac:PATH, ogg:PATH or a PATH ending in .wav, .flac or .ogg;\n"
    "                     PATH - is standard output (a stream; the program's text then goes\n"
    "                     to standard error)\n"
    "  SKQ_SOUNDFONT      the SoundFont of a synthesizer device that names none\n"
    "  SKQ_DRIVER_CONFIG  the driver's device file\n"
    "  SKQ_STATE          the file of the preference levels\n"
    "  SKQ_LOCK_DIR       the folder of the device locks\n"
    "  SKQ_DOS_MEMORY     DOS memory in KiB (default 640)\n"
    "  SKQ_DRIVE_C        the host folder of drive C: (default: the data folder);\n"
    "                     SKQ_DRIVE_D, SKQ_DRIVE_E, ... further drives\n"
    "  SKQ_DOS_PATH       the DOS PATH, searched for patch libraries (default: PATH, with ;)\n"
    "  SKQ_KEYS           scripted keys, \"T:KEY T:KEY ...\" with T in seconds\n"
    "  SKQ_SCREEN         a file that receives the text screen at exit\n"
    "  SKQ_LIVE_LOG       a file that live audio writes its timing to at close\n"
    "  XDG_CONFIG_HOME, XDG_STATE_HOME, XDG_RUNTIME_DIR  where the files below are kept\n"
    "\n"
    "Files:\n"
    "  $XDG_CONFIG_HOME/skq/driver.toml (~/.config/skq/driver.toml)\n"
    "      the driver's devices when SKQ_DRIVER_CONFIG names none; else a built-in set\n"
    "  $XDG_STATE_HOME/skq/preferences (~/.local/state/skq/preferences)\n"
    "      the state kept between runs: the preference levels that devrank writes\n"
    "  $XDG_RUNTIME_DIR/skq/locks/ (else /tmp/skq-locks-UID)\n"
    "      a lock for each open device\n"
    "  skq-synth.wav, skq-fm.wav, skq-wavetable.wav\n"
    "      the audio of the synthesizer, the FM and the wavetable synthesizer when their output\n"
    "      is auto and there is no live audio (or the clock is virtual), in the current folder\n"
    "  skq-capture.mid  what the built-in capture device (level 1) received, current folder\n"
    "  data/ beside the program, else ../share/skq (/usr/share/skq when installed)\n"
    "      the data folder, drive C:: patch libraries and the FM bank\n"
    "  /usr/share/sounds/sf2/  the SoundFont: default-GM.sf2, else TimGM6mb.sf2, else\n"
    "      FluidR3_GM.sf2\n"
    "When the sound starts, one line on standard error says where it goes: the audio driver,\n"
    "the WAV or capture file or the port, and the SoundFont with where it was found or the\n"
    "patch library.\n"
    "\n"
    "See tuneplay(1), devrank(1), mkpatchlib(1), skq-render(1), skq-driver.toml(5).\n";

namespace fs = std::filesystem;
using skq::driver::InstalledDriver;

// main hands this pointer to the signal code; the literal lasts as long as the process, so it
// stays valid whenever the note is needed.
constexpr const char* InterruptNote = "tuneplay: Ctrl+C does not stop the player: ESC stops it";

// Song names pass through here with npos as the second argument, while the product names in
// explainEnd use shownText's default.
std::string shown(const char* text) {
    return skq::shownText(text, std::string::npos);
}

// The letters of the DOS options; the command line stops at any other.
constexpr std::string_view OptionLetters = "ACFHIKLMPRSTV";

// The preference level the DOS command line asks for: its last P option, 0 without one. The
// arguments after the song are read as the player reads them: an optional "-", an optional
// "/", the letter in either case; none after an unknown letter.
int16_t askedLevel(int argc, char** argv) {
    // The result only words the message in explainEnd; it does not choose the device. A later P
    // overwrites an earlier one, so "P1 P2" gives 2.
    int16_t level = 0;
    // argv[1] is the song, whatever it looks like, so options start at 2.
    for (int i = 2; i < argc; ++i) {
        const char* s = argv[i];
        // The order matters: "-/p3" is read as P3, but in "/-p3" the "-" is left standing where
        // the letter should be and ends the scan.
        if (*s == '-') ++s;
        if (*s == '/') ++s;
        // Clearing bit 5 turns a small letter into its capital: 'p' is 70h and becomes 50h, 'P'.
        const char letter = char(*s & 0xDF);
        // An argument with nothing after its switch characters ends the scan just as an unknown
        // letter does; a P after it does not count.
        if (*s == 0 || OptionLetters.find(letter) == std::string_view::npos) break;
        // The fallback is 0 and not the level so far, so "P3 P" asks for level 0.
        if (letter == 'P')
            level = int16_t(skq::frame::GetValue(s + 1, 0, skq::frame::HexMark::FoldedCase));
    }
    return level;
}

// Files named after the song are read as DOS options (keep_on_rolling.mid: K, moo.mid: a patch
// map "oo.mid"): said once, before the song plays.
void sayLaterSongs(int argc, char** argv) {
    // Without a third argument there is nothing after the song to warn about.
    if (argc < 3 || argv[1][0] == '-') return;  // the song itself is misplaced: said at the end
    const char* first = nullptr;
    int more = 0;
    for (int i = 2; i < argc; ++i) {
        // With an error code, a name that cannot be examined counts as no file instead of
        // throwing.
        std::error_code ec;
        // An argument such as "-s3" is passed over unless a regular file of exactly that name
        // exists; a folder does not count.
        if (!fs::is_regular_file(argv[i], ec)) continue;
        // The message names one file and counts the rest: for "a.mid b.mid c.mid" it names b.mid
        // and adds "(and 1 more)".
        if (first)
            ++more;
        else
            first = argv[i];
    }
    if (!first) return;
    // The temporary strings, the one inside the conditional included, live until the call has
    // ended, so the pointers passed to fprintf stay valid.
    std::fprintf(stderr,
                 "tuneplay: %s%s is read as a DOS option, not played: tuneplay plays one song "
                 "(for several: skq-render, or a loop: for f in *.mid; do tuneplay \"$f\"; "
                 "done)\n",
                 shown(first).c_str(),
                 more ? (" (and " + std::to_string(more) + " more)").c_str() : "");
}

// Why the song named name does not open, as the player opens it (name, then name.MID), or
// nothing when it opens.
std::optional<std::string> whySongDoesNotOpen(const skq::DosFiles& files, const std::string& name) {
    // Keeps the reason for the first name tried; the second pass can still clear the song by
    // opening it, but cannot replace the reason.
    std::optional<std::string> why;
    for (const std::string& tried : {name, name + ".MID"}) {
        // The player uses DOS names, so the name goes through the machine's drive mapping before
        // the host is asked.
        const std::optional<fs::path> path = files.resolve(tried);
        std::string reason;
        std::error_code ec;
        if (!path) {
            reason = "no folder stands for its drive";
        } else if (fs::is_directory(*path, ec)) {
            // Folders are sorted out before the open below, because opening a folder for reading
            // succeeds on Linux and would pass for a song that opens.
            reason = "is a folder";
        } else if (skq::files::UniqueFd fd(
                       ::open(path->c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
                   fd) {
            // One name that opens is enough, even when the other failed. O_NONBLOCK in the open
            // keeps this probe from waiting on a FIFO that has no writer.
            return std::nullopt;
        } else {
            // This branch is reached only after a failed open, so errno tells why, for example
            // that the file does not exist.
            reason = std::string("cannot be opened: ") + std::strerror(errno);
        }
        if (!why) why = reason;  // the name as given is the one to explain
    }
    // Each pass that did not return has set a reason, so why holds a value here; the empty result
    // comes only from the return inside the loop.
    return why;
}

// After the run: why it failed where the DOS program's own line does not say.
void explainEnd(int code, const InstalledDriver& driver, skq::Machine& machine, int argc,
                char** argv) {
    using Request = InstalledDriver::LastRequest;
    // 255 is also the status of ESC during play and of other setup failures, so the code alone
    // says too little; the driver's last request shows whether the search for a device came to its
    // end.
    if (code == 255 && driver.lastRequest() == Request::SearchEnded) {
        // Builds a list such as "0 (First), 1 (Second)". It stays empty when the driver has no
        // MIDI device, which selects the other wording below.
        std::string levels;
        for (const auto& d : driver.midiLevels())
            levels += (levels.empty() ? "" : ", ") + std::to_string(d.level) + " (" +
                      skq::shownText(d.product) + ")";
        // The level asked for is read again from the command line by askedLevel, which gives 0
        // when no P option was present.
        std::fprintf(stderr, "tuneplay: no MIDI device has preference level %d; %s\n",
                     askedLevel(argc, argv),
                     levels.empty()
                         ? "the driver has no MIDI device"
                         : ("the levels there are " + levels + ": -Pn plays on level n").c_str());
    } else if (code == 255 && driver.lastRequest() == Request::OpenHeld) {
        // A device was found but is in use elsewhere; the driver supplies the whole text, so only
        // the program's name is added.
        std::fprintf(stderr, "tuneplay: %s\n", driver.heldBy().c_str());
    } else if (argc >= 2 && (code == 1 || (code != 0 && argv[1][0] == '-'))) {
        // A song that does not open ends with 1; an option put first may also end the run
        // earlier, through the option after it that the command line cannot read.
        const auto why = whySongDoesNotOpen(machine.files(), argv[1]);
        // A broken song ends with 1 as well, but its name opens, so there is nothing to add here.
        if (!why) return;
        // In "tuneplay -s3 song.mid" the player takes "-s3" for the song. The reason alone would
        // puzzle the user, so the message adds that the song comes first.
        const bool optionFirst = argv[1][0] == '-';
        std::fprintf(stderr, "tuneplay: %s: %s%s\n", shown(argv[1]).c_str(), why->c_str(),
                     optionFirst ? "; the song comes first (tuneplay SONG [OPTION]...), and "
                                   "tuneplay --help is the help"
                                 : "");
    }
}

// tuneplay --length SONG...: "M:SS" on standard output for one song, "SONG: M:SS" for each of
// several; a song the player would not play through gives its reason on standard error, and the
// status is 1.
int SayLength(int argc, char** argv) {
    // argv[1] exists here, because main calls this only after finding --length among the
    // arguments. It has to be the first one, with at least one song after it.
    if (std::strcmp(argv[1], "--length") != 0 || argc < 3) {
        std::fprintf(stderr,
                     "tuneplay: --length comes first and takes songs: tuneplay --length "
                     "SONG...\n");
        return 2;
    }
    // With several songs each line needs its name; a single song prints the bare time, which is
    // easier for scripts to use.
    const bool named = argc > 3;
    bool failed = false;
    for (int i = 2; i < argc; ++i) {
        // Each song is measured on its own, so a refused one does not keep the later ones from
        // being timed.
        const skq::midi::SongLength song = skq::midi::songFileLength(argv[i]);
        if (song.verdict == skq::midi::SongVerdict::Refused) {
            // Standard output may be buffered while standard error is not; flushing first keeps
            // the times of earlier songs ahead of this line when both go to the same place.
            std::fflush(stdout);
            std::fprintf(stderr, "tuneplay: %s: %s\n", shown(argv[i]).c_str(), song.why.c_str());
            // Remembered instead of returned, so the remaining songs still get their lines and the
            // status becomes 1 at the end.
            failed = true;
            continue;
        }
        // The rounding comes before the split, so 119.5 seconds becomes 120 and prints as 2:00,
        // not 1:60.
        const long whole = long(song.seconds + 0.5);
        if (named) std::printf("%s: ", shown(argv[i]).c_str());
        std::printf("%ld:%02ld\n", whole / 60, whole % 60);
    }
    // Called in a statement of its own, so it also runs when a song was refused; inside the
    // condition below it could be skipped.
    const bool written = skq::host::standardOutputWritten("tuneplay");
    // A time that did not reach standard output counts as a failure, even if each song could be
    // measured.
    return written && !failed ? 0 : 1;
}

// A device's audio file that is the song (by its identity: another name, a link) would be
// written over it: refused with one line and status 1 before anything is written, as skq-render
// refuses it. The song is the first argument, or it with .MID, in the current folder.
void RefuseOutputOverSong(const skq::config::DriverConfig& config, int argc, char** argv) {
    // Without a song there is nothing that an output file could overwrite.
    if (argc < 2) return;
    const std::string song = argv[1];
    // Stays empty until one of the names tried below stands for a file.
    std::optional<skq::files::FileIdentity> songId;
    // The first name that exists wins. Both spellings of the extension are tried because names on
    // a Linux file system usually differ by case.
    for (const char* extension : {"", ".MID", ".mid"})
        if ((songId = skq::files::fileIdentity(song + extension))) break;
    // A song that was not found is no reason to stop here; the player tries to open it, and
    // explainEnd gives the reason afterwards.
    if (!songId) return;
    for (const skq::config::DeviceConfig& d : config.devices) {
        // The result is null for a backend without render settings, so it is tested first in the
        // condition below, before output is read.
        const skq::devices::RenderSettings* render = skq::devices::renderSettings(d.backend);
        // The remaining tests narrow this down to a device that writes a named file. An output
        // file that does not exist yet has no identity, and an empty optional differs from songId,
        // which holds a value here, so a new file is accepted.
        if (!render || render->output.mode != skq::devices::OutputMode::File ||
            render->output.toStandardOutput() ||
            skq::files::fileIdentity(render->output.file_path) != songId)
            continue;
        // The hook receives only the configuration and the command line, so it fetches the machine
        // itself; the last argument, 1, is the exit status.
        skq::machine().fatal(
            "tuneplay: " + skq::shownText(song, std::string::npos) + ": " +
                skq::files::outputIsASong(
                    skq::shownText(render->output.file_path, std::string::npos), song, true),
            1);
    }
}

// The two hooks come last, first the one for the end of the run and then the check of the outputs;
// their types differ, so swapping them would not compile.
const skq::boot::Command Tuneplay = {"tuneplay", Help, &skq::player::Tuneplay, &explainEnd,
                                     &RefuseOutputOverSong};

}  // namespace

int main(int argc, char** argv) {
    // --length and the argument after it are left alone here; SayLength checks them itself.
    skq::boot::TakeCommandOptions(Tuneplay, argc, argv, {"--length"}, {"--length"});
    // This comes before the steps below because several songs are allowed after --length, and
    // sayLaterSongs would wrongly say that they are read as DOS options.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--length") == 0) return SayLength(argc, argv);
    // Set before Run, so the note is in place by the time the player starts.
    skq::host::Signals::setInterruptNote(InterruptNote);
    sayLaterSongs(argc, argv);
    // The status of a played song comes out of Run; explainEnd relies on that code to choose its
    // message.
    skq::boot::Run(Tuneplay, skq::player::PlayerMain, argc, argv);
}
