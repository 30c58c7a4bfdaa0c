#pragma once
// Where MIDI OUT goes and what plays into MIDI IN, as the user chose: kept in the profile by
// name ("synth", "alsa:CLIENT NAME:PORT NAME", "jack:CLIENT:PORT", "rawmidi:/dev/..."), so
// that a device plugged in again is found again; applied at start, changed by the MIDI
// Outputs dialog. TARNELIO_MIDI_OUT, when set, decides at every start instead: a change then
// lasts for the session and is not kept.

#include <string>
#include <vector>

struct OutputChoice {
    std::vector<std::string> outputs;  // at least one
    std::string input;                 // empty: nothing at MIDI IN
    friend bool operator==(const OutputChoice&, const OutputChoice&) = default;
};

// What the device uses now and what the machine has to choose from.
struct OutputsNow {
    OutputChoice inUse;
    // What was chosen, those not there now included: this session's last choice, else the
    // profile's, else what is in use.
    OutputChoice chosen;
    std::vector<std::string> outputs;
    std::vector<std::string> inputs;
};

// True for a name of an output ("synth", or a kind and its argument) or, with input set, of
// a MIDI IN source (no synth; the empty name is none).
bool ValidOutputName(const std::string& name, bool input);

// The profile's choice; false when the profile has none, or a value that is no choice (then
// the outputs of the open play on).
bool LoadOutputChoice(OutputChoice& choice);
void SaveOutputChoice(const OutputChoice& choice);

// "TARNELIO_MIDI_OUT" when it is set, else null.
const char* OutputsEnvironment();

// At start, after the output has opened: the profile's choice unless the environment
// decides. An output that is not there is said in a box captioned "Warning"; the others play.
void ApplyStartupOutputs();

// False with no output open.
bool ReadOutputs(OutputsNow& now);

// Makes choice the outputs at once, while a song plays, and keeps it (unless the environment
// decides), so that an output that is not there now is looked for at the next start. One that
// cannot be opened is said in a box captioned "Warning" and left out, the others apply; false
// then, and when the device refuses the choice (said in a box captioned "Error").
bool UseOutputs(const OutputChoice& choice);
