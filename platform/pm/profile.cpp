// The profile service over a text file.
//
// The file, UTF-8 text, one item a line:
//     [Tarnelio]                  starts the section of an application
//     OpenDir = "/home/me/midi/"  a string (stored with its NUL, as PrfWriteProfileString has it)
//     Velo = hex:7f000000         any other value: its bytes in hex, in memory order
// A name or text in double quotes escapes '\', '"' and the bytes below 0x20 and 0x7F as \\,
// \" and \xHH. A name may also stand bare when it has none of those, no '=', '[', ']', and no
// blank at either end, and does not start with '#' or ';'. Blank lines and lines starting with
// '#' or ';' are comments; any other line that does not read as one of the above is skipped,
// so a garbled file reads as no value, and the next write leaves it out.
//
// Writes: a write changes the handle's list of unwritten values and returns; the handle's own
// writer thread takes all of them at once, WRITE_SPACING after its last write at the
// earliest, and, under a lock file beside the
// profile, reads the file as it is now, applies the changes and replaces the file whole
// (os::replace_file: a temporary beside it, on disk, renamed over it). A kill at any moment
// leaves the old file or the new one, and two programs writing different keys lose none of
// them. A query reads the file and lays the unwritten values over it. A failed write keeps
// its values for this run (and for the next write to try again); a profile that cannot be
// opened or written is said once.

#include "platform/pm/profile.h"

#include "platform/os/file_lock.h"
#include "platform/os/handle_table.h"
#include "platform/os/replace_file.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace pm {
namespace {

namespace fs = std::filesystem;
using steady = std::chrono::steady_clock;

// Writes start at least this far apart: a window drag's moves (one every 8 to 16 ms) go out
// at once or with the next write, so the newest is on disk within a write's time of the
// spacing (a write takes a millisecond, tens of them when the disk is busy), without
// syncing the disk a thousand times a second.
constexpr auto WRITE_SPACING = std::chrono::milliseconds(10);
// A settings file is a few hundred bytes; a larger one is not ours to read or replace.
constexpr std::uintmax_t MAX_PROFILE_BYTES = std::uintmax_t{1} << 20;
constexpr char HEX_PREFIX[] = "hex:";

using entry_key = std::pair<std::string, std::string>;  // application, key
using profile_values = std::map<entry_key, std::string>;

// A change not yet on disk: the value, or nothing for a removal.
struct change {
    std::optional<std::string> value;
    uint64_t serial = 0;
};

struct profile {
    std::string path;
    std::mutex mutex;
    std::condition_variable changed;
    std::condition_variable attempted;
    std::map<entry_key, change> unwritten;
    uint64_t last_serial = 0;       // of the latest change
    uint64_t attempted_serial = 0;  // every change up to it has been written or tried
    steady::time_point last_write_at{};
    bool closing = false;
    std::thread writer;
};

void say(const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, text.c_str());
}


// --- The file format ---

bool needs_escape(unsigned char c) {
    return c < 0x20 || c == 0x7F || c == '\\' || c == '"';
}

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (!needs_escape(c)) {
            out += char(c);
        } else if (c == '\\' || c == '"') {
            out += '\\';
            out += char(c);
        } else {
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02x", c);
            out += escape;
        }
    }
    return out + '"';
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

std::string name_text(std::string_view name) {
    bool bare = !name.empty() && !is_blank(name.front()) && !is_blank(name.back()) &&
                name.front() != '#' && name.front() != ';';
    for (unsigned char c : name)
        if (needs_escape(c) || c == '=' || c == '[' || c == ']') bare = false;
    return bare ? std::string(name) : quoted(name);
}

// A value written with PrfWriteProfileString: text, then its one NUL.
bool is_string_value(const std::string& value) {
    return !value.empty() && value.back() == '\0' && value.find('\0') == value.size() - 1;
}

std::string value_text(const std::string& value) {
    if (is_string_value(value)) return quoted(std::string_view(value).substr(0, value.size() - 1));
    static const char digits[] = "0123456789abcdef";
    std::string out = HEX_PREFIX;
    for (unsigned char c : value) {
        out += digits[c >> 4];
        out += digits[c & 0x0F];
    }
    return out;
}

