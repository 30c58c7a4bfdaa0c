#pragma once
// The piano lights what sounds: once a frame the window reads what left MIDI OUT (the
// driver's report, as heard) and repaints only the keys that changed, each in its channel's
// colour. Everything here runs on the window thread.

#include "mpu/mpu.h"
#include "platform/pm/pm.h"

#include <cstdint>

constexpr ULONG TID_NOTE_LIGHTS = 0x4E4C;  // the client's timer
// While keys are lit or may light soon: a little under a 60 Hz display's 16.7 ms, so that a
// key changes within a frame of its note although the tick, its paint and the loop take time.
constexpr ULONG NOTE_LIGHTS_FRAME_MS = 15;
// While nothing sounds: notes that reach MIDI OUT without the window's doing (MIDI thru)
// light at most this late, and an idle window wakes 5 times a second.
constexpr ULONG NOTE_LIGHTS_IDLE_MS = 200;
// Frames without a change and nothing lit before the timer slows to the idle poll.
constexpr int NOTE_LIGHTS_QUIET_FRAMES = 30;

// The colours of one channel, 0xRRGGBB: the face of a white key and of a black key, held by
// a note and held only by a pedal (paler: halfway to the key's resting colour).
struct ChannelColours {
    uint32_t whiteHeld;
    uint32_t whitePedal;
    uint32_t blackHeld;
    uint32_t blackPedal;
};
extern const ChannelColours channelColours[16];

// The key's colour for a report byte (MPU_KEY_*); 0xFFFFFFFF for a silent key.
constexpr uint32_t NO_LIGHT = 0xFFFFFFFF;
uint32_t KeyLightColour(BYTE state, bool blackKey);

// The report read last (all silent while Show Notes is off), and what the keys show for it:
// its bytes, but a mouse note that only the piano's button 2 holds shows as a pedal's.
extern MpuSounding shownSounding;
extern BYTE litKeys[128];
extern bool showNotes;

// WM_CREATE: reads "ShowNotes" (missing or not 0 or 1: on), ticks the menu item and starts
// the timer.
void StartNoteLights(HWND hwnd);
// Something may light soon (Play, Continue, a mouse note): the timer runs at the frame rate.
void WakeNoteLights(HWND hwnd);
// The main window's mouse messages, after the keyboard playing has had them: button 2 is
// the piano's sustain, button 1's key the one it does not hold.
void NoteLightsMouse(HWND hwnd, ULONG msg, MPARAM mp1);
// WM_TIMER with TID_NOTE_LIGHTS: reads the report and invalidates the keys that changed.
void NoteLightsTimer(HWND hwnd);
// The timer's period now; 0 while it does not run.
ULONG NoteLightsPeriodMs();
// The Show Notes command: toggles, stores it and ticks the menu item.
void ToggleShowNotes(HWND hwnd);

// Key k's rectangle: a white key reaches to the next white key, so that the column which
// truncation may leave between them shows its face.
RECTL KeyRect(int k);

// Painting, from PaintKeyboardView: the lit face of key k over its image drawn at `at`
// (nothing when the key lies outside update), and the marks for notes beyond either end of
// the piano.
void PaintKeyLight(HPS hps, int k, HBITMAP image, const POINTL& at, const RECTL& update);
void PaintNoteMarks(HWND hwnd, HPS hps);
