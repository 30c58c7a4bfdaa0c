#include "platform/mpu401/sink.h"

namespace mpu401 {

// Each kind is defined in sinks/<name>.cpp as `extern const sink_kind <name>_sink_kind`.
// Adding a sink: one declaration here and one entry in the list below.
extern const sink_kind null_sink_kind;
extern const sink_kind smf_sink_kind;
extern const sink_kind synth_sink_kind, wav_sink_kind;
extern const sink_kind alsa_sink_kind, rawmidi_sink_kind, jack_sink_kind;

namespace {

std::vector<sink_kind>& all_kinds() {
    static std::vector<sink_kind> kinds = {
        null_sink_kind,
        smf_sink_kind,
        synth_sink_kind, wav_sink_kind,
        alsa_sink_kind, rawmidi_sink_kind, jack_sink_kind,
    };
    return kinds;
}

}  // namespace

const std::vector<sink_kind>& sink_kinds() { return all_kinds(); }

void register_sink_kind(const sink_kind& kind) { all_kinds().push_back(kind); }

const sink_kind* find_sink_kind(const std::string& name) {
    for (const sink_kind& kind : sink_kinds()) {
        if (name == kind.name) return &kind;
    }
    return nullptr;
}

}  // namespace mpu401
