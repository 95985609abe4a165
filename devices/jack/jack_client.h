// What the JACK MIDI device and JACK audio share: opening a client (never a server), its name
// from the device's product, why an open failed, and connecting one of its ports to another.
#pragma once
#include <jack/jack.h>

#include <string>

namespace skq::devices::jack {

// A client named from the device's product (fallback when it has none) on server (empty:
// JACK's default). No server is started. Nothing, with why set ("no server running"), when it
// does not open. JACK's own messages are silenced: the kit says each fault once.
jack_client_t* openClient(const std::string& product, const char* fallback,
                          const std::string& server, std::string& why);

// Why own cannot be connected to the port named to (of type, e.g. JACK_DEFAULT_AUDIO_TYPE), or
// nothing when it was connected (or already was).
const char* connectPort(jack_client_t* client, jack_port_t* own, const std::string& to,
                        const char* type);

}  // namespace skq::devices::jack
