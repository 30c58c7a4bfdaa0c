#pragma once
// Recording what leaves MIDI OUT (the file, the mouse, the keyboards) to a Standard MIDI File
// chosen in a save dialog, from "Record..." until "Stop Recording", with the REC lamp lit
// meanwhile. The device keeps the file valid while it runs; this side chooses the file, asks
// before one is replaced and shows what went wrong. Window thread only.

// File > Record...: the save dialog, the question before an existing file is replaced, then
// the start; a refusal is shown in an "Error" box and nothing else changes. Does nothing
// while a recording runs.
void Record();
// File > Stop Recording, and the window's close: ends the recording once its file is on
// disk (a write that failed meanwhile is shown). Does nothing while none runs.
void StopRecording();
bool Recording();
