/*
 * Keeps the list of files opened last as one text value in the profile, and builds the menu items
 * that reopen them. No copy of the list stays in memory: each operation loads the value, works on
 * it and, where it changed something, writes the whole value back. An opened file passes through
 * LoadRecentFiles, WithRecentFile and SaveRecentFiles in that order. The menu numbers its items by
 * position in the list, and OpenRecentFile turns an item's id back into that position in a freshly
 * loaded list, so both must see the same order.
 */
#include "ui/recent_files.h"

#include "platform/os/desktop_recent.h"
#include "platform/pm/menus.h"
#include "resources/resource_ids.h"
#include "ui/app.h"
#include "ui/main_window.h"
#include "ui/settings.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

namespace {

constexpr char SEPARATOR = '\n';

// The profile stores text: a path's bytes that are no printable ASCII, its "%" and the
// separator are written as %XX, so a path with any bytes comes back as it was.
std::string Escape(const std::string& path)
{
    // Upper case only, because HexDigit accepts no lower-case digits.
    static const char HEX[] = "0123456789ABCDEF";
    std::string out;
    // The byte must be unsigned: a negative char would index HEX out of range. The two bytes 0xC3
    // 0xA9 become "%C3%A9", and a newline in a name becomes "%0A", so it cannot be taken for the
    // separator.
    for (unsigned char c : path) {
        if (c < 0x20 || c >= 0x7F || c == '%') {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Undoes Escape: "%41" gives 4 * 16 + 1 = 65, the letter A. On false, path holds only what was
// decoded up to the bad place, so the caller must not use it.
bool Unescape(const std::string& text, std::string& path)
{
    path.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            path += text[i];
            continue;
        }
        // Both digits must lie inside the text: in "%4" at the end, i + 2 equals the size and the
        // escape is refused.
        const int high = i + 2 < text.size() ? HexDigit(text[i + 1]) : -1;
        const int low = high >= 0 ? HexDigit(text[i + 2]) : -1;
        if (low < 0)
            return false;
        const char byte = static_cast<char>(high * 16 + low);
        // A zero byte would end the path early wherever it is passed on as a C string.
        if (byte == '\0')
            return false;
        path += byte;
        i += 2;
    }
    return true;
}

// The name as a menu shows it: "~" marks the mnemonic there, "~~" is a tilde.
std::string MenuText(size_t index, const std::string& path)
{
    // For index 0 and "/songs/a~b.mid" the result is "~1 a~~b.mid"; a path with no slash is shown
    // whole.
    const size_t slash = path.rfind('/');
    const std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
    std::string text = "~" + std::to_string(index + 1) + " ";
    for (char c : name)
        text += c == '~' ? std::string("~~") : std::string(1, c);
    return text;
}

}  // namespace

std::vector<std::string> WithRecentFile(std::vector<std::string> list, const std::string& path)
{
    // Removing the old place first keeps each path in the list once. With eight entries and path
    // among them, seven remain and the insertion makes eight, so nothing falls off; a new path
    // makes nine and the last one goes.
    list.erase(std::remove(list.begin(), list.end(), path), list.end());
    list.insert(list.begin(), path);
    if (list.size() > RECENT_FILES_MAX)
        list.resize(RECENT_FILES_MAX);
    return list;
}

std::vector<std::string> LoadRecentFiles()
{
    // Eight paths of the longest kind, each byte escaped.
    std::vector<char> buffer(RECENT_FILES_MAX * (3 * 4096 + 1) + 1);
    PrfQueryProfileString(hini, PROFILE_APP, KEY_RECENT_FILES, "", buffer.data(),
                          static_cast<ULONG>(buffer.size()));
    // Reads up to the first zero byte, which ends the stored string.
    const std::string text = buffer.data();
    std::vector<std::string> list;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(SEPARATOR, start);
        if (end == std::string::npos)
            end = text.size();
        std::string path;
        // One bad entry discards the whole list: an escape that fails, an empty line, a relative
        // path, a repeated path or a ninth entry.
        if (!Unescape(text.substr(start, end - start), path) || path.empty() || path[0] != '/' ||
            std::find(list.begin(), list.end(), path) != list.end() || list.size() == RECENT_FILES_MAX)
            return {};
        list.push_back(path);
        start = end + 1;
    }
    return list;
}

void SaveRecentFiles(const std::vector<std::string>& list)
{
    std::string text;
    for (const std::string& path : list) {
        if (!text.empty())
            text += SEPARATOR;
        text += Escape(path);
    }
    // A null value removes the key, so an empty list leaves no entry behind.
    PrfWriteProfileString(hini, PROFILE_APP, KEY_RECENT_FILES, list.empty() ? nullptr : text.c_str());
}

void RememberOpenedFile(const std::string& path)
{
    // When the stored value is garbled, the load gives an empty list, and this save replaces it
    // with one that holds just this path.
    SaveRecentFiles(WithRecentFile(LoadRecentFiles(), path));
    std::string reason;
    if (!os::add_to_desktop_recent(path, "audio/midi", "Tarnelio", "tarnelio-launch %f", reason))
        std::fprintf(stderr, "tarnelio: the desktop's recent files: %s\n", reason.c_str());
}

void FillRecentMenu(HWND menu)
{
    // The items of an earlier fill go first, over the full range of ids and not just the current
    // list's length, since that list may have been longer.
    WinSendMsg(menu, MM_DELETEITEM, MPFROM2SHORT(IDM_RECENT_SEPARATOR, TRUE), 0);
    for (USHORT id = IDM_RECENT_FIRST; id <= IDM_RECENT_LAST; ++id)
        WinSendMsg(menu, MM_DELETEITEM, MPFROM2SHORT(id, TRUE), 0);
    const std::vector<std::string> list = LoadRecentFiles();
    if (list.empty())
        return;
    MENUITEM item{MIT_END, MIS_SEPARATOR, 0, IDM_RECENT_SEPARATOR, IDM_FILE};
    WinSendMsg(menu, MM_INSERTITEM, MPFROMP(&item), 0);
    for (size_t i = 0; i < list.size(); ++i) {
        // The id carries the position: the third entry gets IDM_RECENT_FIRST + 2, which
        // OpenRecentFile subtracts again.
        item = MENUITEM{MIT_END, MIS_TEXT, 0, static_cast<USHORT>(IDM_RECENT_FIRST + i), IDM_FILE};
        const std::string text = MenuText(i, list[i]);
        WinSendMsg(menu, MM_INSERTITEM, MPFROMP(&item), MPFROMP(text.c_str()));
    }
}

void OpenRecentFile(USHORT id)
{
    std::vector<std::string> list = LoadRecentFiles();
    // An id below the first one wraps to a huge unsigned index, so the single comparison below
    // refuses both ends.
    const size_t index = id - IDM_RECENT_FIRST;
    if (index >= list.size())
        return;
    // A copy, because the erase below would destroy or shift the entry in the list.
    const std::string path = list[index];
    std::error_code error;
    // The entry goes only when the file is surely absent. When the check itself fails, as in a
    // folder that may not be searched, error is set and the entry stays.
    if (!std::filesystem::exists(path, error) && !error) {
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(index));
        SaveRecentFiles(list);
    }
    OpenOtherFile(path);
}
