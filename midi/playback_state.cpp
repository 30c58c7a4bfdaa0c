/*
 * Gives the shared playback state its values before the first run.
 */
#include "midi/playback_state.h"

FILE* midiFile = nullptr;
std::atomic<uint32_t> playerActive{0};
std::atomic<uint32_t> songFinished{1};
std::atomic<uint16_t> filterFlags{0};
int32_t keyVelocity = 127;
HWND hwndPlayer = NULLHANDLE;
