#pragma once
// Practice: the song's tempo from 25 % to 200 % in 5 % steps, through the card's relative
// tempo, and transposition from -12 to +12 semitones (midi/transpose.h), from the Practice
// menu and the keys Up, Down, Shift+Up and Shift+Down on the piano. Both are kept for each
// file (ui/file_memory.h) and come back when it is opened again. The strip's right part shows
// them beside the file's tempo. Everything here runs on the window thread.

#include "platform/pm/pm.h"

#include <string>

constexpr int TEMPO_PERCENT_MIN = 25;
constexpr int TEMPO_PERCENT_MAX = 200;
constexpr int TEMPO_PERCENT_STEP = 5;
constexpr int TEMPO_PERCENT_NORMAL = 100;

constexpr ULONG ID_PRACTICE_STRIP = 1610;
constexpr int PRACTICE_STRIP_CHARS = 30;  // the longest text the strip's part shows
// Its width in the widest character's widths: the strip's font is proportional, and its
// digits and letters take about two thirds of the widest.
constexpr int PRACTICE_STRIP_COLUMNS = PRACTICE_STRIP_CHARS * 2 / 3 + 1;

// Keys of the per-file memory.
constexpr const char* MEMORY_TEMPO = "tempo";          // percent
constexpr const char* MEMORY_TRANSPOSE = "transpose";  // semitones
constexpr const char* MEMORY_ENCODING = "encoding";    // the lyrics' chosen encoding

int PracticeTempoPercent();
// The open file's key in the per-file memory; empty when none is open or it is unreadable.
const std::string& OpenFileHash();
int PracticeTranspose();

// A file was opened: its settings come back (defaults for a file never changed, for one that
// cannot be read, and for values out of range), go to the device and show.
void PracticeFileOpened(HWND client, const std::string& path);
// Before every Play and Continue: the device's relative tempo is set again, whatever a reset
// between the runs did to it.
void PracticeRunStarting();

// IDM_FASTER .. IDM_FORGET_FILE_SETTINGS; false for any other command.
bool PracticeCommand(HWND client, USHORT id);
// Sets the tempo to percent (kept within the range) and remembers it for the file, as
// Faster and Slower do.
void PracticeSetTempo(HWND client, int percent);
// Up, Down, Shift+Up and Shift+Down on the client; TRUE when the key was one of them
// (releases included), FALSE to leave it to the next taker.
BOOL PracticeChar(HWND client, MPARAM mp1, MPARAM mp2);
// Enables the items that can act.
void PracticeInitMenu(HWND menu);

// Creates the strip's text at the first call and places it in the last
// PRACTICE_STRIP_COLUMNS character widths of the strip.
void PlacePracticeStrip(HWND client);
// The file's tempo where playback is, in quarter notes a minute (0: none to show).
void ShowPracticeTempo(HWND client, double fileQpm);

// What the strip shows, e.g. "Tempo 75%  120 qpm  +2 st".
std::string PracticeStripText(int tempoPercent, double fileQpm, int transpose);
// The tempo the device plays for a percentage: "105%" when that is within 0.5 % of what it
// plays (its factor is a whole number of 64ths), else what it plays, "109.4%".
std::string TempoPercentText(int tempoPercent);
