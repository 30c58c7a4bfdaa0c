#include "ui/dropped_files.h"

#include "mpu/message_box.h"
#include "platform/pm/drop.h"
#include "ui/main_window.h"
#include "ui/sound_settings.h"

#include <string>

MRESULT OpenDroppedFiles(MPARAM mp1, MPARAM mp2)
{
    const auto* items = static_cast<const DROPITEM*>(PVOIDFROMMP(mp2));
    if (LONGFROMMP(mp1) == 0 || items == nullptr)
        return 0;
    // One file plays at a time: what was dropped after the first is not taken.
    const DROPITEM& first = items[0];
    if (!first.fLocal) {
        const std::string text =
            std::string("Cannot open ") + first.pszName + ": only files on this computer can be opened";
        MessageBoxWarn("Error", text.c_str());
        return 0;
    }
    if (LooksLikeSoundFont(first.pszName))
        UseDroppedSoundFont(first.pszName);
    else
        OpenOtherFile(first.pszName);
    return 0;
}
