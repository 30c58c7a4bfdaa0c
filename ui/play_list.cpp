/*
 * Keeps the files that open one after another and the place reached among them. OpenPlayList
 * replaces the list and PlayListGo moves along it, both opening through OpenCurrent;
 * PlayListSongEnded moves on and plays. PlayListOpening hears of an opening and, unless
 * listOpening says that the list caused it, shrinks the list to that one file.
 */
#include "ui/play_list.h"

#include "midi/playback_state.h"
#include "platform/pm/pm.h"
#include "resources/resource_ids.h"
#include "ui/app.h"
#include "ui/main_window.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

namespace {

std::vector<std::string> files;
// An index into files; it is 0 while the list is empty, so it may be used only after checking that
// there is a file.
size_t current = 0;
unsigned openings = 0;
bool listOpening = false;  // the list opens its own file: PlayListOpening keeps the list

void OpenCurrent()
{
    // Set just for the length of the call, so PlayListOpening has to run inside OpenOtherFile for
    // the list to survive.
    listOpening = true;
    OpenOtherFile(files[current]);
    listOpening = false;
}

}  // namespace

bool IsMidiFileName(const std::string& name)
{
    std::string extension = std::filesystem::path(name).extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension == ".mid" || extension == ".midi" || extension == ".kar" || extension == ".rmi";
}

std::vector<std::string> ExpandPlayList(const std::vector<std::string>& names)
{
    std::vector<std::string> list;
    for (const std::string& name : names) {
        std::error_code error;
        // A name that cannot be examined counts as no folder and stays in the list as it is.
        if (!std::filesystem::is_directory(name, error)) {
            list.push_back(name);
            continue;
        }
        std::vector<std::string> inside;
        for (const auto& entry : std::filesystem::directory_iterator(name, error))
            if (IsMidiFileName(entry.path().filename().string()) && !entry.is_directory(error))
                inside.push_back(entry.path().string());
        // Folders are read in no fixed order. The order is that of plain text, so "10.mid" comes
        // before "2.mid".
        std::sort(inside.begin(), inside.end());
        if (inside.empty())
            list.push_back(name);
        list.insert(list.end(), inside.begin(), inside.end());
    }
    return list;
}

void OpenPlayList(const std::vector<std::string>& names)
{
    std::vector<std::string> expanded = ExpandPlayList(names);
    if (expanded.empty())
        return;
    // Replaced only now, so that an empty request leaves the old list and its place alone.
    files = std::move(expanded);
    current = 0;
    OpenCurrent();
}

void OpenGivenFiles(const std::vector<std::string>& names)
{
    std::vector<std::string> absolute;
    for (const std::string& name : names) {
        std::error_code error;
        const std::filesystem::path path = std::filesystem::absolute(name, error);
        absolute.push_back(error ? name : path.string());
    }
    std::error_code error;
    if (absolute.size() == 1 && !std::filesystem::is_directory(absolute[0], error))
        OpenChosenFile(absolute[0]);
    else if (!absolute.empty())
        OpenPlayList(absolute);
}

void PlayListOpening(const std::string& path)
{
    ++openings;
    if (listOpening)
        return;
    files = {path};
    current = 0;
}

const std::vector<std::string>& PlayListFiles()
{
    return files;
}

unsigned PlayListOpenings()
{
    return openings;
}

size_t PlayListCurrent()
{
    return current;
}

bool PlayListHasNext()
{
    // Written as a sum because files.size() - 1 would wrap to a huge number on an empty list.
    return current + 1 < files.size();
}

bool PlayListHasPrevious()
{
    return current > 0 && current < files.size();
}

void PlayListGo(int step, bool play)
{
    if ((step > 0 && !PlayListHasNext()) || (step < 0 && !PlayListHasPrevious()) || step == 0)
        return;
    current = step > 0 ? current + 1 : current - 1;
    OpenCurrent();
    // midiFile is null when no file is open, and then there is nothing to play.
    if (play && midiFile != nullptr)
        WinSendMsg(hwndClient, WM_COMMAND, MPFROMSHORT(IDM_PLAY), 0);
}

void PlayListSongEnded()
{
    PlayListGo(1, true);
}
