/*
 * Connects the program to the desktop's media controls, which follow the MPRIS interface.
 * StartMediaControl hands the bus a table of functions; those that control playback mostly send
 * the main window the same WM_COMMAND its menu sends, so both ways act alike. In the other
 * direction MediaState builds a full snapshot from the player, the play list and the practice
 * tempo, and MediaControlUpdate and MediaControlSeeked tell the bus that something changed.
 * MediaState also keeps stoppedByBus and playedTrack up to date, on which the difference between
 * paused and stopped rests. The parsing functions find a song's title in the MIDI file itself.
 */
#include "ui/media_control.h"

#include "midi/playback_state.h"
#include "midi/player.h"
#include "midi/seek.h"
#include "midi/song_map.h"
#include "platform/os/text_encoding.h"
#include "platform/pm/pm.h"
#include "resources/resource_ids.h"
#include "ui/app.h"
#include "ui/main_window.h"
#include "ui/play_list.h"
#include "ui/practice.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// The object path MPRIS reserves for "no track".
constexpr char NO_TRACK[] = "/org/mpris/MediaPlayer2/TrackList/NoTrack";
// Track ids must be valid D-Bus object paths, which allow few characters, so a number is appended
// and not the file's name.
constexpr char TRACK_PREFIX[] = "/io/github/tarnelio/Tarnelio/track/";
// Track names past this are cut: a title, not a text.
constexpr size_t TITLE_LIMIT = 256;
constexpr size_t HEAD_LIMIT = 1 << 20;  // the first track name is near the file's start

// Stop from the bus ends the song: Play then starts it again, and it shows as stopped, not
// paused, until a run starts.
bool stoppedByBus = false;
// The track a run last played: a stop mid-song of another leaves this one nothing to go on
// with.
std::string playedTrack;
std::string titlePath;  // the file whose title is cached
std::string titleText;

void Command(USHORT id)
{
    // Sent, not posted: the command has been carried out when this returns, and Stop and SeekToUs
    // rely on that.
    WinSendMsg(hwndClient, WM_COMMAND, MPFROMSHORT(id), 0);
}

bool Playing()
{
    return playerActive.load() != 0;
}

std::string TrackId();

bool Paused()
{
    // A stop from the window's menu half way through a song counts as paused; the same stop from
    // the bus does not, though the player is left in the same state.
    return !Playing() && midiFile != nullptr && songFinished.load() == 0 && !stoppedByBus &&
           playedTrack == TrackId();
}

// The result refers into the play list's own vector, so it must not be held across a change of the
// list.
const std::string& OpenPath()
{
    static const std::string none;
    const std::vector<std::string>& files = PlayListFiles();
    return midiFile != nullptr && PlayListCurrent() < files.size() ? files[PlayListCurrent()] : none;
}

std::string TrackId()
{
    const std::string& path = OpenPath();
    if (path.empty())
        return NO_TRACK;
    return TRACK_PREFIX + std::to_string(PlayListOpenings());
}

void Raise()
{
    // A minimized window has to be restored first; the second call then brings it to the front and
    // activates it.
    if (WinQueryWindowULong(hwndFrame, QWL_STYLE) & WS_MINIMIZED)
        WinSetWindowPos(hwndFrame, HWND_TOP, 0, 0, 0, 0, SWP_RESTORE);
    WinSetWindowPos(hwndFrame, HWND_TOP, 0, 0, 0, 0, SWP_SHOW | SWP_ZORDER | SWP_ACTIVATE);
}

void Open(const std::vector<std::string>& files)
{
    if (!files.empty())
        OpenGivenFiles(files);
    Raise();
}

void Quit()
{
    // Posted, so that the call from the bus can return before the window closes.
    WinPostMsg(hwndClient, WM_CLOSE, 0, 0);
}

void Play()
{
    if (Playing() || midiFile == nullptr)
        return;
    Command(Paused() ? IDM_CONTINUE : IDM_PLAY);
}

void Pause()
{
    // The player has no pause of its own: a stop keeps the position, and Play later picks Continue
    // because Paused is then true.
    if (Playing())
        Command(IDM_STOP);
}

void PlayPause()
{
    if (Playing())
        Pause();
    else
        Play();
}

void Stop()
{
    // Also goes ahead when paused, to turn paused into stopped.
    if (!Playing() && !Paused())
        return;
    Command(IDM_STOP);
    // Set after the command, because MediaState clears the flag whenever it finds a run active.
    stoppedByBus = true;
}

void Next()
{
    Command(IDM_NEXT);
}

void Previous()
{
    Command(IDM_PREVIOUS);
}