std::string format_profile(const profile_values& values) {
    std::string out = "# Settings, kept by the program; one \"key = value\" line each.\n";
    const std::string* section = nullptr;
    for (const auto& [name, value] : values) {
        if (!section || *section != name.first) {
            out += (section ? "\n[" : "[") + name_text(name.first) + "]\n";
            section = &name.first;
        }
        out += name_text(name.second) + " = " + value_text(value) + "\n";
    }
    return out;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void skip_blanks(std::string_view& line) {
    while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
}

// A quoted text at the start of line, taken off it.
bool take_quoted(std::string_view& line, std::string& text) {
    if (line.empty() || line.front() != '"') return false;
    line.remove_prefix(1);
    text.clear();
    while (!line.empty()) {
        char c = line.front();
        line.remove_prefix(1);
        if (c == '"') return true;
        if (c != '\\') {
            text += c;
            continue;
        }
        if (line.empty()) return false;
        char escaped = line.front();
        line.remove_prefix(1);
        if (escaped == '\\' || escaped == '"') {
            text += escaped;
        } else if (escaped == 'x' && line.size() >= 2 && hex_digit(line[0]) >= 0 &&
                   hex_digit(line[1]) >= 0) {
            text += char(hex_digit(line[0]) * 16 + hex_digit(line[1]));
            line.remove_prefix(2);
        } else {
            return false;
        }
    }
    return false;
}

// A name, quoted or bare up to one of the stop characters, taken off line.
bool take_name(std::string_view& line, std::string_view stops, std::string& name) {
    skip_blanks(line);
    if (!line.empty() && line.front() == '"') {
        if (!take_quoted(line, name)) return false;
        skip_blanks(line);
        return true;
    }
    size_t end = line.find_first_of(stops);
    if (end == std::string_view::npos) return false;
    std::string_view bare = line.substr(0, end);
    while (!bare.empty() && is_blank(bare.back())) bare.remove_suffix(1);
    if (bare.empty() || bare.find_first_of("\"\\[]=") != std::string_view::npos) return false;
    name.assign(bare);
    line.remove_prefix(end);
    return true;
}

bool take_value(std::string_view& line, std::string& value) {
    skip_blanks(line);
    if (!line.empty() && line.front() == '"') {
        if (!take_quoted(line, value)) return false;
        value += '\0';
        return true;
    }
    if (!line.starts_with(HEX_PREFIX)) return false;
    line.remove_prefix(sizeof HEX_PREFIX - 1);
    value.clear();
    while (line.size() >= 2 && hex_digit(line[0]) >= 0 && hex_digit(line[1]) >= 0) {
        value += char(hex_digit(line[0]) * 16 + hex_digit(line[1]));
        line.remove_prefix(2);
    }
    return true;
}

profile_values parse_profile(std::string_view text) {
    profile_values values;
    std::optional<std::string> section;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        while (!line.empty() && (is_blank(line.back()) || line.back() == '\r')) line.remove_suffix(1);
        skip_blanks(line);
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;
        std::string name, value;
        if (line.front() == '[') {
            line.remove_prefix(1);
            // Keys under a garbled section header belong to no application.
            section.reset();
            if (take_name(line, "]", name) && line == "]") section = name;
            continue;
        }
        if (!section || !take_name(line, "=", name) || line.empty() || line.front() != '=')
            continue;
        line.remove_prefix(1);
        if (!take_value(line, value)) continue;
        skip_blanks(line);
        if (line.empty()) values[{*section, name}] = std::move(value);
    }
    return values;
}

// --- The file ---

const char* kind_of(const fs::file_status& status) {
    switch (status.type()) {
    case fs::file_type::directory: return "a directory";
    case fs::file_type::character:
    case fs::file_type::block: return "a device";
    case fs::file_type::fifo: return "a FIFO";
    case fs::file_type::socket: return "a socket";
    default: return "not a regular file";
    }
}

