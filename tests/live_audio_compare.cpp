// Compares a live recording with a render of the same music: the loudness envelopes (RMS over
// windows of 50 ms, all channels), each taken from its first sound on, must correlate at least
// MIN over SECONDS; and the recording must hold no gap of digital silence where the render
// sounds, which is what an output that ran dry leaves behind.
//   live_audio_compare RENDER LIVE SECONDS MIN
// RENDER and LIVE are 16-bit PCM WAV files, or raw 16-bit little-endian stereo at 44100 Hz (what
// parec records by default) when they do not start with a RIFF header. Prints one line of
// figures; exit 0 when both hold, 1 when not, 2 when a file cannot be used.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace {

constexpr uint32_t RawRate = 44100;
constexpr uint16_t RawChannels = 2;
constexpr double WindowSeconds = 0.050;
// The first sound: the first sample above this (about -54 dBFS); the synth's silence stays below.
constexpr int FirstSoundLevel = 64;
// A gap: at least this many frames in a row of exact zeros on every channel (about 1.5 ms).
constexpr size_t GapFrames = 64;
// Where the render "sounds": its window RMS is above this share of its mean window RMS.
constexpr double SoundingShare = 0.05;

struct Audio {
    uint32_t rate = 0;
    uint16_t channels = 0;
    std::vector<int16_t> samples;  // interleaved
    size_t frames() const { return samples.size() / channels; }
};

uint32_t le32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t le16(const unsigned char* p) {
    return uint16_t(p[0] | p[1] << 8);
}

void takeSamples(Audio& a, const unsigned char* p, size_t bytes) {
    const size_t frameBytes = size_t(a.channels) * 2;
    const size_t n = bytes / frameBytes * a.channels;
    a.samples.resize(n);
    for (size_t i = 0; i < n; ++i) a.samples[i] = int16_t(le16(p + 2 * i));
}

std::optional<Audio> readAudio(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "%s: cannot be read\n", path);
        return std::nullopt;
    }
    std::vector<unsigned char> file((std::istreambuf_iterator<char>(in)), {});
    Audio a;
    if (file.size() < 12 || std::memcmp(file.data(), "RIFF", 4) != 0) {
        a.rate = RawRate;
        a.channels = RawChannels;
        takeSamples(a, file.data(), file.size());
        return a;
    }
    if (std::memcmp(file.data() + 8, "WAVE", 4) != 0) {
        std::fprintf(stderr, "%s: a RIFF file but not a WAV file\n", path);
        return std::nullopt;
    }
    uint16_t bits = 0;
    const unsigned char* data = nullptr;
    size_t dataBytes = 0;
    for (size_t pos = 12; pos + 8 <= file.size();) {
        const uint32_t size = le32(&file[pos + 4]);
        const size_t body = pos + 8;
        const size_t have = std::min<size_t>(size, file.size() - body);
        if (std::memcmp(&file[pos], "fmt ", 4) == 0 && have >= 16) {
            a.channels = le16(&file[body + 2]);
            a.rate = le32(&file[body + 4]);
            bits = le16(&file[body + 14]);
        } else if (std::memcmp(&file[pos], "data", 4) == 0) {
            data = &file[body];
            dataBytes = have;  // a header not yet rewritten may understate or overstate it
        }
        if (size > file.size() - body) break;
        pos = body + size + (size & 1);
    }
    if (!data || bits != 16 || a.channels == 0 || a.rate == 0) {
        std::fprintf(stderr, "%s: not a 16-bit PCM WAV file\n", path);
        return std::nullopt;
    }
    takeSamples(a, data, dataBytes);
    return a;
}

std::optional<size_t> firstSound(const Audio& a) {
    for (size_t i = 0; i < a.samples.size(); ++i)
        if (std::abs(int(a.samples[i])) > FirstSoundLevel) return i / a.channels;
    return std::nullopt;
}

// RMS of each of count windows from frame start on.
std::vector<double> envelope(const Audio& a, size_t start, size_t window, size_t count) {
    std::vector<double> env(count);
    for (size_t w = 0; w < count; ++w) {
        double sum = 0;
        const int16_t* p = &a.samples[(start + w * window) * a.channels];
        for (size_t i = 0; i < window * a.channels; ++i) sum += double(p[i]) * p[i];
        env[w] = std::sqrt(sum / double(window * a.channels));
    }
    return env;
}

double correlation(const std::vector<double>& x, const std::vector<double>& y) {
    const double n = double(x.size());
    double mx = 0, my = 0;
    for (size_t i = 0; i < x.size(); ++i) mx += x[i], my += y[i];
    mx /= n, my /= n;
    double sxy = 0, sxx = 0, syy = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        sxy += (x[i] - mx) * (y[i] - my);
        sxx += (x[i] - mx) * (x[i] - mx);
        syy += (y[i] - my) * (y[i] - my);
    }
    return sxx > 0 && syy > 0 ? sxy / std::sqrt(sxx * syy) : 0;
}

// Runs of digital silence in the recording inside windows where the render sounds.
size_t gaps(const Audio& live, size_t start, size_t window, const std::vector<double>& render) {
    double mean = 0;
    for (double v : render) mean += v;
    mean /= double(render.size());
    size_t found = 0, run = 0;
    for (size_t f = 0; f < render.size() * window; ++f) {
        const int16_t* p = &live.samples[(start + f) * live.channels];
        const bool zero = std::all_of(p, p + live.channels, [](int16_t v) { return v == 0; });
        run = zero ? run + 1 : 0;
        if (run == GapFrames && render[f / window] > SoundingShare * mean) ++found;
    }
    return found;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: live_audio_compare RENDER LIVE SECONDS MIN\n");
        return 2;
    }
    const double seconds = std::atof(argv[3]), wanted = std::atof(argv[4]);
    auto render = readAudio(argv[1]), live = readAudio(argv[2]);
    if (!render || !live) return 2;
    if (render->rate != live->rate) {
        std::fprintf(stderr, "the rates differ: %u Hz rendered, %u Hz recorded\n", render->rate,
                     live->rate);
        return 2;
    }
    auto r0 = firstSound(*render), l0 = firstSound(*live);
    if (!r0 || !l0) {
        std::fprintf(stderr, "%s holds no sound\n", !r0 ? argv[1] : argv[2]);
        return 1;
    }
    const size_t window = size_t(std::lround(render->rate * WindowSeconds));
    const size_t count = size_t(std::lround(seconds / WindowSeconds));
    const double rate = render->rate;
    for (auto [a, at, path] : {std::tuple{&*render, *r0, argv[1]}, {&*live, *l0, argv[2]}}) {
        if (a->frames() < at + count * window) {
            std::fprintf(stderr, "%s holds %.2f s from its first sound, %.2f s needed\n", path,
                         double(a->frames() - at) / rate, seconds);
            return 1;
        }
    }
    const auto er = envelope(*render, *r0, window, count);
    const auto el = envelope(*live, *l0, window, count);
    const double c = correlation(er, el);
    const size_t g = gaps(*live, *l0, window, er);
    double sr = 0, sl = 0;
    for (size_t i = 0; i < count; ++i) sr += er[i], sl += el[i];
    std::printf(
        "correlation %.4f over %zu windows of 50 ms; gaps %zu; first sound at %.3f s rendered, "
        "%.3f s recorded; level recorded/rendered %.3f\n",
        c, count, g, double(*r0) / rate, double(*l0) / rate, sr > 0 ? sl / sr : 0.0);
    return c >= wanted && g == 0 ? 0 : 1;
}