// Moves playback to position_us as the slider does; returns where it went, -1 for nowhere.
int64_t SeekToUs(int64_t position_us)
{
    const std::shared_ptr<const midi::song_map> map = SongMap();
    if (!map || midiFile == nullptr)
        return -1;
    const uint32_t tick = midi::us_to_tick(*map, static_cast<double>(std::max<int64_t>(position_us, 0)));
    // A true result means that no run took up the new position, so one is started with Continue.
    if (SeekPlayer(tick))
        Command(IDM_CONTINUE);
    return MediaPositionUs();
}

int64_t SeekBy(int64_t offset_us)
{
    const std::shared_ptr<const midi::song_map> map = SongMap();
    if (!map || midiFile == nullptr)
        return -1;
    // At 170 s of a 180 s song, an offset of +20 s gives 190 s: that goes to the next file if
    // there is one, and otherwise to 180 s. A target below zero is raised to 0 in SeekToUs.
    const int64_t target = MediaPositionUs() + offset_us;
    // Past the song's end counts as Next, as media control would have it.
    if (target > songLengthUs.load() && PlayListHasNext()) {
        Next();
        return -1;
    }
    return SeekToUs(std::min<int64_t>(target, songLengthUs.load()));
}

int64_t SeekTo(const std::string& track, int64_t position_us)
{
    // A request that names another track came too late and is dropped. A position out of range is
    // ignored, not clamped, as MPRIS asks.
    if (track != TrackId() || position_us < 0 || position_us > songLengthUs.load())
        return -1;
    return SeekToUs(position_us);
}

void SetRate(double rate)
{
    PracticeSetTempo(hwndClient, TempoPercentForRate(rate));
}

// The first track name of the open file, read once for each file.
const std::string& OpenTitle()
{
    const std::string& path = OpenPath();
    // The bus may ask for the state often, and MediaTitle reads up to 1 MiB, so the file is read
    // again only when the path changes.
    if (path != titlePath) {
        titlePath = path;
        titleText = path.empty() ? std::string() : MediaTitle(path);
    }
    return titleText;
}

// Reads a variable-length quantity; false past end.
bool VarLen(const uint8_t*& at, const uint8_t* end, uint32_t& value)
{
    value = 0;
    for (int i = 0; i < 4; ++i) {
        if (at >= end)
            return false;
        const uint8_t byte = *at++;
        // Each byte adds seven bits, the highest first: 0x81 0x48 gives (1 << 7) | 0x48 = 200. A
        // clear top bit ends the number, and a fourth byte without one makes it invalid.
        value = (value << 7) | (byte & 0x7F);
        if ((byte & 0x80) == 0)
            return true;
    }
    return false;
}

// The first track name (FF 03) in the track's events from at to end, or none.
bool TrackName(const uint8_t* at, const uint8_t* end, std::string& name)
{
    uint8_t running = 0;
    uint32_t length = 0;
    while (at < end) {
        // This is the delta time before the event; its value is not needed, only its length in
        // bytes.
        if (!VarLen(at, end, length) || at >= end)
            return false;
        // A byte below 0x80 is already the first data byte of an event that repeats the last
        // status, so at stays on it. After 90 3C 40, the bytes 00 3E 40 are a delta time and
        // another 0x90 event.
        uint8_t status = *at;
        if (status & 0x80)
            ++at;
        else if (running == 0)
            return false;
        else
            status = running;
        if (status == 0xFF) {
            if (at >= end)
                return false;
            const uint8_t type = *at++;
            if (!VarLen(at, end, length) || length > static_cast<size_t>(end - at))
                return false;
            // An empty name is passed over, and the search goes on to a later one.
            if (type == 0x03 && length > 0) {
                name.assign(reinterpret_cast<const char*>(at), std::min<size_t>(length, TITLE_LIMIT));
                return true;
            }
            if (type == 0x2F)
                return false;
            at += length;
            running = 0;
        } else if (status == 0xF0 || status == 0xF7) {
            if (!VarLen(at, end, length) || length > static_cast<size_t>(end - at))
                return false;
            at += length;
            running = 0;
        } else {
            // Program change (0xC0) and channel pressure (0xD0) carry one data byte, the other
            // channel messages two: 0xC5 & 0xE0 is 0xC0, while 0x95 & 0xE0 is 0x80.
            const int data = (status & 0xE0) == 0xC0 ? 1 : 2;
            if (end - at < data)
                return false;
            at += data;
            running = status;
        }
    }
    return false;
}

uint32_t BigEndian(const uint8_t* at)
{
    // The caller must have four bytes at hand. The casts keep a high first byte from being shifted
    // into the sign bit of an int.
    return (uint32_t(at[0]) << 24) | (uint32_t(at[1]) << 16) | (uint32_t(at[2]) << 8) | at[3];
}

}  // namespace

std::string FileUrl(const std::string& path)
{
    std::string url = "file://";
    // Taken as unsigned char, since std::isalnum is undefined for negative values. A space becomes
    // %20, and a UTF-8 letter gets one escape for each of its bytes.
    for (const unsigned char c : path) {
        if (std::isalnum(c) || std::strchr("/-._~", c) != nullptr) {
            url += static_cast<char>(c);
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            url += escaped;
        }
    }
    return url;
}