// Reads the profile's values; a missing file has none. False with a reason for anything that
// must not be replaced unread.
bool read_profile(const std::string& path, profile_values& values, std::string& error) {
    values.clear();
    std::error_code code;
    const fs::file_status status = fs::status(path, code);  // links followed
    if (status.type() == fs::file_type::not_found) return true;
    if (code) {
        error = "cannot read " + path + ": " + code.message();
        return false;
    }
    if (status.type() != fs::file_type::regular) {
        error = path + " is " + kind_of(status) + ", not a regular file";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (errno == ENOENT) return true;  // replaced by a write of another program just now
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    std::string text;
    char block[4096];
    while (in.read(block, sizeof block) || in.gcount() > 0) {
        text.append(block, size_t(in.gcount()));
        if (text.size() > MAX_PROFILE_BYTES) {
            error = path + " is too large for a settings profile";
            return false;
        }
    }
    if (in.bad()) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    values = parse_profile(text);
    return true;
}

std::string lock_path_of(const std::string& path) {
    std::error_code code;
    fs::path target = fs::weakly_canonical(fs::path(path), code);
    if (code) target = path;
    return (target.parent_path() / ("." + target.filename().string() + ".lock")).string();
}

void apply_changes(profile_values& values, const std::map<entry_key, change>& changes) {
    for (const auto& [name, c] : changes) {
        if (c.value)
            values[name] = *c.value;
        else
            values.erase(name);
    }
}

// Lays changes over the file as it is now, under the lock that every writer of it takes.
bool write_changes(const std::string& path, const std::map<entry_key, change>& changes,
                   std::string& error) {
    os::file_lock lock;
    if (!lock.lock(lock_path_of(path), error)) return false;
    profile_values values;
    if (!read_profile(path, values, error)) return false;
    apply_changes(values, changes);
    return os::replace_file_contents(path, format_profile(values), error);
}

// --- The handles and their writer threads ---

bool first_failure_of(const std::string& path);

void run_writer(const std::shared_ptr<profile>& p) {
    std::unique_lock lock(p->mutex);
    for (;;) {
        p->changed.wait(lock, [&] { return p->closing || p->last_serial > p->attempted_serial; });
        if (!p->closing)
            p->changed.wait_until(lock, p->last_write_at + WRITE_SPACING, [&] { return p->closing; });
        // At the close, whatever a failed write kept is tried once more.
        if (p->last_serial == p->attempted_serial && (!p->closing || p->unwritten.empty()))
            break;
        const std::map<entry_key, change> changes = p->unwritten;
        const uint64_t serial = p->last_serial;
        p->last_write_at = steady::now();
        lock.unlock();
        std::string error;
        const bool written = write_changes(p->path, changes, error);
        lock.lock();
        if (written) {
            for (auto it = p->unwritten.begin(); it != p->unwritten.end();)
                it = it->second.serial <= serial ? p->unwritten.erase(it) : std::next(it);
        } else if (first_failure_of(p->path)) {
            say("cannot save settings to " + p->path + " (they are kept for this run only): " +
                error);
        }
        p->attempted_serial = serial;
        p->attempted.notify_all();
        if (p->closing && p->last_serial == serial) break;
    }
}

// Writes what is pending and ends the writer thread.
void close_profile(const std::shared_ptr<profile>& p) {
    {
        std::lock_guard lock(p->mutex);
        p->closing = true;
    }
    p->changed.notify_all();
    if (p->writer.joinable()) p->writer.join();
}

struct profile_registry {
    os::handle_table<profile> handles;
    std::mutex mutex;
    std::vector<std::shared_ptr<profile>> open;
    std::set<std::string> failures_said;

    // A normal exit writes what every open profile still holds.
    ~profile_registry() {
        std::vector<std::shared_ptr<profile>> closing;
        {
            std::lock_guard lock(mutex);
            closing.swap(open);
        }
        for (const auto& p : closing) close_profile(p);
    }
};

profile_registry& registry() {
    static profile_registry instance;
    return instance;
}

// A profile that cannot be opened or written is said once in a process, however often it is
// tried.
bool first_failure_of(const std::string& path) {
    profile_registry& r = registry();
    std::lock_guard lock(r.mutex);
    return r.failures_said.insert(path).second;
}

std::shared_ptr<profile> find_profile(HINI hini) {
    if (hini == NULLHANDLE || hini > 0xFFFFFFFFu) return nullptr;
    return registry().handles.find(uint32_t(hini));
}

// The stored value: the file as it is now, with this handle's unwritten changes over it.
std::optional<std::string> query_value(HINI hini, PSZ app, PSZ key) {
    std::shared_ptr<profile> p = find_profile(hini);
    if (!p || app == nullptr || key == nullptr) return std::nullopt;
    profile_values values;
    std::string error;
    {
        // Read under the lock: the writer forgets a change only after its file is in place,
        // so the file read here and the changes laid over it never miss a write between them.
        std::lock_guard lock(p->mutex);
        read_profile(p->path, values, error);  // unreadable now: no values but ours
        apply_changes(values, p->unwritten);
    }
    auto it = values.find({app, key});
    if (it == values.end()) return std::nullopt;
    return it->second;
}

BOOL store_value(HINI hini, PSZ app, PSZ key, std::optional<std::string> value) {
    std::shared_ptr<profile> p = find_profile(hini);
    if (!p || app == nullptr || key == nullptr) return FALSE;
    {
        std::lock_guard lock(p->mutex);
        if (p->closing) return FALSE;
        p->unwritten[{app, key}] = change{std::move(value), ++p->last_serial};
    }
    p->changed.notify_one();
    return TRUE;
}

}  // namespace
}  // namespace pm

