// devrank as a Linux command: its "--" options (--help, --version), then the DOS utility over
// the machine.
#include <cstdio>
#include <string>

#include "boot/boot.h"
#include "guest/devrank/devrank.h"
#include "guest/frame/frame.h"
#include "text/shown_text.h"

namespace {

// Hands the DOS preference utility to the boot code as one command record, which joins the help
// text, the DOS program and a closing hook. main passes that record to Run together with devrank's
// entry point. The hook, explainEnd, gets the exit code and goes through the command line a second
// time, to tell the user when an argument such as -h was taken as "lower the preference numbers".
// Nothing is kept between the run and the hook: what happened is worked out again from argv, so
// the loop there has to read arguments the way the DOS program does.
constexpr const char* Help =
    "Usage: devrank [OPTION]...\n"
    "       devrank --help | --version\n"
    "List the devices of the SKQ audio driver and move the preference levels of wave and MIDI\n"
    "devices. devrank is the DOS preference utility of the SKQ audio kit, run over a model of a\n"
    "DOS PC and an emulated SKQ driver (see skq-driver.toml(5)). The preference level is the\n"
    "number by which a program picks one device among several of a class (tuneplay -Pn); 0 is\n"
    "the highest, so raising the number lowers the preference. Volume devices have none.\n"
    "It walks every device once, in the driver's order, one line each by default:\n"
    "  MIDI device Class (handle=2,pref=0) FluidSynth GM Synthesizer\n"
    "with the handle in hex; devices of another interface version than 01.00 are left out.\n"
    "Without arguments it prints the banner, the DOS usage text and that list.\n"
    "\n"
    "DOS options: the first character of each argument is the option, with no switch character\n"
    "before it; the rest is its number: decimal, octal with a leading 0 (012 is 10) or hex with\n"
    "0x (0xA is 10); text that is no number keeps the earlier value. Handles are given in\n"
    "decimal but listed in hex.\n"
    "  +        raise the preference number of every wave and MIDI device by one (a lower\n"
    "           preference), printing the old and the new setting of each device changed\n"
    "  +n       the same for the device of handle n only (+0: every device); the others are\n"
    "           neither listed nor changed\n"
    "  -        lower the preference number of every wave and MIDI device by one (a higher\n"
    "           preference), never below 0\n"
    "  -n       the same for the device of handle n only\n"
    "  H, h, ?  print the DOS usage text and end at once with 0; nothing is listed\n"
    "  L, l     list every device in the long form: its general record in full\n"
    "  Vn, vn   everything about the device of handle n: its records, the services table it\n"
    "           builds when opened for a moment, its volume records, every device check\n"
    "So -h and -help are - with text that is no number: they lower the numbers (a line on\n"
    "standard error says so, and that devrank + raises them again).\n"
    "+ and - together write the level back unchanged; a second + still moves it by one only;\n"
    "+ or - without a number keeps the handle of an earlier one. Any other argument prints\n"
    "\"Unknown option - ARG\" and is skipped; the run goes on.\n"
    "\n"
    "Linux options:\n"
    "  --help     this text\n"
    "  --version  the kit's release and the DOS program's version\n"
    "An argument that begins with \"--\" is never a DOS option; any other than these two ends\n"
    "the program with 2 and changes nothing.\n"
    "\n"
    "Exit status: 0 every device was processed (also after an unknown DOS option); 1 a bad\n"
    "environment variable or device file; 2 an unknown \"--\" option; 255 a device could not\n"
    "be queried.\n"
    "\n"
    "Environment:\n"
    "  SKQ_STATE          the file of the preference levels\n"
    "  SKQ_DRIVER_CONFIG  the driver's device file\n"
    "  SKQ_LOCK_DIR       the folder of the device locks; a device another program holds\n"
    "                     open is not opened for the V report\n"
    "  SKQ_CLOCK          real (default) or virtual\n"
    "  SKQ_DOS_MEMORY, SKQ_DRIVE_C, SKQ_DOS_PATH, SKQ_SCREEN, SKQ_KEYS, SKQ_SOUNDFONT,\n"
    "  SKQ_OUTPUT         as for tuneplay (tuneplay --help)\n"
    "  XDG_CONFIG_HOME, XDG_STATE_HOME, XDG_RUNTIME_DIR  where the files below are kept\n"
    "\n"
    "Files:\n"
    "  $XDG_STATE_HOME/skq/preferences (~/.local/state/skq/preferences)\n"
    "      the state devrank keeps: one line per changed device, its handle, level and\n"
    "      product name; a level holds for the handle and product it was set for, and the\n"
    "      file is replaced as a whole under a lock\n"
    "  $XDG_CONFIG_HOME/skq/driver.toml (~/.config/skq/driver.toml)\n"
    "      the driver's devices when SKQ_DRIVER_CONFIG names none; else a built-in set\n"
    "  $XDG_RUNTIME_DIR/skq/locks/ (else /tmp/skq-locks-UID)\n"
    "      a lock for each open device\n"
    "  data/ beside the program, else ../share/skq (/usr/share/skq when installed)\n"
    "      the data folder, drive C:\n"
    "\n"
    "See devrank(1), tuneplay(1), skq-driver.toml(5).\n";

// A "-" with text that is no number (-h, -help, -v) is the DOS option "-" with no number: it
// lowers the preference numbers. Said after the run, when the command line was read to its end
// and the change made: what it did, how to undo it, and where the help is.
void explainEnd(int code, const skq::driver::InstalledDriver&, skq::Machine&, int argc,
                char** argv) {
    // The message says that a level was lowered and saved, which holds only for a run that ended
    // with 0.
    if (code != 0) return;
    using skq::frame::GetValue;
    using skq::frame::HexMark;
    // The first worded "-" argument, the one that the message quotes.
    const char* wordy = nullptr;
    bool raise = false, lower = false;
    // 0 stands for all devices, as in the help text's "+0", and stays so until an argument gives a
    // number.
    int16_t handle = 0;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        // This returns instead of leaving the loop, so a worded argument found earlier is dropped
        // too: "-h ?" gives no message.
        if (arg[0] == 'H' || arg[0] == 'h' || arg[0] == '?') return;  // the help ends the run
        if (arg[0] != '+' && arg[0] != '-') continue;
        (arg[0] == '+' ? raise : lower) = true;
        // The handle so far is the fallback, so a sign without a number keeps it: after "+3", "-h"
        // still means device 3.
        handle = int16_t(GetValue(arg + 1, handle, HexMark::Letter));
        // The text is read twice with different fallbacks. The results differ only when the
        // fallback was used: "h" gives 0 and 1, so it has no number, while "0" gives 0 both times.
        const bool noNumber =
            GetValue(arg + 1, 0, HexMark::Letter) != GetValue(arg + 1, 1, HexMark::Letter);
        // A bare "-" is the documented short form and needs no explanation, hence the test of
        // arg[1].
        if (arg[0] == '-' && arg[1] != 0 && noNumber && !wordy) wordy = arg;
    }
    // With a "+" on the same command line the level is written back unchanged, so saying that it
    // was lowered would be wrong.
    if (!wordy || raise || !lower) return;
    // The handle left after the last argument decides the wording: for "-h -3" the line quotes
    // "-h" but speaks of device 3.
    const std::string which = handle == 0
                                  ? "every device's preference number was"
                                  : "device " + std::to_string(handle) + "'s preference number was";
    // The handle is written in decimal, the form in which the option takes it, although the
    // listing shows it in hex.
    const std::string undo = handle == 0 ? "devrank +" : "devrank +" + std::to_string(handle);
    // The strings made by shownText live until the whole call has ended, so their c_str() pointers
    // stay valid while the line is printed.
    std::fprintf(stderr,
                 "devrank: %s is the DOS option \"-\": %s lowered by one (never below 0) and "
                 "saved; %s raises it by one, and devrank --help is the help\n",
                 skq::shownText(wordy).c_str(), which.c_str(), undo.c_str());
}

// The address of explainEnd in the last field is what connects the message to the run; its
// parameters must keep matching the hook type of the record.
const skq::boot::Command Devrank = {"devrank", Help, &skq::devrank::Devrank, &explainEnd};

}  // namespace

// devrank has no "--" option to answer by itself, so main goes straight to Run.
int main(int argc, char** argv) {
    // No statement follows, so the statuses listed in the help text have to be set from within
    // Run; falling off the end of main would give 0.
    skq::boot::Run(Devrank, skq::devrank::DevrankMain, argc, argv);
}