// Falls back to the file name whenever the file cannot be read, is no MIDI file or holds no track
// name.
std::string MediaTitle(const std::string& path)
{
    const size_t slash = path.rfind('/');
    const std::string fileName = slash == std::string::npos ? path : path.substr(slash + 1);
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        return fileName;
    std::vector<uint8_t> bytes(HEAD_LIMIT);
    bytes.resize(std::fread(bytes.data(), 1, bytes.size(), file));
    std::fclose(file);

    // A Standard MIDI File, also inside an RMID file's RIFF chunks.
    const char mark[] = "MThd";
    const auto header = std::search(bytes.begin(), bytes.begin() + std::min<size_t>(bytes.size(), 64), mark, mark + 4);
    if (header == bytes.begin() + std::min<size_t>(bytes.size(), 64))
        return fileName;
    const uint8_t* at = bytes.data() + (header - bytes.begin());
    const uint8_t* end = bytes.data() + bytes.size();
    if (end - at < 8)
        return fileName;
    // Skips the header chunk by its stated length, usually 8 + 6 = 14 bytes, but not past what was
    // read.
    at += 8 + std::min<size_t>(BigEndian(at + 4), static_cast<size_t>(end - at - 8));
    while (end - at >= 8) {
        const uint32_t length = BigEndian(at + 4);
        const uint8_t* data = at + 8;
        // A chunk that claims more than was read is cut at the end of the data. Each round moves
        // on by at least the 8 header bytes, so the loop ends.
        const uint8_t* chunkEnd = data + std::min<size_t>(length, static_cast<size_t>(end - data));
        std::string name;
        if (std::memcmp(at, "MTrk", 4) == 0 && TrackName(data, chunkEnd, name)) {
            std::string utf8 = name;
            // MIDI files do not state their text encoding, so a name that is not valid UTF-8 is
            // read as Windows-1252.
            if (!os::is_utf8(name))
                os::to_utf8(name, "WINDOWS-1252", utf8);
            return utf8;
        }
        at = chunkEnd;
    }
    return fileName;
}

int TempoPercentForRate(double rate)
{
    if (!std::isfinite(rate))
        return TEMPO_PERCENT_NORMAL;
    // Rounds to the nearest whole step before clamping: if the step were 5, a rate of 1.13 would
    // be 22.6 steps, so 23, or 115 percent.
    const long steps = std::lround(rate * 100.0 / TEMPO_PERCENT_STEP);
    return std::clamp(static_cast<int>(steps) * TEMPO_PERCENT_STEP, TEMPO_PERCENT_MIN, TEMPO_PERCENT_MAX);
}

int64_t MediaPositionUs()
{
    const std::shared_ptr<const midi::song_map> map = SongMap();
    if (!map || midiFile == nullptr)
        return 0;
    return static_cast<int64_t>(std::llround(midi::tick_to_us(*map, PositionTick())));
}

pm::media_state MediaState()
{
    // Has to come before the playback state is worked out, because Paused reads both values.
    if (Playing()) {
        stoppedByBus = false;
        playedTrack = TrackId();
    }
    pm::media_state state;
    state.playback = Playing() ? pm::media_playback::playing
                               : (Paused() ? pm::media_playback::paused : pm::media_playback::stopped);
    state.can_play = midiFile != nullptr;
    state.can_seek = midiFile != nullptr && SongMap() != nullptr;
    state.can_next = PlayListHasNext();
    state.can_previous = PlayListHasPrevious();
    state.track_id = TrackId();
    const std::string& path = OpenPath();
    if (!path.empty()) {
        state.title = OpenTitle();
        state.url = FileUrl(path);
        const int64_t length = songLengthUs.load();
        // -1 stands for an unknown length, also while no song map exists.
        state.length_us = state.can_seek && length >= 0 ? length : -1;
    }
    state.rate = PracticeTempoPercent() / 100.0;
    return state;
}

void StartMediaControl()
{
    pm::media_calls calls{};
    calls.open = Open;
    calls.raise = Raise;
    calls.quit = Quit;
    calls.play = Play;
    calls.pause = Pause;
    calls.play_pause = PlayPause;
    calls.stop = Stop;
    calls.next = Next;
    calls.previous = Previous;
    calls.seek_by = SeekBy;
    calls.seek_to = SeekTo;
    calls.set_rate = SetRate;
    calls.state = MediaState;
    calls.position_us = MediaPositionUs;
    pm::start_media_bus(calls);
}

void StopMediaControl()
{
    // main calls this before it destroys the window, since the bus functions send their commands
    // to it.
    pm::stop_media_bus();
}

void MediaControlUpdate()
{
    pm::media_state_changed();
}

void MediaControlSeeked()
{
    pm::media_seeked(MediaPositionUs());
}
