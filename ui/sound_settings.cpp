/*
 * Moves a SoundChoice between the profile, the synth behind the output queue and the callers that
 * change it. At startup the stored choice goes to the synth; later UseSound tries a choice on the
 * synth first and stores it only if it was not refused. The reset kind takes its own way through
 * SetSongResetKind and GetSongResetKind, so it works without a synth. A variable named by
 * SoundEnvironment keeps the stored sound from being applied at startup and a new one from being
 * stored, but the reset is still applied and kept.
 */
#include "ui/sound_settings.h"

#include "mpu/message_box.h"
#include "mpu/output_queue.h"
#include "ui/app.h"
#include "ui/settings.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

constexpr const char* AUDIO_OUTPUTS[] = {"pulseaudio", "alsa", "jack"};
// The order counts: InstalledSoundFonts lists the first folder's fonts first, and a font found in
// both keeps its name from there.
constexpr const char* SOUNDFONT_FOLDERS[] = {"/usr/share/sounds/sf2", "/usr/share/sounds/sf3"};
constexpr int32_t RESET_KINDS = 4;

// Empty is valid and means that no output was chosen.
bool ValidAudio(const std::string& name)
{
    return name.empty() || std::find_if(std::begin(AUDIO_OUTPUTS), std::end(AUDIO_OUTPUTS), [&](const char* known) {
        return name == known;
    }) != std::end(AUDIO_OUTPUTS);
}

std::string QueryString(PSZ key)
{
    // As large as the device's own path field, so a path read here passes the length check in
    // SetSound.
    char text[sizeof(MpuSound::soundFont)] = {};
    PrfQueryProfileString(hini, PROFILE_APP, key, "", text, sizeof text);
    return text;
}

// Leaves value alone on false, so the caller keeps its default. The stored size must match
// exactly: a two-byte value is refused, not widened.
bool QueryInt(PSZ key, int32_t low, int32_t high, int32_t& value)
{
    int32_t stored = 0;
    ULONG size = sizeof stored;
    if (!PrfQueryProfileData(hini, PROFILE_APP, key, &stored, &size) || size != sizeof stored ||
        stored < low || stored > high)
        return false;
    value = stored;
    return true;
}

std::string Lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The reason as a sentence of a box.
std::string Sentence(std::string text)
{
    // The cast matters, as toupper is undefined for a negative char. "the SoundFont's path is too
    // long" becomes "The SoundFont's path is too long."; an empty reason stays empty.
    if (!text.empty())
        text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    if (!text.empty() && text.back() != '.')
        text += '.';
    return text;
}

ULONG SetSound(const SoundChoice& choice, std::string& reason)
{
    // Zeroed, so the strncpy calls below, which copy at most one byte less than each field, leave
    // a terminating zero.
    MpuSound sound{};
    // Refused rather than cut, since a shortened path would name another file. Equal length is too
    // long as well: the final zero needs a byte.
    if (choice.soundFont.size() >= sizeof sound.soundFont) {
        reason = "the SoundFont's path is too long";
        return MPUERR_BAD_SOUND;
    }
    // Clamped before the cast to 16 bits, where 70000 would wrap to 4464.
    sound.gainMilli = static_cast<USHORT>(std::clamp(choice.gainMilli, 0, MAX_GAIN_MILLI));
    sound.reverb = choice.reverb ? 1 : 0;
    sound.chorus = choice.chorus ? 1 : 0;
    std::strncpy(sound.audio, choice.audio.c_str(), sizeof sound.audio - 1);
    std::strncpy(sound.soundFont, choice.soundFont.c_str(), sizeof sound.soundFont - 1);
    char text[512] = {};
    const ULONG rc = OutputSetSound(sound, text, sizeof text);
    reason = text;
    return rc;
}

}  // namespace

// Each value is read for itself: one that is missing or bad leaves that field at its default and
// the others as stored.
SoundChoice LoadSoundChoice()
{
    SoundChoice choice;
    choice.soundFont = QueryString(KEY_SOUND_FONT);
    int32_t value = 0;
    if (QueryInt(KEY_SOUND_GAIN, 0, MAX_GAIN_MILLI, value))
        choice.gainMilli = value;
    if (QueryInt(KEY_SOUND_REVERB, 0, 1, value))
        choice.reverb = value != 0;
    if (QueryInt(KEY_SOUND_CHORUS, 0, 1, value))
        choice.chorus = value != 0;
    choice.audio = QueryString(KEY_AUDIO_OUT);
    if (!ValidAudio(choice.audio))
        choice.audio.clear();
    if (QueryInt(KEY_RESET_KIND, 0, RESET_KINDS - 1, value))
        choice.reset = static_cast<SongResetKind>(value);
    return choice;
}

void SaveSoundChoice(const SoundChoice& choice)
{
    PrfWriteProfileString(hini, PROFILE_APP, KEY_SOUND_FONT, choice.soundFont.c_str());
    // All are stored as int32, the size QueryInt demands, and in the order of keys below.
    const int32_t values[] = {choice.gainMilli, choice.reverb ? 1 : 0, choice.chorus ? 1 : 0};
    const PSZ keys[] = {KEY_SOUND_GAIN, KEY_SOUND_REVERB, KEY_SOUND_CHORUS};
    for (size_t i = 0; i < std::size(keys); ++i)
        PrfWriteProfileData(hini, PROFILE_APP, keys[i], &values[i], sizeof values[i]);
    PrfWriteProfileString(hini, PROFILE_APP, KEY_AUDIO_OUT, choice.audio.c_str());
    const int32_t reset = static_cast<int32_t>(choice.reset);
    PrfWriteProfileData(hini, PROFILE_APP, KEY_RESET_KIND, &reset, sizeof reset);
}

