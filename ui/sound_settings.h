#pragma once
// The synth's sound as the user chose it: kept in the profile, applied at start, changed by
// the Sound dialog and by a SoundFont dropped on the window. TARNELIO_SOUNDFONT and
// TARNELIO_MIDI_OUT, when set, decide the sound at every start instead: a change then lasts
// for the session and is not kept.

#include "midi/song_reset.h"

#include <string>
#include <vector>

constexpr int DEFAULT_GAIN_MILLI = 400;  // the synth's own default gain, 0.4
constexpr int MAX_GAIN_MILLI = 10000;

struct SoundChoice {
    std::string soundFont;  // empty: the system's default SoundFont
    int gainMilli = DEFAULT_GAIN_MILLI;
    bool reverb = true;
    bool chorus = true;
    std::string audio;      // "pulseaudio", "alsa", "jack"; empty: the first that opens
    SongResetKind reset = SongResetKind::none;
};

// The profile's choice; a key missing or out of range reads as its default.
SoundChoice LoadSoundChoice();
void SaveSoundChoice(const SoundChoice& choice);

// The environment variable that decides the sound, or null when none is set.
const char* SoundEnvironment();

// At start, after the output has opened: the reset kind, and the profile's sound unless the
// environment decides it. A SoundFont of the profile's that fails leaves the default playing.
void ApplyStartupSound();

// What the synth plays with now; false when no synth plays (other outputs were chosen).
bool ReadSound(SoundChoice& inUse);

// Makes choice the synth's sound at once (keeping the song's place and the channels'
// state) and keeps it unless the environment decides. A refusal (not a SoundFont, a file
// that fails to load, an audio output that does not open) is shown in a box captioned
// "Error"; the sound in use plays on and false is returned.
bool UseSound(const SoundChoice& choice);

// The SoundFonts installed where Debian's packages put them (/usr/share/sounds/sf2 and
// sf3), each once however many links name it.
std::vector<std::string> InstalledSoundFonts();

// True for a file named .sf2 or .sf3, or one that begins as a SoundFont does (RIFF sfbk).
bool LooksLikeSoundFont(const char* path);

// A SoundFont dropped on the window becomes the synth's, as if chosen in the Sound dialog.
void UseDroppedSoundFont(const char* path);
