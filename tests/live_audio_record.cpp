// Records a PulseAudio source (a null sink's monitor) as raw 16-bit stereo at 44100 Hz, and
// beside it the host time of the recording: after each read, one line "NS FRAMES LATENCY_US",
// the monotonic clock in nanoseconds, the frames read so far and the latency the server gives
// for the stream. So the frame f of the recording left the sink at most NS + (f - FRAMES) /
// 44100 s. Records until SIGINT or SIGTERM. A null sink's monitor delivers nothing while no
// stream plays into the sink: the recording starts with the first stream.
//   live_audio_record SOURCE OUT.raw TIMES.txt
#include <pulse/error.h>
#include <pulse/simple.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <vector>

namespace {

constexpr uint32_t Rate = 44100;
constexpr size_t ReadFrames = Rate / 100;  // 10 ms a read

volatile std::sig_atomic_t stop = 0;

void onSignal(int) {
    stop = 1;
}

int64_t monotonicNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: live_audio_record SOURCE OUT.raw TIMES.txt\n");
        return 2;
    }
    struct sigaction sa {};
    sa.sa_handler = onSignal;  // no SA_RESTART: a read in progress ends
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    std::FILE* out = std::fopen(argv[2], "wb");
    std::FILE* times = std::fopen(argv[3], "w");
    if (!out || !times) {
        std::perror("live_audio_record");
        return 2;
    }
    const pa_sample_spec format{PA_SAMPLE_S16LE, Rate, 2};
    pa_buffer_attr attr{};
    attr.maxlength = uint32_t(-1);
    attr.fragsize = uint32_t(ReadFrames * 4);
    int error = 0;
    pa_simple* s = pa_simple_new(nullptr, "live_audio_record", PA_STREAM_RECORD, argv[1],
                                 "recording", &format, nullptr, &attr, &error);
    if (!s) {
        std::fprintf(stderr, "live_audio_record: %s\n", pa_strerror(error));
        return 2;
    }
    std::vector<int16_t> buf(ReadFrames * 2);
    uint64_t frames = 0;
    while (!stop) {
        if (pa_simple_read(s, buf.data(), buf.size() * 2, &error) < 0) break;
        const int64_t now = monotonicNs();
        const pa_usec_t latency = pa_simple_get_latency(s, &error);
        frames += ReadFrames;
        std::fwrite(buf.data(), 2, buf.size(), out);
        std::fprintf(times, "%lld %llu %llu\n", static_cast<long long>(now),
                     static_cast<unsigned long long>(frames),
                     static_cast<unsigned long long>(latency));
    }
    pa_simple_free(s);
    const bool ok = std::fclose(out) == 0 && std::fclose(times) == 0;
    return ok ? 0 : 1;
}
