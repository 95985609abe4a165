// DOS's console key test and key read. Keys come from the terminal (raw, no echo, while the
// program runs) or from a script of keys at machine times; extended keys arrive as 0 and then
// their scan code.
#pragma once
#include <cmath>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "machine/pit.h"

namespace skq {

struct ScriptedKey {
    double time_s;
    std::vector<uint8_t> bytes;  // 1 byte, or 0 and a scan code

    // Machine time at which the key is typed, in timer input counts.
    uint64_t atCounts() const { return uint64_t(std::llround(time_s * PitInputHz)); }
};

// Parses SKQ_KEYS: "T:KEY T:KEY ..." with KEY esc, space, enter, f1..f10, up, down, left,
// right, or a single character. Nothing (and a message in error) when the text is malformed.
std::optional<std::vector<ScriptedKey>> parseKeyScript(const std::string& text, std::string& error);

// The keys ready to be read, in order, and the scripted keys still to come.
class KeyQueue {
  public:
    explicit KeyQueue(std::vector<ScriptedKey> script) : script_(std::move(script)) {}
    // Queue the scripted keys due by machine time now.
    void takeDue(uint64_t now);
    // Machine time of the next scripted key still to come.
    std::optional<uint64_t> nextDue() const;
    // Where keys typed on the terminal go.
    std::deque<uint8_t>& ready() { return ready_; }
    bool empty() const { return ready_.empty(); }
    // Whether the script still has keys to come.
    bool scriptLeft() const { return next_ < script_.size(); }
    bool scripted() const { return !script_.empty(); }
    uint8_t pop();

  private:
    std::vector<ScriptedKey> script_;
    size_t next_ = 0;
    std::deque<uint8_t> ready_;
};

// Turns terminal input bytes into DOS key bytes: cursor and function key escape sequences become
// 0 and a scan code, a lone ESC stays 1Bh.
class KeyDecoder {
  public:
    // Feed bytes read from the terminal; complete keys go to out. A lone ESC is held until
    // flush() says no more bytes followed it.
    void feed(const uint8_t* data, size_t n, std::deque<uint8_t>& out);
    void flush(std::deque<uint8_t>& out);
    bool pending() const { return !buf_.empty(); }

  private:
    std::vector<uint8_t> buf_;
};

}  // namespace skq
