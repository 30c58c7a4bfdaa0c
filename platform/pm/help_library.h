#pragma once
// A compiled help library (tools/help_compiler.py) in memory, and where it is found.

#include "platform/pm/pm.h"

#include <string>
#include <vector>

namespace pm {

struct help_panel {
    USHORT id = 0;
    std::string title;
    std::string html;  // the body; links are <a href="panel:N">
};

struct help_index_entry {
    std::string term;
    USHORT panel = 0;
};

struct help_library {
    std::vector<help_panel> panels;
    std::vector<help_index_entry> index;  // sorted by term

    const help_panel* find(USHORT id) const;
};

// Reads a library file; on failure answers false and says why in error.
bool read_help_library(const std::string& path, help_library& library, std::string& error);

// The places a library named name is looked for, in order: the name itself when it is a
// path, else beside the executable, then in the installed data folder.
std::vector<std::string> help_library_places(const std::string& name);

}  // namespace pm
