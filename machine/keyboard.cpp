#include "machine/keyboard.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <sstream>

namespace skq {

namespace {

constexpr uint8_t Esc = 0x1B;
constexpr uint8_t Space = 0x20;
constexpr uint8_t Enter = 0x0D;
constexpr uint8_t Backspace = 0x08;
constexpr uint8_t TerminalBackspace = 0x7F;

// Scan codes of the extended keys (what DOS gives after a 0).
namespace scancode {
constexpr uint8_t F1 = 0x3B;  // F1 to F10 run on from here
constexpr uint8_t F6 = 0x40;
constexpr uint8_t Home = 0x47;
constexpr uint8_t Up = 0x48;
constexpr uint8_t PageUp = 0x49;
constexpr uint8_t Left = 0x4B;
constexpr uint8_t Right = 0x4D;
constexpr uint8_t End = 0x4F;
constexpr uint8_t Down = 0x50;
constexpr uint8_t PageDown = 0x51;
constexpr uint8_t Insert = 0x52;
constexpr uint8_t Delete = 0x53;
}  // namespace scancode

struct NamedKey {
    const char* name;
    uint8_t scan;  // 0: an ordinary key whose code is `code`
    uint8_t code;
};

constexpr NamedKey NamedKeys[] = {
    {"esc", 0, Esc},
    {"space", 0, Space},
    {"enter", 0, Enter},
    {"up", scancode::Up, 0},
    {"down", scancode::Down, 0},
    {"left", scancode::Left, 0},
    {"right", scancode::Right, 0},
    {"f1", scancode::F1, 0},
    {"f2", scancode::F1 + 1, 0},
    {"f3", scancode::F1 + 2, 0},
    {"f4", scancode::F1 + 3, 0},
    {"f5", scancode::F1 + 4, 0},
    {"f6", scancode::F6, 0},
    {"f7", scancode::F6 + 1, 0},
    {"f8", scancode::F6 + 2, 0},
    {"f9", scancode::F6 + 3, 0},
    {"f10", scancode::F6 + 4, 0},
};

std::optional<std::vector<uint8_t>> keyBytes(const std::string& key) {
    if (key.size() == 1) return std::vector<uint8_t>{uint8_t(key[0])};
    std::string lower = key;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    for (const auto& k : NamedKeys) {
        if (lower != k.name) continue;
        if (k.scan != 0) return std::vector<uint8_t>{0, k.scan};
        return std::vector<uint8_t>{k.code};
    }
    return std::nullopt;
}

// Scan code of a CSI sequence "ESC [ params final", or 0 when it is not a key we know.
uint8_t csiScan(const std::string& params, char final) {
    switch (final) {
        case 'A':
            return scancode::Up;
        case 'B':
            return scancode::Down;
        case 'C':
            return scancode::Right;
        case 'D':
            return scancode::Left;
        case 'H':
            return scancode::Home;
        case 'F':
            return scancode::End;
        case 'P':
            return scancode::F1;  // F1 to F4 with a modifier: ESC [ 1 ; 2 P
        case 'Q':
            return scancode::F1 + 1;
        case 'R':
            return scancode::F1 + 2;
        case 'S':
            return scancode::F1 + 3;
        case '~':
            break;
        default:
            return 0;
    }
    const int n = std::atoi(params.c_str());  // the first parameter; modifiers are ignored
    switch (n) {
        case 1:
        case 7:
            return scancode::Home;
        case 2:
            return scancode::Insert;
        case 3:
            return scancode::Delete;
        case 4:
        case 8:
            return scancode::End;
        case 5:
            return scancode::PageUp;
        case 6:
            return scancode::PageDown;
        case 11:
        case 12:
        case 13:
        case 14:
        case 15:
            return uint8_t(scancode::F1 + n - 11);  // F1-F5
        case 17:
        case 18:
        case 19:
        case 20:
        case 21:
            return uint8_t(scancode::F6 + n - 17);  // F6-F10
        default:
            return 0;
    }
}

// "ESC O x" keys use the same final letters as the CSI ones, without parameters.
uint8_t ss3Scan(char c) {
    return csiScan("", c);
}

}  // namespace

std::optional<std::vector<ScriptedKey>> parseKeyScript(const std::string& text,
                                                       std::string& error) {
    std::vector<ScriptedKey> keys;
    std::istringstream in(text);
    std::string item;
    while (in >> item) {
        const auto colon = item.find(':');
        if (colon == std::string::npos || colon == 0 || colon + 1 >= item.size()) {
            error = "\"" + item + "\" is not TIME:KEY";
            return std::nullopt;
        }
        const std::string time_text = item.substr(0, colon);
        char* end = nullptr;
        const double t = std::strtod(time_text.c_str(), &end);
        if (end != time_text.c_str() + time_text.size() || !(t >= 0) || t > 1e6) {
            error = "\"" + time_text + "\" is not a time in seconds";
            return std::nullopt;
        }
        auto bytes = keyBytes(item.substr(colon + 1));
        if (!bytes) {
            error = "\"" + item.substr(colon + 1) + "\" is not a key name";
            return std::nullopt;
        }
        keys.push_back({t, *bytes});
    }
    std::stable_sort(keys.begin(), keys.end(), [](const ScriptedKey& a, const ScriptedKey& b) {
        return a.time_s < b.time_s;
    });
    return keys;
}

void KeyDecoder::feed(const uint8_t* data, size_t n, std::deque<uint8_t>& out) {
    for (size_t i = 0; i < n; ++i) {
        const uint8_t b = data[i];
        if (buf_.empty()) {
            if (b == Esc) {
                buf_.push_back(b);
            } else {
                out.push_back(b == TerminalBackspace ? Backspace : b);
            }
            continue;
        }
        if (buf_.size() == 1) {
            if (b == '[' || b == 'O') {
                buf_.push_back(b);
            } else {
                // ESC followed by something else: the ESC was a key of its own.
                out.push_back(Esc);
                buf_.clear();
                --i;  // look at b again as the start of a key
            }
            continue;
        }
        buf_.push_back(b);
        uint8_t scan = 0;
        bool done = false;
        if (buf_[1] == 'O') {
            scan = ss3Scan(char(b));
            done = true;
        } else if (buf_.size() == 3 && b == '[') {
            // Linux console F1 to F5: ESC [ [ A .. E
        } else if (buf_.size() == 4 && buf_[2] == '[') {
            if (b >= 'A' && b <= 'E') scan = uint8_t(scancode::F1 + (b - 'A'));
            done = true;
        } else if (b >= '@' && b <= '~') {  // the final byte of a CSI sequence
            scan = csiScan(std::string(buf_.begin() + 2, buf_.end() - 1), char(b));
            done = true;
        } else if (buf_.size() > 16) {
            done = true;  // runaway sequence: dropped
        }
        if (done) {
            if (scan != 0) {
                out.push_back(0);
                out.push_back(scan);
            }
            buf_.clear();
        }
    }
}

void KeyDecoder::flush(std::deque<uint8_t>& out) {
    // What is held is not a whole sequence: hand it over as the keys it was typed as.
    for (uint8_t b : buf_) out.push_back(b);
    buf_.clear();
}

void KeyQueue::takeDue(uint64_t now) {
    while (next_ < script_.size() && script_[next_].atCounts() <= now) {
        for (uint8_t b : script_[next_].bytes) ready_.push_back(b);
        ++next_;
    }
}

std::optional<uint64_t> KeyQueue::nextDue() const {
    if (next_ < script_.size()) return script_[next_].atCounts();
    return std::nullopt;
}

uint8_t KeyQueue::pop() {
    const uint8_t b = ready_.front();
    ready_.pop_front();
    return b;
}

}  // namespace skq
