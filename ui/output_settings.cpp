/*
 * Carries a choice of MIDI outputs and input between the profile, the output queue and the caller
 * as lines of text. The profile holds the outputs as one string with a newline between names;
 * OutputSetOutputs takes the same list with a last line "in=" and the input. ApplyStartupOutputs
 * and UseOutputs send a choice and remember it for the session, and ReadOutputs parses the queue's
 * report and adds what was chosen. Names read from the profile must pass ValidOutputName before
 * they are used.
 */
#include "ui/output_settings.h"

#include "mpu/message_box.h"
#include "mpu/output_queue.h"
#include "ui/app.h"
#include "ui/settings.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace {

constexpr const char* PORT_KINDS[] = {"alsa:", "jack:", "rawmidi:"};
// The outputs without an argument: the synth, and nothing at all.
constexpr const char* PLAIN_OUTPUTS[] = {"synth", "null"};
// Room for a long list of ports by name.
constexpr ULONG PROFILE_TEXT_BYTES = 16384;

// What this session chose last, missing outputs included, for the dialog to show while the
// environment decides and the profile is not written.
OutputChoice sessionChoice;
bool sessionChose = false;

// Splits at newlines and drops empty lines: "synth\n\nnull" gives two names.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        // Clamped to the size, since the last line may have no newline: npos + 1 would wrap start
        // to 0 and the loop would never end.
        const size_t end = std::min(text.find('\n', start), text.size());
        if (end > start)
            lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string Joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += (text.empty() ? "" : "\n") + line;
    return text;
}

// Makes a reason fit to stand before another sentence in a box; an empty one stays empty.
std::string Sentence(std::string text)
{
    if (!text.empty())
        text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    if (!text.empty() && text.back() != '.')
        text += '.';
    return text;
}

}  // namespace

bool ValidOutputName(const std::string& name, bool input)
{
    if (input && name.empty())
        return true;
    if (!input && std::find(std::begin(PLAIN_OUTPUTS), std::end(PLAIN_OUTPUTS), name) != std::end(PLAIN_OUTPUTS))
        return true;
    // A newline would split the name in two in the profile and in the list sent to the queue.
    if (name.find('\n') != std::string::npos)
        return false;
    for (const char* kind : PORT_KINDS) {
        const std::string prefix = kind;
        // A kind needs an argument: "alsa:" alone is refused. "synth" asked for as an input
        // matches no kind and is refused here too.
        if (name.size() > prefix.size() && name.starts_with(prefix))
            return true;
    }
    return false;
}

bool LoadOutputChoice(OutputChoice& choice)
{
    std::string text(PROFILE_TEXT_BYTES, '\0');
    // The length counts the terminating null, so 1 is an empty string.
    if (PrfQueryProfileString(hini, PROFILE_APP, KEY_MIDI_OUTPUTS, "", text.data(), PROFILE_TEXT_BYTES) <= 1)
        return false;
    OutputChoice read;
    read.outputs = Lines(text.c_str());
    if (read.outputs.empty())
        return false;
    // One bad name refuses the whole list; choice is written only at the end, so the caller's
    // value survives each false return.
    for (const std::string& name : read.outputs)
        if (!ValidOutputName(name, false))
            return false;
    char input[1024] = {};
    PrfQueryProfileString(hini, PROFILE_APP, KEY_MIDI_INPUT, "", input, sizeof input);
    // A bad input alone leaves MIDI IN as the open made it, not the outputs.
    read.input = ValidOutputName(input, true) ? input : "";
    choice = read;
    return true;
}

void SaveOutputChoice(const OutputChoice& choice)
{
    PrfWriteProfileString(hini, PROFILE_APP, KEY_MIDI_OUTPUTS, Joined(choice.outputs).c_str());
    PrfWriteProfileString(hini, PROFILE_APP, KEY_MIDI_INPUT, choice.input.c_str());
}

const char* OutputsEnvironment()
{
    // A variable set to the empty string counts as not set.
    const char* value = std::getenv("TARNELIO_MIDI_OUT");
    return value && *value ? "TARNELIO_MIDI_OUT" : nullptr;
}

void ApplyStartupOutputs()
{
    OutputChoice choice;
    if (OutputsEnvironment() || !LoadOutputChoice(choice))
        return;
    std::string lines = Joined(choice.outputs) + "\nin=" + choice.input;
    char reason[1024] = {};
    if (OutputSetOutputs(lines.c_str(), reason, sizeof reason) == MPUERR_NO_OUTPUT)
        MessageBoxWarn("Warning", (Sentence(reason) + " The other outputs play.").c_str());
    sessionChoice = choice;
    sessionChose = true;
}

bool ReadOutputs(OutputsNow& now)
{
    const std::string text = OutputReadOutputs();
    if (text.empty())
        return false;
    // Cleared first, as the loop appends to the lists.
    now = OutputsNow{};
    for (const std::string& line : Lines(text)) {
        // Split at the first space only, since port names may hold spaces: "out alsa:My Synth:Port
        // 1" gives "out" and "alsa:My Synth:Port 1".
        const size_t space = line.find(' ');
        if (space == std::string::npos)
            continue;
        const std::string what = line.substr(0, space);
        const std::string name = line.substr(space + 1);
        if (what == "use" && name.starts_with("in="))
            now.inUse.input = name.substr(3);
        else if (what == "use")
            now.inUse.outputs.push_back(name);
        else if (what == "out")
            now.outputs.push_back(name);
        else if (what == "in")
            now.inputs.push_back(name);
    }
    now.chosen = now.inUse;
    if (sessionChose)
        now.chosen = sessionChoice;
    else if (OutputChoice kept; !OutputsEnvironment() && LoadOutputChoice(kept))
        now.chosen = kept;
    return true;
}

bool UseOutputs(const OutputChoice& choice)
{
    const std::string lines = Joined(choice.outputs) + "\nin=" + choice.input;
    char reason[1024] = {};
    const ULONG rc = OutputSetOutputs(lines.c_str(), reason, sizeof reason);
    // A refusal returns before anything is remembered or saved; MPUERR_NO_OUTPUT goes on, because
    // the rest of the choice applies.
    if (rc != 0 && rc != MPUERR_NO_OUTPUT) {
        MessageBoxWarn("Error", (Sentence(reason) + " The outputs in use play on.").c_str());
        return false;
    }
    sessionChoice = choice;
    sessionChose = true;
    if (!OutputsEnvironment())
        SaveOutputChoice(choice);
    if (rc == MPUERR_NO_OUTPUT) {
        MessageBoxWarn("Warning", (Sentence(reason) + " The other outputs play.").c_str());
        return false;
    }
    return true;
}
