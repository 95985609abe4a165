// A JACK client of the tests that records: two audio input ports `in_left` and `in_right`, written
// as a 16-bit stereo WAV at the server's rate, and beside it the host time of the recording: after
// each period, one line "NS FRAMES 0", the monotonic clock in nanoseconds when the process
// callback ran and the frames recorded so far (what live_audio_compare reads as a recorder's
// times). `jack_record NAME OUT.wav TIMES.txt READY_FILE`: READY_FILE is made once the ports are
// there. It ends at SIGTERM or SIGINT, having written what it took.
#include <jack/jack.h>
#include <jack/ringbuffer.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <thread>
#include <vector>

namespace {

struct Mark {
    int64_t ns;
    uint64_t frames;
};

jack_client_t* client;
jack_port_t* ports[2];
jack_ringbuffer_t* audio;
jack_ringbuffer_t* marks;
std::atomic<bool> stop{false};
std::atomic<uint64_t> lost{0};
uint64_t recorded = 0;  // the process callback's

int64_t monotonicNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

int16_t sample(float v) {
    return int16_t(std::lround(std::clamp(v, -1.0f, 1.0f) * 32767.0f));
}

int process(jack_nframes_t nframes, void*) {
    const int64_t now = monotonicNs();
    const float* in[2] = {static_cast<const float*>(jack_port_get_buffer(ports[0], nframes)),
                          static_cast<const float*>(jack_port_get_buffer(ports[1], nframes))};
    if (jack_ringbuffer_write_space(audio) < size_t(nframes) * 4 ||
        jack_ringbuffer_write_space(marks) < sizeof(Mark)) {
        lost += nframes;
        return 0;
    }
    int16_t frame[2];
    for (jack_nframes_t i = 0; i < nframes; ++i) {
        frame[0] = sample(in[0][i]);
        frame[1] = sample(in[1][i]);
        jack_ringbuffer_write(audio, reinterpret_cast<const char*>(frame), sizeof frame);
    }
    recorded += nframes;
    const Mark m{now, recorded};
    jack_ringbuffer_write(marks, reinterpret_cast<const char*>(&m), sizeof m);
    return 0;
}

void put32(std::FILE* f, uint32_t v) {
    const unsigned char b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    std::fwrite(b, 1, 4, f);
}
void put16(std::FILE* f, uint16_t v) {
    const unsigned char b[2] = {uint8_t(v), uint8_t(v >> 8)};
    std::fwrite(b, 1, 2, f);
}
void header(std::FILE* f, uint32_t rate, uint32_t data_bytes) {
    std::fseek(f, 0, SEEK_SET);
    std::fwrite("RIFF", 1, 4, f);
    put32(f, 36 + data_bytes);
    std::fwrite("WAVEfmt ", 1, 8, f);
    put32(f, 16);
    put16(f, 1);
    put16(f, 2);
    put32(f, rate);
    put32(f, rate * 4);
    put16(f, 4);
    put16(f, 16);
    std::fwrite("data", 1, 4, f);
    put32(f, data_bytes);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: jack_record NAME OUT.wav TIMES.txt READY_FILE\n");
        return 2;
    }
    signal(SIGTERM, [](int) { stop = true; });
    signal(SIGINT, [](int) { stop = true; });
    std::FILE* out = std::fopen(argv[2], "wb");
    std::FILE* times = std::fopen(argv[3], "w");
    if (!out || !times) {
        std::perror("jack_record");
        return 2;
    }
    jack_status_t status;
    client = jack_client_open(argv[1], JackNoStartServer, &status);
    if (!client) {
        std::fprintf(stderr, "jack_record: no JACK server (status 0x%x)\n", unsigned(status));
        return 1;
    }
    const uint32_t rate = jack_get_sample_rate(client);
    header(out, rate, 0);
    audio = jack_ringbuffer_create(size_t(rate) * 4 * 8);  // 8 s
    marks = jack_ringbuffer_create(1 << 20);
    ports[0] = jack_port_register(client, "in_left", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    ports[1] = jack_port_register(client, "in_right", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    jack_set_process_callback(client, process, nullptr);
    if (!ports[0] || !ports[1] || jack_activate(client) != 0) {
        std::fprintf(stderr, "jack_record: cannot make the ports\n");
        return 1;
    }
    if (std::FILE* ready = std::fopen(argv[4], "w")) std::fclose(ready);
    uint64_t bytes = 0;
    std::vector<char> chunk(1 << 16);
    auto drain = [&] {
        for (size_t n; (n = jack_ringbuffer_read(audio, chunk.data(), chunk.size())) > 0;) {
            std::fwrite(chunk.data(), 1, n, out);
            bytes += n;
        }
        for (Mark m; jack_ringbuffer_read_space(marks) >= sizeof m;) {
            jack_ringbuffer_read(marks, reinterpret_cast<char*>(&m), sizeof m);
            std::fprintf(times, "%lld %llu 0\n", static_cast<long long>(m.ns),
                         static_cast<unsigned long long>(m.frames));
        }
    };
    while (!stop) {
        drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    jack_deactivate(client);
    drain();
    jack_client_close(client);
    header(out, rate, uint32_t(bytes));
    if (lost)
        std::fprintf(stderr, "jack_record: %llu frames lost\n", (unsigned long long)lost.load());
    const bool ok = std::fclose(out) == 0 && std::fclose(times) == 0;
    return ok && lost == 0 ? 0 : 1;
}
