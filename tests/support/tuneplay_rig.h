// Running tuneplay end to end against capture devices: a driver configuration written into a
// temporary folder, the capture logs read back as calls and as whole MIDI messages, and the
// text screen that SKQ_SCREEN leaves.
#pragma once
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "records/midi.h"
#include "support/run.h"

namespace skq::test {

// One msMIDImsg call as the capture backend logs it.
struct CaptureCall {
    double time_s = 0;
    std::vector<uint8_t> bytes;
};

// One whole message of the stream that the device received.
struct CapturedMessage {
    double time_s = 0;
    std::vector<uint8_t> bytes;
};

inline std::vector<CaptureCall> readCapture(const std::filesystem::path& path) {
    std::vector<CaptureCall> calls;
    std::istringstream in(readFile(path));
    std::string line;
    while (std::getline(in, line)) {
        const auto tab = line.find('\t');
        if (tab == std::string::npos) continue;
        CaptureCall call;
        call.time_s = std::stod(line.substr(0, tab));
        std::istringstream hex(line.substr(tab + 1));
        std::string b;
        while (hex >> b) call.bytes.push_back(uint8_t(std::stoul(b, nullptr, 16)));
        calls.push_back(call);
    }
    return calls;
}

// Reassembles the byte stream of the calls into whole channel messages, with running status and
// messages split over calls. Real-time bytes (F8h and up) come out alone, without breaking the
// running status; with keep_realtime false they are dropped.
inline std::vector<CapturedMessage> reassemble(const std::vector<CaptureCall>& calls,
                                               bool keep_realtime = false) {
    std::vector<CapturedMessage> out;
    uint8_t running = 0;
    CapturedMessage cur;
    for (const auto& call : calls) {
        for (uint8_t b : call.bytes) {
            if (b >= 0xF8) {
                if (keep_realtime) out.push_back({call.time_s, {b}});
                continue;
            }
            if (b & 0x80) {
                cur.bytes.clear();
                if (b >= 0xF0) {
                    running = 0;
                    out.push_back({call.time_s, {b}});
                    continue;
                }
                running = b;
                cur = {call.time_s, {b}};
                continue;
            }
            if (cur.bytes.empty()) {
                if (!running) continue;  // a stray data byte
                cur = {call.time_s, {running}};
            }
            cur.bytes.push_back(b);
            if (cur.bytes.size() == 1 + midi::dataBytes(cur.bytes[0])) {
                out.push_back(cur);
                cur.bytes.clear();
            }
        }
    }
    return out;
}

inline std::vector<std::vector<uint8_t>> messageBytes(const std::vector<CapturedMessage>& msgs) {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& m : msgs) out.push_back(m.bytes);
    return out;
}

inline std::string hexBytes(const std::vector<uint8_t>& bytes) {
    std::string s;
    char buf[4];
    for (uint8_t b : bytes) {
        std::snprintf(buf, sizeof buf, "%s%02x", s.empty() ? "" : " ", b);
        s += buf;
    }
    return s;
}

// The text screen as SKQ_SCREEN writes it: 25 rows of 80 characters, then 25 rows of 80
// attribute bytes in hex.
struct Screen {
    std::vector<std::string> chars;
    std::vector<std::vector<uint8_t>> attrs;

    static Screen parse(const std::string& dump) {
        Screen s;
        std::istringstream in(dump);
        std::string line;
        for (int row = 0; row < 25 && std::getline(in, line); ++row) {
            line.resize(80, ' ');
            s.chars.push_back(line);
        }
        for (int row = 0; row < 25 && std::getline(in, line); ++row) {
            std::vector<uint8_t> a;
            std::string digits;
            for (char c : line) {
                if (c != ' ') digits.push_back(c);
            }
            for (size_t i = 0; i + 1 < digits.size(); i += 2) {
                a.push_back(uint8_t(std::stoul(digits.substr(i, 2), nullptr, 16)));
            }
            a.resize(80, 0);
            s.attrs.push_back(a);
        }
        return s;
    }
    std::string text(int row, int col, int n) const { return chars.at(row).substr(col, n); }
    uint8_t attr(int row, int col) const { return attrs.at(row).at(col); }
};

// A temporary folder with a driver configuration of capture devices, and tuneplay run in it.
class TuneplayRig {
  public:
    // A MIDI capture device; gives its index. extra: more TOML lines of its table.
    int addDevice(int preference = 0, const std::string& extra = "") {
        const int index = int(devices_.size());
        const auto log = tmp_ / ("capture" + std::to_string(index) + ".log");
        std::ostringstream t;
        t << "[[device]]\nclass = \"midi\"\nproduct = \"Capture " << index
          << "\"\npreference = " << preference
          << "\ntimer_ticks = 0\nbackend = \"capture\"\ncapture = \"" << log.string() << "\"\n"
          << extra << "\n";
        devices_.push_back(t.str());
        logs_.push_back(log);
        return index;
    }

    std::filesystem::path write(const std::string& name, const std::string& bytes) const {
        return tmp_.write(name, bytes);
    }
    const std::filesystem::path& dir() const { return tmp_.path(); }
    std::filesystem::path screenFile() const { return tmp_ / "screen.txt"; }

    RunResult play(const std::vector<std::string>& args,
                   std::map<std::string, std::string> env = {}) {
        if (devices_.empty()) addDevice();
        std::string config;
        for (const auto& d : devices_) config += d + "\n";
        env["SKQ_DRIVER_CONFIG"] = tmp_.write("driver.toml", config).string();
        RunOptions options;
        options.env = std::move(env);
        options.cwd = tmp_.path();
        options.timeout_s = 60;
        return run("tuneplay", args, options);
    }

    std::vector<CaptureCall> calls(int device = 0) const { return readCapture(logs_.at(device)); }
    std::vector<CapturedMessage> messages(int device = 0, bool keep_realtime = false) const {
        return reassemble(calls(device), keep_realtime);
    }
    Screen screen() const { return Screen::parse(readFile(screenFile())); }

  private:
    TempDir tmp_;
    std::vector<std::string> devices_;
    std::vector<std::filesystem::path> logs_;
};

}  // namespace skq::test
