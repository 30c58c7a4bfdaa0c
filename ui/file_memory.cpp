/*
 * Reads and rewrites a small text store afresh for each request; apart from the warning flags,
 * nothing stays in memory between calls. FileMemoryGet loads the store into a sorted map and looks
 * one entry up, while FileMemorySet and FileMemoryForget pass a change to Update, which runs Load,
 * the change and Save in that order. A failed Load ends Update before Save. Callers get the hash
 * from FileMemoryHash first, and an empty one makes Get and Set do nothing.
 */
#include "ui/file_memory.h"

#include "platform/os/content_hash.h"
#include "platform/os/replace_file.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <utility>

namespace {

constexpr const char* STORE_NAME = "file-memory";
constexpr const char* BAD_COPY_SUFFIX = ".bad";
constexpr const char* HEADER =
    "# Tarnelio: settings kept for each MIDI file, by the SHA-256 of its contents\n";
constexpr size_t HASH_DIGITS = 64;

using entries = std::map<std::pair<std::string, std::string>, std::string>;

// Each kind of trouble is said once a session.
bool toldUnreadable = false;
bool toldBadLines = false;
bool toldUnwritable = false;

std::string StorePath() { return FileMemoryDir() + "/" + STORE_NAME; }

// Upper-case digits are refused because the map compares hashes as plain text: the same digest in
// another case would be a second entry.
bool IsHash(const std::string& text)
{
    if (text.size() != HASH_DIGITS)
        return false;
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c)) || std::isupper(static_cast<unsigned char>(c)))
            return false;
    return true;
}

// A key holds no space, so the second space of a line surely ends it.
bool IsKey(const std::string& text)
{
    if (text.empty())
        return false;
    for (char c : text)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_')
            return false;
    return true;
}

// Splits at the first two spaces, so a value may hold spaces itself: "<hash> name a b" gives the
// value "a b". A line that repeats a hash and key overwrites the earlier one.
bool ParseLine(const std::string& line, entries& store)
{
    const size_t hashEnd = line.find(' ');
    if (hashEnd == std::string::npos)
        return false;
    const size_t keyEnd = line.find(' ', hashEnd + 1);
    if (keyEnd == std::string::npos)
        return false;
    std::string hash = line.substr(0, hashEnd);
    std::string key = line.substr(hashEnd + 1, keyEnd - hashEnd - 1);
    std::string value = line.substr(keyEnd + 1);
    if (!IsHash(hash) || !IsKey(key) || value.empty())
        return false;
    store[{std::move(hash), std::move(key)}] = std::move(value);
    return true;
}

// False when the store exists but cannot be read: then it must not be written over.
bool Load(entries& store)
{
    const std::string path = StorePath();
    std::error_code absent;
    // A missing store is an empty one and counts as success, so the first Set can create it. When
    // exists() itself fails, absent is set and the failure is reported below instead.
    if (!std::filesystem::exists(path, absent) && !absent)
        return true;
    std::ifstream in(path, std::ios::binary);
    if (!in || absent) {
        if (!toldUnreadable)
            std::fprintf(stderr, "tarnelio: cannot read %s (%s): the files' settings are not kept\n",
                         path.c_str(), std::strerror(errno));
        toldUnreadable = true;
        return false;
    }
    std::ostringstream whole;
    whole << in.rdbuf();
    // A directory can open as a stream without an error and would then pass for an empty store.
    if (in.bad() || std::filesystem::is_directory(path, absent)) {
        if (!toldUnreadable)
            std::fprintf(stderr, "tarnelio: cannot read %s: the files' settings are not kept\n",
                         path.c_str());
        toldUnreadable = true;
        return false;
    }
    std::istringstream lines(whole.str());
    std::string line;
    bool bad = false;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        if (!ParseLine(line, store))
            bad = true;
    }
    if (bad) {
        // The store as it was is kept, for a reader to see what was lost, before the next
        // change drops the lines that could not be read.
        const std::string copy = path + BAD_COPY_SUFFIX;
        std::string error;
        // The copy is made on each load that meets bad lines, a mere Get included. Once Save has
        // written the store without them, later loads leave the copy alone.
        const bool kept = os::replace_file_contents(copy, whole.str(), error);
        if (!toldBadLines)
            std::fprintf(stderr, "tarnelio: %s has lines that cannot be read; they are left out%s%s\n",
                         path.c_str(), kept ? ", the store as it was is in " : "",
                         kept ? copy.c_str() : "");
        toldBadLines = true;
    }
    return true;
}

bool Save(const entries& store)
{
    std::string text = HEADER;
    // The map's order sorts the lines by hash, then key. Comment lines are not loaded, so HEADER
    // is what remains of them.
    for (const auto& [at, value] : store)
        text += at.first + " " + at.second + " " + value + "\n";
    std::string error;
    std::error_code made;
    std::filesystem::create_directories(FileMemoryDir(), made);
    if (!made && os::replace_file_contents(StorePath(), text, error))
        return true;
    if (!toldUnwritable)
        std::fprintf(stderr, "tarnelio: cannot write %s (%s): the files' settings are not kept\n",
                     StorePath().c_str(), made ? made.message().c_str() : error.c_str());
    toldUnwritable = true;
    return false;
}

// Saves even when the change altered nothing, and returns false when either the load or the save
// fails.
template <class Change>
bool Update(Change&& change)
{
    entries store;
    if (!Load(store))
        return false;
    change(store);
    return Save(store);
}

}  // namespace

std::string FileMemoryDir()
{
    const char* state = std::getenv("XDG_STATE_HOME");
    // An unset, empty or relative variable falls through to HOME; "/s" gives "/s/tarnelio".
    if (state != nullptr && state[0] == '/')
        return std::string(state) + "/tarnelio";
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr ? home : "") + "/.local/state/tarnelio";
}

std::string FileMemoryHash(const std::string& path)
{
    std::string hash, error;
    if (!os::content_hash(path, hash, error))
        return std::string();
    return hash;
}

std::string FileMemoryGet(const std::string& hash, const std::string& key)
{
    if (!IsHash(hash))
        return std::string();
    entries store;
    // The result can be ignored: a failed Load leaves the map empty, so the lookup finds nothing.
    Load(store);
    const auto found = store.find({hash, key});
    return found == store.end() ? std::string() : found->second;
}

bool FileMemorySet(const std::string& hash, const std::string& key, const std::string& value)
{
    // A line break in the value would split the entry over two lines and spoil it at the next
    // load. Malformed arguments return false without a message.
    if (!IsHash(hash) || !IsKey(key) || value.find_first_of("\r\n") != std::string::npos)
        return false;
    return Update([&](entries& store) {
        if (value.empty())
            store.erase({hash, key});
        else
            store[{hash, key}] = value;
    });
}

bool FileMemoryForget(const std::string& hash)
{
    return Update([&](entries& store) {
        // Compares the hash half of the map's key, so all settings of that file go at once; an
        // unknown hash removes nothing.
        std::erase_if(store, [&](const auto& entry) { return entry.first.first == hash; });
    });
}
