/*
 * Sorts the program's arguments into an action and a list of file names, and supplies the usage
 * text.
 */
#include "ui/command_line.h"

CommandLine ParseCommandLine(int argc, char** argv)
{
    CommandLine line;
    bool optionsEnd = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // The first -- is dropped and ends the options; after it even a second -- or a name such
        // as -a is a file.
        if (!optionsEnd && arg == "--") {
            optionsEnd = true;
            continue;
        }
        // "-" alone is a name, as for most programs.
        if (!optionsEnd && arg.size() > 1 && arg[0] == '-') {
            // The last action named wins, so "--help --version" gives VERSION. An unknown option
            // returns at once, without the files gathered so far.
            if (arg == "--help" || arg == "-h")
                line.action = CommandLine::HELP;
            else if (arg == "--version")
                line.action = CommandLine::VERSION;
            else
                return {CommandLine::USAGE_ERROR, {}, "unknown option " + arg};
            continue;
        }
        line.files.push_back(arg);
    }
    return line;
}

std::string CommandLineUsage()
{
    return "usage: tarnelio [FILE...]\n"
           "       tarnelio --help | --version\n"
           "Plays Standard MIDI Files and shows an on-screen piano keyboard to play. FILE is\n"
           "opened at start, as if chosen with Open; several files, or a folder's MIDI files,\n"
           "make a play list that plays one after the other. While Tarnelio runs already,\n"
           "the files go to its window. Put -- before a name that begins with -.\n";
}
