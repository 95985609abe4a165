// General MIDI name tables for the event trace.
#pragma once

namespace skq::player {

extern const char* const melodicnames[128];
extern const char* const percussivenames[128];

}  // namespace skq::player
