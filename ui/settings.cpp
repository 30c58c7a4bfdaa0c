#include "ui/settings.h"

#include "midi/playback_state.h"
#include "mpu/message_box.h"
#include "ui/app.h"

#include <cctype>
#include <string>

void LoadSettings()
{
    constexpr int32_t DEFAULT_VELOCITY = 127;
    int32_t velocity = 0;
    ULONG size = sizeof velocity;
    // Anything outside 0..127 would put a status byte into the MIDI stream.
    keyVelocity = PrfQueryProfileData(hini, PROFILE_APP, KEY_VELOCITY, &velocity, &size) &&
                          velocity >= 0 && velocity <= 127
                      ? velocity
                      : DEFAULT_VELOCITY;
    uint16_t filters = 0;
    size = sizeof filters;
    filterFlags.store(PrfQueryProfileData(hini, PROFILE_APP, KEY_FILTER, &filters, &size) ? filters : 0);
}

void ShowProfileProblems()
{
    // A failed write is met on the profile's writer thread: MessageBoxWarn posts its box to
    // the window thread.
    // The profile's texts are written as lines of standard error; a box begins a sentence.
    PrfSetProblemHook([](const char* text) {
        std::string sentence = text;
        if (!sentence.empty())
            sentence[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(sentence[0])));
        MessageBoxWarn("Warning", sentence.c_str());
    });
}