using namespace pm;

HINI PrfOpenProfile(HAB, PSZ fileName) {
    // Made before the first handle, so that it outlives them all at exit, when it writes what
    // they still hold.
    profile_registry& r = registry();
    if (fileName == nullptr || *fileName == '\0') return NULLHANDLE;
    auto p = std::make_shared<profile>();
    p->path = fileName;
    profile_values values;
    std::string error;
    if (!read_profile(p->path, values, error)) {
        if (first_failure_of(p->path)) say("cannot use " + p->path + " as settings profile: " + error);
        return NULLHANDLE;
    }
    const uint32_t handle = r.handles.add(p);
    if (handle == 0) return NULLHANDLE;
    p->writer = std::thread(run_writer, p);
    std::lock_guard lock(r.mutex);
    r.open.push_back(p);
    return handle;
}

BOOL PrfCloseProfile(HINI hini) {
    if (hini == NULLHANDLE || hini > 0xFFFFFFFFu) return FALSE;
    profile_registry& r = registry();
    std::shared_ptr<profile> p = r.handles.remove(uint32_t(hini));
    if (!p) return FALSE;
    {
        std::lock_guard lock(r.mutex);
        std::erase(r.open, p);
    }
    close_profile(p);
    return TRUE;
}

BOOL PrfQueryProfileData(HINI hini, PSZ app, PSZ key, void* buffer, ULONG* bufferLength) {
    if (buffer == nullptr || bufferLength == nullptr) return FALSE;
    std::optional<std::string> value = query_value(hini, app, key);
    if (!value || value->size() != *bufferLength) return FALSE;
    std::memcpy(buffer, value->data(), value->size());
    return TRUE;
}

BOOL PrfWriteProfileData(HINI hini, PSZ app, PSZ key, const void* data, ULONG length) {
    std::optional<std::string> value;
    if (data != nullptr) value.emplace(static_cast<const char*>(data), length);
    return store_value(hini, app, key, std::move(value));
}

ULONG PrfQueryProfileString(HINI hini, PSZ app, PSZ key, PSZ defaultText, void* buffer,
                            ULONG bufferMax) {
    if (buffer == nullptr || bufferMax == 0) return 0;
    char* out = static_cast<char*>(buffer);
    std::optional<std::string> value = query_value(hini, app, key);
    std::string text;
    if (value) text = value->substr(0, value->find('\0'));
    if (!value || text.size() >= bufferMax) {
        if (defaultText == nullptr) {
            out[0] = '\0';
            return 0;
        }
        text = defaultText;  // a copy first: the default may be the buffer itself
        if (text.size() >= bufferMax) text.resize(bufferMax - 1);
    }
    std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return ULONG(text.size() + 1);
}

BOOL PrfWriteProfileString(HINI hini, PSZ app, PSZ key, PSZ text) {
    std::optional<std::string> value;
    if (text != nullptr) value.emplace(text, std::strlen(text) + 1);
    return store_value(hini, app, key, std::move(value));
}
