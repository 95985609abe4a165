// A JACK client of the tests: one MIDI input port `in`; each event that reaches it is written
// on standard output as "FRAME<TAB>hex bytes<TAB>USECS", FRAME its absolute frame time (the
// period's first frame plus its offset), USECS that frame's time on JACK's clock (microseconds
// of the monotonic clock) as the server maps frames to time in that period. `jack_stamp NAME
// READY_FILE`: the client is called NAME; READY_FILE is made once its port is there. It ends at
// SIGTERM or SIGINT, having written what it took.
#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>
#include <signal.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

struct Head {
    uint32_t frame;
    uint32_t size;
    jack_time_t usecs;  // the frame's time on JACK's clock, by the server's mapping then
};

jack_client_t* client;
jack_port_t* port;
jack_ringbuffer_t* ring;
std::atomic<bool> stop{false};
std::atomic<uint64_t> lost{0};

int process(jack_nframes_t nframes, void*) {
    void* buffer = jack_port_get_buffer(port, nframes);
    const jack_nframes_t first = jack_last_frame_time(client);
    const uint32_t n = jack_midi_get_event_count(buffer);
    for (uint32_t i = 0; i < n; ++i) {
        jack_midi_event_t e;
        if (jack_midi_event_get(&e, buffer, i) != 0) continue;
        Head h{first + e.time, uint32_t(e.size), jack_frames_to_time(client, first + e.time)};
        if (jack_ringbuffer_write_space(ring) < sizeof h + e.size) {
            ++lost;
            continue;
        }
        jack_ringbuffer_write(ring, reinterpret_cast<const char*>(&h), sizeof h);
        jack_ringbuffer_write(ring, reinterpret_cast<const char*>(e.buffer), e.size);
    }
    return 0;
}

void drain() {
    Head h;
    static unsigned char bytes[1 << 16];
    while (jack_ringbuffer_read_space(ring) >= sizeof h) {
        jack_ringbuffer_peek(ring, reinterpret_cast<char*>(&h), sizeof h);
        if (jack_ringbuffer_read_space(ring) < sizeof h + h.size) break;
        jack_ringbuffer_read_advance(ring, sizeof h);
        jack_ringbuffer_read(ring, reinterpret_cast<char*>(bytes), h.size);
        std::printf("%u\t", h.frame);
        for (uint32_t i = 0; i < h.size; ++i) std::printf(i ? " %02x" : "%02x", bytes[i]);
        std::printf("\t%llu\n", static_cast<unsigned long long>(h.usecs));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: jack_stamp NAME READY_FILE\n");
        return 2;
    }
    signal(SIGTERM, [](int) { stop = true; });
    signal(SIGINT, [](int) { stop = true; });
    jack_status_t status;
    client = jack_client_open(argv[1], JackNoStartServer, &status);
    if (!client) {
        std::fprintf(stderr, "jack_stamp: no JACK server (status 0x%x)\n", unsigned(status));
        return 1;
    }
    ring = jack_ringbuffer_create(1 << 22);
    port = jack_port_register(client, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    jack_set_process_callback(client, process, nullptr);
    if (!port || jack_activate(client) != 0) {
        std::fprintf(stderr, "jack_stamp: cannot make the port\n");
        return 1;
    }
    std::fprintf(stderr, "jack_stamp: rate %u, period %u\n", jack_get_sample_rate(client),
                 jack_get_buffer_size(client));
    if (FILE* f = std::fopen(argv[2], "w")) std::fclose(f);
    while (!stop) {
        drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    jack_deactivate(client);
    drain();
    std::fflush(stdout);
    jack_client_close(client);
    if (lost)
        std::fprintf(stderr, "jack_stamp: %llu events lost\n", (unsigned long long)lost.load());
    return 0;
}
