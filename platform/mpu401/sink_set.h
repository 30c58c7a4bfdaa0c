#pragma once
// The set of MIDI OUT sinks and the MIDI IN source as a text of lines, for the driver's
// requests that change it while the device plays (driver.h: DRIVER_FN_SET_OUTPUTS): each
// line a sink "NAME[:ARGUMENT]" as in the configuration string, or "in=SOURCE" ("in=" alone:
// nothing at MIDI IN). And what the machine has now to choose from, named so that a port
// is found again by its name after a replug: "synth", "alsa:CLIENT NAME:PORT NAME",
// "jack:CLIENT:PORT", "rawmidi:/dev/...".

#include "platform/mpu401/config.h"

#include <optional>
#include <string>
#include <vector>

namespace mpu401 {

struct output_set {
    std::vector<sink_choice> sinks;
    std::optional<source_choice> input;  // none: nothing at MIDI IN
};

// False with a one-line reason for an unknown sink or source kind, or a line that is an
// option other than in=.
bool parse_output_set(const std::string& text, output_set& set, std::string& error);

// The line that names a sink or source: NAME, or NAME:ARGUMENT.
std::string choice_line(const std::string& name, const std::string& argument);

// What can be chosen now: the synth, the ALSA sequencer ports that take (or, for inputs,
// give) MIDI, the JACK MIDI ports of other clients, the raw MIDI device files. Ports of
// this program's own clients are left out.
std::vector<std::string> available_outputs();
std::vector<std::string> available_inputs();

}  // namespace mpu401
