#include "files/audio_stdout.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace skq::files {

namespace {

int setAside = -1;  // standard output's own descriptor while the text goes to standard error

}  // namespace

bool setStandardOutputAsideForAudio() {
    if (setAside >= 0) return true;
    std::fflush(stdout);
    const int kept = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (kept < 0) return false;
    if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        const int saved = errno;
        ::close(kept);
        errno = saved;
        return false;
    }
    setAside = kept;
    // Lines reach standard error in the order they are written, among the lines written there.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    return true;
}

void restoreStandardOutput() {
    if (setAside < 0) return;
    std::fflush(stdout);
    (void)::dup2(setAside, STDOUT_FILENO);
    ::close(setAside);
    setAside = -1;
}

int audioStandardOutput() {
    return setAside >= 0 ? setAside : STDOUT_FILENO;
}

}  // namespace skq::files
