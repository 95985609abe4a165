/*
 * Opens JACK clients and connects their ports, giving each failure as a short reason. openClient
 * silences the library, opens under a name made to fit, and turns the status bits into text on
 * failure. connectPort checks the target port before it asks the server to connect.
 */
#include "devices/jack/jack_client.h"

#include <algorithm>
#include <cstring>

namespace skq::devices::jack {

namespace {

void quiet(const char*) {}

// JACK's status bits as the reason a client did not open.
std::string openFailure(jack_status_t status) {
    // Several bits can be set at once; the first match here is the reason given.
    if (status & JackServerFailed) return "no server running";
    if (status & JackServerError) return "the server refused the client";
    if (status & JackVersionError) return "the server speaks another protocol version";
    if (status & JackNameNotUnique) return "the client name is taken";
    if (status & JackInitFailure) return "the client could not start";
    if (status & JackShmFailure) return "shared memory unavailable";
    return "cannot open a client";
}

// Within JACK's length, with no ':' (which separates a client from its port). JACK makes it
// unique when another client has it.
std::string clientName(const std::string& product, const char* fallback) {
    std::string name = product.empty() ? fallback : product;
    std::replace(name.begin(), name.end(), ':', '-');
    // JACK's size counts the terminating null: a size of 64 leaves 63 characters.
    const size_t max = size_t(jack_client_name_size()) - 1;
    if (name.size() > max) name.resize(max);
    return name;
}

}  // namespace

jack_client_t* openClient(const std::string& product, const char* fallback,
                          const std::string& server, std::string& why) {
    // Set before the open, whose own messages would otherwise be printed; the handlers are
    // process-wide.
    jack_set_error_function(quiet);
    jack_set_info_function(quiet);
    int options = JackNoStartServer;
    // JACK reads the trailing server argument only when this option is set.
    if (!server.empty()) options |= JackServerName;
    jack_status_t status{};
    jack_client_t* client = jack_client_open(clientName(product, fallback).c_str(),
                                             jack_options_t(options), &status, server.c_str());
    if (!client) why = openFailure(status);
    return client;
}

const char* connectPort(jack_client_t* client, jack_port_t* own, const std::string& to,
                        const char* type) {
    jack_port_t* other = jack_port_by_name(client, to.c_str());
    if (!other) return "no such port";
    if (!(jack_port_flags(other) & JackPortIsInput)) return "not an input port";
    if (std::strcmp(jack_port_type(other), type) != 0)
        return std::strcmp(type, JACK_DEFAULT_MIDI_TYPE) == 0 ? "not a MIDI port"
                                                              : "not an audio port";
    // jack_connect also returns non-zero for a connection that already exists, so that case is
    // looked up and counts as success.
    if (jack_connect(client, jack_port_name(own), to.c_str()) != 0 &&
        !jack_port_connected_to(own, to.c_str()))
        return "the server refused the connection";
    return nullptr;
}

}  // namespace skq::devices::jack
