// Reads a FIFO and stamps every read with CLOCK_MONOTONIC, for bench/tuneplay_realtime.sh: what a
// port device sends, timed from outside the player.
//   port_reader FIFO READY [SECONDS]
// The FIFO is opened both ways, so that the reader is in place before the player opens it and
// no writer's close ends the reading; READY is made once it is, and SIGTERM ends the run (what
// is still in the FIFO is read first). SECONDS (default 600) bounds the run; the bytes are kept
// in memory that is locked and touched before the first read, so that no page fault falls
// between two reads. At the end every read is printed as a line "seconds<TAB>bytes in hex", the
// capture log's format, with the seconds of CLOCK_MONOTONIC. Run it at a real-time priority on
// a core of its own (chrt, taskset).
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

volatile sig_atomic_t stop = 0;

struct Read {
    timespec at;
    uint32_t first;  // index of its first byte
    uint32_t count;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: port_reader FIFO READY [SECONDS]\n");
        return 2;
    }
    const double seconds = argc > 3 ? std::atof(argv[3]) : 600;
    // A MIDI cable carries 3125 bytes a second; a read brings at least one byte.
    const size_t maxBytes = size_t(seconds * 4096) + 65536;
    const size_t maxReads = maxBytes;
    std::vector<uint8_t> bytes(maxBytes, 1);
    std::vector<Read> reads(maxReads, Read{{1, 1}, 1, 1});
    if (mlockall(MCL_CURRENT | MCL_FUTURE) != 0)
        std::fprintf(stderr, "port_reader: mlockall: %s (going on)\n", std::strerror(errno));

    struct sigaction term {};
    term.sa_handler = [](int) { stop = 1; };  // no SA_RESTART: the read ends with EINTR
    sigaction(SIGTERM, &term, nullptr);
    const int fd = ::open(argv[1], O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "port_reader: %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    const int ready = ::open(argv[2], O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (ready < 0) {
        std::fprintf(stderr, "port_reader: %s: %s\n", argv[2], std::strerror(errno));
        return 1;
    }
    ::close(ready);
    size_t used = 0, n = 0;
    while (n < maxReads && used < maxBytes) {
        if (stop) fcntl(fd, F_SETFL, O_NONBLOCK);  // what is left, then the end
        const ssize_t got = ::read(fd, bytes.data() + used, maxBytes - used);
        timespec at;
        clock_gettime(CLOCK_MONOTONIC, &at);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        reads[n++] = {at, uint32_t(used), uint32_t(got)};
        used += size_t(got);
    }
    ::close(fd);
    if (n == maxReads || used == maxBytes) std::fprintf(stderr, "port_reader: buffer full\n");

    static const char digits[] = "0123456789abcdef";
    std::string line;
    for (size_t i = 0; i < n; ++i) {
        char head[40];
        std::snprintf(head, sizeof head, "%lld.%09ld\t", static_cast<long long>(reads[i].at.tv_sec),
                      reads[i].at.tv_nsec);
        line = head;
        for (uint32_t k = 0; k < reads[i].count; ++k) {
            const uint8_t b = bytes[reads[i].first + k];
            if (k) line += ' ';
            line += digits[b >> 4];
            line += digits[b & 15];
        }
        line += '\n';
        std::fputs(line.c_str(), stdout);
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