// Gives the variable's name, not its value, for the dialog's note. One that is set but empty
// counts as unset.
const char* SoundEnvironment()
{
    for (const char* name : {"TARNELIO_SOUNDFONT", "TARNELIO_MIDI_OUT"}) {
        const char* value = std::getenv(name);
        if (value && *value)
            return name;
    }
    return nullptr;
}

void ApplyStartupSound()
{
    const SoundChoice choice = LoadSoundChoice();
    // Before the environment is asked, because the variables decide the sound but not the reset.
    SetSongResetKind(choice.reset);
    if (SoundEnvironment())
        return;
    std::string reason;
    // Without a font in the choice there is nothing to fall back from: the second try would be the
    // same request.
    if (SetSound(choice, reason) == MPUERR_BAD_SOUND && !choice.soundFont.empty()) {
        // The default SoundFont, with the rest of the choice, rather than no change at all.
        MessageBoxWarn("Warning", (Sentence(reason) + " The default SoundFont plays instead.").c_str());
        SoundChoice fallback = choice;
        fallback.soundFont.clear();
        SetSound(fallback, reason);
    }
}

// On false inUse is untouched, which lets Fill pass in the profile's choice and keep it. The reset
// comes from GetSongResetKind and not from the synth.
bool ReadSound(SoundChoice& inUse)
{
    MpuSound sound{};
    if (!OutputReadSound(&sound))
        return false;
    inUse.soundFont = sound.soundFont;
    inUse.gainMilli = sound.gainMilli;
    inUse.reverb = sound.reverb != 0;
    inUse.chorus = sound.chorus != 0;
    inUse.audio = sound.audio;
    inUse.reset = GetSongResetKind();
    return true;
}

bool UseSound(const SoundChoice& choice)
{
    SetSongResetKind(choice.reset);
    std::string reason;
    const ULONG rc = SetSound(choice, reason);
    // A missing synth is no refusal: the choice is still stored, and the reset set above holds.
    if (rc != 0 && rc != MPUERR_NO_SYNTH) {
        MessageBoxWarn("Error", (Sentence(reason) + " The sound in use plays on.").c_str());
        return false;
    }
    if (!SoundEnvironment()) {
        SaveSoundChoice(choice);
    } else {
        // Only the reset is ours to keep while the environment decides the sound.
        const int32_t reset = static_cast<int32_t>(choice.reset);
        PrfWriteProfileData(hini, PROFILE_APP, KEY_RESET_KIND, &reset, sizeof reset);
    }
    return true;
}

std::vector<std::string> InstalledSoundFonts()
{
    std::vector<std::string> found;
    std::vector<fs::path> seen;
    for (const char* folder : SOUNDFONT_FOLDERS) {
        std::error_code error;
        std::vector<fs::path> files;
        // With an error code given, a folder that does not exist yields an empty range instead of
        // an exception.
        for (const auto& entry : fs::directory_iterator(folder, error)) {
            const std::string extension = Lower(entry.path().extension().string());
            if (extension == ".sf2" || extension == ".sf3")
                files.push_back(entry.path());
        }
        // A directory is read in no set order; sorting makes the list, and which of two names for
        // one file is kept, the same each time.
        std::sort(files.begin(), files.end());
        for (const fs::path& file : files) {
            // Resolves links, so that one font under two names is listed once. If a.sf2 links to
            // b.sf2 in the same folder, a.sf2 comes first and is kept, and b.sf2 is passed over. A
            // broken link gives an error and is left out.
            const fs::path target = fs::canonical(file, error);
            if (error || !fs::is_regular_file(target, error))
                continue;
            if (std::find(seen.begin(), seen.end(), target) != seen.end())
                continue;
            seen.push_back(target);
            // The name as found, not the link's target.
            found.push_back(file.string());
        }
    }
    return found;
}

bool LooksLikeSoundFont(const char* path)
{
    // The extension alone is enough, in any case of letters; the file is opened only when it says
    // nothing.
    const std::string extension = Lower(fs::path(path).extension().string());
    if (extension == ".sf2" || extension == ".sf3")
        return true;
    char start[12] = {};
    std::ifstream file(path, std::ios::binary);
    // A RIFF file starts with "RIFF", a four-byte length and its form type, which is "sfbk" for a
    // SoundFont, hence the offset 8. A file that cannot be opened or has fewer than 12 bytes fails
    // the read and gives false.
    return file.read(start, sizeof start) && std::memcmp(start, "RIFF", 4) == 0 &&
           std::memcmp(start + 8, "sfbk", 4) == 0;
}

void UseDroppedSoundFont(const char* path)
{
    SoundChoice choice;
    if (!ReadSound(choice)) {
        MessageBoxWarn("Error", "No synthesizer plays here (MIDI OUT goes to other outputs), "
                                "so a SoundFont cannot be used");
        return;
    }
    // Only the font is replaced; gain, reverb, chorus, output and reset stay as ReadSound found
    // them.
    choice.soundFont = path;
    UseSound(choice);
}
