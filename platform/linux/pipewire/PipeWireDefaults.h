#pragma once
// PipeWireDefaults: the nodes a PipeWire daemon's session manager names as the defaults, where a
// program records from and plays to (the "default" metadata's default.audio.source and
// default.audio.sink, which WirePlumber keeps).
//
//   PipeWireDefaultNodes named = AskPipeWireDefaults();   // throws PipeWireError: no daemon
//   named.audioSource;   // "alsa_input.usb-..." (a node.name), or "" when none is named
//
// Threads: any thread but the PipeWire thread; it waits for the daemon's answers.

#include <string>

namespace Quolin::Linux {

struct PipeWireDefaultNodes {
    std::string audioSource;  // a node.name; "" when none is named
    std::string audioSink;
};

// Asks the default daemon (PipeWireCore::Default). Throws PipeWireError when no daemon answers.
// Without a session manager nothing is named.
PipeWireDefaultNodes AskPipeWireDefaults();

}  // namespace Quolin::Linux
