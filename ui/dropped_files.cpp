#include "ui/dropped_files.h"

#include "mpu/message_box.h"
#include "platform/pm/drop.h"
#include "ui/main_window.h"
#include "ui/play_list.h"
#include "ui/sound_settings.h"

#include <string>
#include <vector>

MRESULT OpenDroppedFiles(MPARAM mp1, MPARAM mp2)
{
    const auto* items = static_cast<const DROPITEM*>(PVOIDFROMMP(mp2));
    if (LONGFROMMP(mp1) == 0 || items == nullptr)
        return 0;
    // Several files, or a folder, make a play list; what is not on this computer is refused
    // with a box and left out.
    std::vector<std::string> names;
    for (ULONG i = 0; i < LONGFROMMP(mp1); ++i) {
        if (items[i].fLocal) {
            names.push_back(items[i].pszName);
            continue;
        }
        const std::string text =
            std::string("Cannot open ") + items[i].pszName + ": only files on this computer can be opened";
        MessageBoxWarn("Error", text.c_str());
    }
    // A SoundFont dropped alone switches the synth to it.
    if (names.size() == 1 && LooksLikeSoundFont(names[0].c_str()))
        UseDroppedSoundFont(names[0].c_str());
    else if (names.size() == 1 && ExpandPlayList(names) == names)
        OpenOtherFile(names[0]);
    else if (!names.empty())
        OpenPlayList(names);
    return 0;
}
