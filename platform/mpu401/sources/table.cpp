/*
 * Keeps the list of MIDI IN source kinds, built from the built-in ones on first use, extended by
 * registration and searched by exact name.
 */
#include "platform/mpu401/source.h"

namespace mpu401 {

// Each kind is defined in sources/<name>.cpp as `extern const source_kind <name>_source_kind`.
extern const source_kind alsa_source_kind, rawmidi_source_kind, jack_source_kind;

namespace {

std::vector<source_kind>& all_kinds() {
    static std::vector<source_kind> kinds = {
        alsa_source_kind, rawmidi_source_kind, jack_source_kind,
    };
    return kinds;
}

}  // namespace

const std::vector<source_kind>& source_kinds() { return all_kinds(); }

void register_source_kind(const source_kind& kind) { all_kinds().push_back(kind); }

// The first match wins, so a kind registered under a built-in's name is never found.
const source_kind* find_source_kind(const std::string& name) {
    for (const source_kind& kind : source_kinds()) {
        if (name == kind.name) return &kind;
    }
    return nullptr;
}

}  // namespace mpu401
