#pragma once
// The settings profile: its application name and keys, the settings read at startup, and the
// settings file's problems shown to the user.

#include "platform/pm/pm.h"
#include "platform/pm/profile.h"

constexpr PSZ PROFILE_APP = "Tarnelio";
constexpr PSZ KEY_VELOCITY = "Velo";       // int32 keyVelocity
constexpr PSZ KEY_FILTER = "Filter";       // uint16 filterFlags
constexpr PSZ KEY_MAIN_WINDOW = "MWPos";   // placement of the main frame
constexpr PSZ KEY_VELOCITY_DLG = "VWPos";  // placement of the Key Velocity dialog
constexpr PSZ KEY_FILTERS_DLG = "FWPos";   // placement of the Filters dialog
constexpr PSZ KEY_OPEN_DIR = "OpenDir";    // directory of the last file opened, with its "/"
constexpr PSZ KEY_HELP_WINDOW = "HelpWSize";  // int32 width and height of the help window
constexpr PSZ KEY_SHOW_NOTES = "ShowNotes";    // int32 1: the piano lights what sounds, 0: not
constexpr PSZ KEY_LYRICS_WINDOW = "LyricsWPos";  // placement of the lyrics window
constexpr PSZ KEY_LYRICS_FULL = "LyricsFull";    // int32 1: the lyrics window fills its screen
constexpr PSZ KEY_KEY_OCTAVE = "KeyOctave";    // int32 the computer keyboard's octave, 1..6
constexpr PSZ KEY_RECENT_FILES = "RecentFiles";  // the files opened last (ui/recent_files.h)
constexpr PSZ KEY_NOTE_NAMES = "NoteNames";    // int32 1: each C shows its name, 0: not
constexpr PSZ KEY_RECORD_DIR = "RecordDir";    // folder of the last recording, with its "/"
// The synth's sound (ui/sound_settings.h); a bad value reads as its default.
constexpr PSZ KEY_SOUND_FONT = "SoundFont";     // the SoundFont's path; none: the system's default
constexpr PSZ KEY_SOUND_GAIN = "SoundGain";     // int32 gain x 1000, 0..10000
constexpr PSZ KEY_SOUND_REVERB = "SoundReverb"; // int32 1 on, 0 off
constexpr PSZ KEY_SOUND_CHORUS = "SoundChorus"; // int32 1 on, 0 off
constexpr PSZ KEY_AUDIO_OUT = "AudioOut";       // "pulseaudio", "alsa" or "jack"; none: the first that opens
constexpr PSZ KEY_RESET_KIND = "ResetKind";     // int32 0 controllers only, 1 GM, 2 GS, 3 XG
constexpr PSZ KEY_EXPORT_DIR = "ExportDir";      // folder of the last audio file exported, with its "/"
// Where MIDI OUT goes and MIDI IN comes from, by name (ui/output_settings.h).
constexpr PSZ KEY_MIDI_OUTPUTS = "MidiOutputs";  // one a line: "synth", "null", "alsa:CLIENT:PORT", "jack:PORT", "rawmidi:PATH"
constexpr PSZ KEY_MIDI_INPUT = "MidiInput";      // one such name; empty: none

// Reads "Velo" and "Filter" from the profile into keyVelocity and filterFlags; a value
// missing, of another size or out of range reads as its default (127, no filters).
void LoadSettings();

// From now on, each problem with the settings file (it cannot be used, or a write to it failed)
// is shown once in a box captioned "Warning": started from a desktop menu, nobody reads
// standard error. Those met before (at the open) are shown at once. Called once the frame
// exists, so that it owns the boxes.
void ShowProfileProblems();
