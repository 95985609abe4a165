/*
 * Takes a command's "--" options, then sets up a machine with its driver and runs a DOS program
 * body on it. The options are settled first and can end the process before a machine exists. After
 * that the environment becomes a configuration, the driver is installed from it, and an exit
 * policy left on the machine decides the final exit code. Run leaves through the machine's exit,
 * while RunInProcess takes no options, returns the code and restores standard output for its
 * caller.
 */
#include "boot/boot.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "config/config.h"
#include "driver/driver.h"
#include "files/audio_stdout.h"
#include "guest/frame/frame.h"
#include "guest/talmo/talmo.h"
#include "host/console.h"
#include "host/environment.h"
#include "host/machine_host.h"
#include "machine/machine.h"
#include "text/shown_text.h"

namespace skq::boot {

const char* const KitVersion = SKQ_KIT_VERSION;

namespace {

bool listed(std::initializer_list<const char*> names, const char* arg) {
    for (const char* name : names)
        if (std::strcmp(name, arg) == 0) return true;
    return false;
}

}  // namespace

std::optional<int> TakeCommandOptionsInProcess(const Command& command, int argc, char** argv,
                                               std::initializer_list<const char*> own,
                                               std::initializer_list<const char*> takesValue) {
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strncmp(arg, "--", 2) != 0) continue;
        if (listed(own, arg)) {
            // Steps over the value as well, so a value that itself begins with "--" is not
            // mistaken for an option.
            if (listed(takesValue, arg)) ++i;
            continue;
        }
        // An own option that takes a value, given as --name=value.
        if (const char* eq = std::strchr(arg, '=');
            eq && std::any_of(takesValue.begin(), takesValue.end(), [&](const char* name) {
                // The lengths must agree too, so "--out=x" matches "--out" but neither "--output"
                // nor "--o".
                return std::strlen(name) == size_t(eq - arg) &&
                       std::strncmp(name, arg, eq - arg) == 0;
            }))
            continue;
        if (std::strcmp(arg, "--help") == 0) {
            std::fputs(command.help, stdout);
        } else if (std::strcmp(arg, "--version") == 0) {
            std::printf("%s (SKQ audio kit) %s\n", command.name, KitVersion);
            if (const frame::Program* p = command.program)
                std::printf("DOS program: TALMO SKQ %s, %02x.%02x\n", p->title,
                            (p->version >> 8) & 0xFF, p->version & 0xFF);
        } else {
            std::fprintf(stderr, "%s: unknown option %s (%s --help lists the options)\n",
                         command.name, shownText(arg).c_str(), command.name);
            return 2;
        }
        // Help or version text that could not be written gives 1 instead of 0.
        return host::standardOutputWritten(command.name) ? 0 : 1;
    }
    return std::nullopt;
}

void TakeCommandOptions(const Command& command, int argc, char** argv,
                        std::initializer_list<const char*> own,
                        std::initializer_list<const char*> takesValue) {
    if (auto code = TakeCommandOptionsInProcess(command, argc, argv, own, takesValue))
        std::exit(*code);
}

void InstallDriver(Machine& m, const host::Environment& environment, const Command* command,
                   int argc, char** argv) {
    std::string error;
    auto config = config::configFromEnvironment(environment, error);
    // The lines below dereference config, so they rely on fatal not returning.
    if (!config) m.fatal(error, 1);
    // Standard output carries the audio alone: the program's text goes to standard error.
    if (config::audioToStandardOutput(*config) && !files::setStandardOutputAsideForAudio())
        m.fatal(
            std::string("standard output cannot be kept for the audio: ") + std::strerror(errno),
            1);
    // The configuration is moved from here, so the test for audio on standard output has to come
    // before. The weak pointer lets the exit policy look at the driver without keeping it alive.
    std::weak_ptr<const driver::InstalledDriver> installed = driver::install(m, std::move(*config));
    auto afterRun = command ? command->afterRun : nullptr;
    m.setExitPolicy([installed, afterRun, &m, argc, argv](int code) {
        // The client library reports a refused patch library by its result; the line is ours.
        if (const std::string& why = PatchBankRefusal(); !why.empty()) {
            // Flushed first so that the program's own text comes out ahead of this line.
            std::fflush(stdout);
            std::fprintf(stderr, "patch library %s\n", why.c_str());
        }
        auto d = installed.lock();
        // Settled before afterRun, which is to see the code the process ends with; a failure code
        // such as 3 stays as it is.
        if (code == 0 && d && d->outputFailed()) code = 1;
        // A process status keeps the low 8 bits, so afterRun sees 255 for -1.
        if (afterRun && d) afterRun(code & 0xFF, *d, m, argc, argv);
        return code;
    });
}

void Run(const Command& command, int (*body)(int argc, char** argv), int argc, char** argv) {
    TakeCommandOptions(command, argc, argv);
    // The process's machine, of the environment's settings on this process's host, unless the
    // one who runs the program installed one already.
    const host::Environment environment = host::readEnvironment();
    if (!haveMachine()) resetMachine(environment.machine, environment.term);
    InstallDriver(machine(), environment, &command, argc, argv);
    machine().exit(body(argc, argv));
}

int RunInProcess(int (*body)(int argc, char** argv), int argc, char** argv) {
    const int code = runProgram([&] {
        InstallDriver(machine(), host::readEnvironment());
        return body(argc, argv);
    });
    // InstallDriver may have set standard output aside for the audio; without this the caller's
    // later text would still go to standard error.
    files::restoreStandardOutput();
    return code;
}

}  // namespace skq::boot
