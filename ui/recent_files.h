#pragma once
// The files opened last: a list in the profile ("RecentFiles", newest first, at most eight),
// shown at the end of the File menu and chosen from there as Open would; and the desktop's
// own recent list, which every opened file joins too.

#include "platform/pm/pm.h"

#include <string>
#include <vector>

constexpr size_t RECENT_FILES_MAX = 8;

// The list with path put first: an earlier place of the same path goes, and what passes the
// eighth place falls off.
std::vector<std::string> WithRecentFile(std::vector<std::string> list, const std::string& path);

// The stored list; a value that is missing, garbled or names anything but absolute paths
// reads as an empty list.
std::vector<std::string> LoadRecentFiles();
void SaveRecentFiles(const std::vector<std::string>& list);

// Puts a file that was just opened first in the stored list and adds it to the desktop's
// recent list (a failure there is said on standard error: the file is open all the same).
void RememberOpenedFile(const std::string& path);

// Makes the File menu's recent items (ids IDM_RECENT_FIRST on, "~1 name" ...) match the
// stored list, behind a separator of their own; none when the list is empty.
void FillRecentMenu(HWND menu);

// The command of a recent item: opens its file. One that is no longer there leaves the list,
// with the box Open gives.
void OpenRecentFile(USHORT id);
