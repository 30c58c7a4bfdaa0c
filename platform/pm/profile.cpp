// The profile service over a text file.
//
// The file, UTF-8 text, one item a line:
//     [Tarnelio]                  starts the section of an application
//     OpenDir = "/home/me/midi/"  a string (stored with its NUL, as PrfWriteProfileString has it)
//     Velo = hex:7f000000         a binary value: its bytes in hex, in memory order
// A name or text in double quotes escapes '\', '"', the bytes below 0x20 and 0x7F, and bytes
// that are no UTF-8, as \\, \" and \xHH. A name may also stand bare when it has none of those,
// no '=', '[', ']', and no blank at either end, and does not start with '#' or ';'. A binary
// value in quotes (earlier versions wrote one so when its bytes were printable and ended with
// its only NUL) reads as its bytes. Blank lines and lines starting with '#' or ';' are
// comments; any other line that does not read as one of the above gives no value. A rewrite
// keeps the comments and those lines where they are.
//
// A file that is not a profile at all (see parse_profile), a directory, a file that cannot be
// read: the handle keeps its values in memory for this run and never writes the file.
//
// Writes: a write changes the handle's list of unwritten values and returns; the handle's own
// writer thread takes all of them at once, WRITE_SPACING after its last write at the
// earliest, and, under a lock file beside the
// profile, reads the file as it is now, applies the changes and replaces the file whole
// (os::replace_file: a temporary beside it, on disk, renamed over it). A kill at any moment
// leaves the old file or the new one, and two programs writing different keys lose none of
// them. A query reads the file and lays the unwritten values over it. A failed write keeps
// its values for this run (and for the next write to try again). A profile that cannot be
// used or written is said once, on standard error and to the program's problem hook.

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

// A value as PrfWriteProfileData or PrfWriteProfileString gave it: a string has its NUL.
struct stored_value {
    std::string bytes;
    bool is_text = false;
};
using profile_values = std::map<entry_key, stored_value>;

// A change not yet on disk: the value, or nothing for a removal.
struct change {
    std::optional<stored_value> value;
    uint64_t serial = 0;
};

struct profile {
    std::string path;
    bool in_memory = false;  // the file cannot be used: the values live for this run only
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

// The length of the valid UTF-8 sequence at the start of text, 0 when none starts there.
size_t utf8_length(std::string_view text) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return 1;
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
    } else {
        return 0;
    }
    if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
    for (size_t i = 2; i < length; ++i)
        if ((byte(i) & 0xC0) != 0x80) return 0;
    return length;
}

bool is_utf8(std::string_view text) {
    while (!text.empty()) {
        const size_t length = utf8_length(text);
        if (length == 0) return false;
        text.remove_prefix(length);
    }
    return true;
}

bool needs_escape(unsigned char c) {
    return c < 0x20 || c == 0x7F || c == '\\' || c == '"';
}

// Bytes that are no UTF-8 (a path in another encoding) are escaped too, so the file stays
// UTF-8 text whatever it holds.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    while (!text.empty()) {
        const unsigned char c = text.front();
        const size_t length = utf8_length(text);
        if (length > 1 || (length == 1 && !needs_escape(c))) {
            out += text.substr(0, length);
            text.remove_prefix(length);
            continue;
        }
        if (c == '\\' || c == '"') {
            out += '\\';
            out += char(c);
        } else {
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02x", c);
            out += escape;
        }
        text.remove_prefix(1);
    }
    return out + '"';
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

std::string name_text(std::string_view name) {
    bool bare = !name.empty() && !is_blank(name.front()) && !is_blank(name.back()) &&
                name.front() != '#' && name.front() != ';' && is_utf8(name);
    for (unsigned char c : name)
        if (needs_escape(c) || c == '=' || c == '[' || c == ']') bare = false;
    return bare ? std::string(name) : quoted(name);
}

std::string value_text(const stored_value& value) {
    if (value.is_text) return quoted(std::string_view(value.bytes).substr(0, value.bytes.size() - 1));
    static const char digits[] = "0123456789abcdef";
    std::string out = HEX_PREFIX;
    for (unsigned char c : value.bytes) {
        out += digits[c >> 4];
        out += digits[c & 0x0F];
    }
    return out;
}

std::string setting_line(const std::string& key, const stored_value& value) {
    return name_text(key) + " = " + value_text(value);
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

// A quoted value is a string, stored with its NUL; earlier versions wrote a binary value so
// when its bytes were printable and ended with its only NUL, and it reads as those bytes.
bool take_value(std::string_view& line, stored_value& value) {
    skip_blanks(line);
    if (!line.empty() && line.front() == '"') {
        if (!take_quoted(line, value.bytes)) return false;
        value.bytes += '\0';
        value.is_text = true;
        return true;
    }
    if (!line.starts_with(HEX_PREFIX)) return false;
    line.remove_prefix(sizeof HEX_PREFIX - 1);
    value = stored_value{};
    while (line.size() >= 2 && hex_digit(line[0]) >= 0 && hex_digit(line[1]) >= 0) {
        value.bytes += char(hex_digit(line[0]) * 16 + hex_digit(line[1]));
        line.remove_prefix(2);
    }
    return true;
}

enum class line_kind { comment, section, garbled_section, setting, other };

// What one line of the file is; name (and value) what it says when it is a section or a setting.
line_kind read_line(std::string_view line, std::string& name, stored_value& value) {
    while (!line.empty() && (is_blank(line.back()) || line.back() == '\r')) line.remove_suffix(1);
    skip_blanks(line);
    if (line.empty() || line.front() == '#' || line.front() == ';') return line_kind::comment;
    if (line.front() == '[') {
        line.remove_prefix(1);
        return take_name(line, "]", name) && line == "]" ? line_kind::section
                                                    : line_kind::garbled_section;
    }
    if (!take_name(line, "=", name) || line.empty() || line.front() != '=') return line_kind::other;
    line.remove_prefix(1);
    if (!take_value(line, value)) return line_kind::other;
    skip_blanks(line);
    return line.empty() ? line_kind::setting : line_kind::other;
}

// The file as read: its lines, kept for a rewrite, and the values they give.
struct profile_file {
    std::vector<std::string> lines;  // without their '\n'
    profile_values values;
    std::map<entry_key, std::vector<size_t>> lines_of;  // the lines setting each key
    // Per application, the line that a new key of it follows: the last setting (or the
    // header) of its last section.
    std::map<std::string, size_t> section_end;
};

// A profile's text, or why it is none. A file that is not one (a binary file named by
// mistake, someone's notes) is never replaced: it holds a NUL byte, or a line that is no
// setting and no UTF-8, or lines but not one section header or setting among them. Anything
// else is a profile, and a rewrite keeps every line it cannot read.
bool parse_profile(std::string_view text, profile_file& file, std::string& why_not) {
    if (text.find('\0') != std::string_view::npos) {
        why_not = "it holds binary data";
        return false;
    }
    std::optional<std::string> section;
    bool readable = false, unreadable = false;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        const size_t index = file.lines.size();
        file.lines.emplace_back(line);
        std::string name;
        stored_value value;
        switch (read_line(line, name, value)) {
        case line_kind::comment:
            break;
        case line_kind::section:
            readable = true;
            section = name;
            file.section_end[name] = index;
            break;
        case line_kind::setting:
            readable = true;
            // Before any section header, or after a garbled one, it is no application's.
            if (!section) break;
            file.values[{*section, name}] = std::move(value);
            file.lines_of[{*section, name}].push_back(index);
            file.section_end[*section] = index;
            break;
        case line_kind::garbled_section:
            section.reset();
            [[fallthrough]];
        case line_kind::other:
            if (!is_utf8(line)) {
                why_not = "it holds binary data";
                return false;
            }
            unreadable = true;
            break;
        }
    }
    if (unreadable && !readable) {
        why_not = "not one line of it is a section or a setting";
        return false;
    }
    return true;
}

bool ends_with_blank_line(const std::string& text) {
    return text.empty() || text.ends_with("\n\n");
}

// The file with changes applied: a changed key takes the place of its first line (and its
// other lines go), a new key follows the last line of its application, a new application
// comes at the end; every other line stays as it was.
std::string rewritten(const profile_file& file, const std::map<entry_key, change>& changes) {
    std::vector<std::optional<std::string>> lines(file.lines.begin(), file.lines.end());
    std::map<size_t, std::vector<std::string>> added;  // new settings after a line
    std::vector<std::pair<std::string, std::vector<std::string>>> new_sections;
    for (const auto& [name, c] : changes) {
        if (auto found = file.lines_of.find(name); found != file.lines_of.end()) {
            for (size_t index : found->second) lines[index].reset();
            if (c.value) lines[found->second.front()] = setting_line(name.second, *c.value);
        } else if (!c.value) {
            continue;
        } else if (auto section = file.section_end.find(name.first); section != file.section_end.end()) {
            added[section->second].push_back(setting_line(name.second, *c.value));
        } else {
            if (new_sections.empty() || new_sections.back().first != name.first)
                new_sections.emplace_back(name.first, std::vector<std::string>{});
            new_sections.back().second.push_back(setting_line(name.second, *c.value));
        }
    }
    const bool fresh = file.lines.empty();
    std::string out = fresh ? "# Settings, kept by the program; one \"key = value\" line each.\n" : "";
    for (size_t index = 0; index < lines.size(); ++index) {
        if (lines[index]) out += *lines[index] + '\n';
        if (auto more = added.find(index); more != added.end())
            for (const std::string& line : more->second) out += line + '\n';
    }
    // A blank line before each new section, but for the first one under a new file's comment.
    bool under_comment = fresh;
    for (const auto& [section, settings] : new_sections) {
        if (!under_comment && !ends_with_blank_line(out)) out += '\n';
        under_comment = false;
        out += "[" + name_text(section) + "]\n";
        for (const std::string& line : settings) out += line + '\n';
    }
    return out;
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

// Reads the profile; a missing file is an empty one. False with a reason for anything that
// must not be replaced.
bool read_profile(const std::string& path, profile_file& file, std::string& error) {
    file = profile_file{};
    std::error_code code;
    const fs::file_status status = fs::status(path, code);  // links followed
    if (status.type() == fs::file_type::not_found) return true;
    if (code) {
        error = "cannot read it: " + code.message();
        return false;
    }
    if (status.type() != fs::file_type::regular) {
        error = std::string("it is ") + kind_of(status) + ", not a regular file";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (errno == ENOENT) return true;  // replaced by a write of another program just now
        error = std::string("cannot read it: ") + std::strerror(errno);
        return false;
    }
    std::string text;
    char block[4096];
    while (in.read(block, sizeof block) || in.gcount() > 0) {
        text.append(block, size_t(in.gcount()));
        if (text.size() > MAX_PROFILE_BYTES) {
            error = "it is larger than 1 MiB, too large for a settings file";
            return false;
        }
    }
    if (in.bad()) {
        error = std::string("cannot read it: ") + std::strerror(errno);
        return false;
    }
    return parse_profile(text, file, error);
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
    profile_file file;
    if (!read_profile(path, file, error)) return false;
    return os::replace_file_contents(path, rewritten(file, changes), error);
}

// --- The handles and their writer threads ---

void tell_problem(const std::string& path, const std::string& text);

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
        } else {
            tell_problem(p->path, "cannot save settings to " + p->path +
                                      " (they are kept for this run only): " + error);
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
    PrfProblemHook hook = nullptr;
    std::vector<std::string> untold;  // said before there was a hook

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

// A profile that cannot be read or written is said once in a process, however often it is
// tried.
void tell_problem(const std::string& path, const std::string& text) {
    profile_registry& r = registry();
    PrfProblemHook hook = nullptr;
    {
        std::lock_guard lock(r.mutex);
        if (!r.failures_said.insert(path).second) return;
        hook = r.hook;
        if (!hook) r.untold.push_back(text);
    }
    say(text);
    if (hook) hook(text.c_str());
}

std::shared_ptr<profile> find_profile(HINI hini) {
    if (hini == NULLHANDLE || hini > 0xFFFFFFFFu) return nullptr;
    return registry().handles.find(uint32_t(hini));
}

// The stored value: the file as it is now, with this handle's unwritten changes over it.
std::optional<std::string> query_value(HINI hini, PSZ app, PSZ key) {
    std::shared_ptr<profile> p = find_profile(hini);
    if (!p || app == nullptr || key == nullptr) return std::nullopt;
    profile_file file;
    std::string error;
    {
        // Read under the lock: the writer forgets a change only after its file is in place,
        // so the file read here and the changes laid over it never miss a write between them.
        std::lock_guard lock(p->mutex);
        if (!p->in_memory) read_profile(p->path, file, error);  // unreadable now: ours only
        apply_changes(file.values, p->unwritten);
    }
    auto it = file.values.find({app, key});
    if (it == file.values.end()) return std::nullopt;
    return it->second.bytes;
}

BOOL store_value(HINI hini, PSZ app, PSZ key, std::optional<stored_value> value) {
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
    profile_file file;
    std::string error;
    if (!read_profile(p->path, file, error)) {
        p->in_memory = true;
        tell_problem(p->path, "cannot use " + p->path + " as the settings file (" + error +
                                  "); settings are kept for this run only");
    }
    const uint32_t handle = r.handles.add(p);
    if (handle == 0) return NULLHANDLE;
    if (!p->in_memory) p->writer = std::thread(run_writer, p);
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
    std::optional<stored_value> value;
    if (data != nullptr) value.emplace(stored_value{std::string(static_cast<const char*>(data), length)});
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
    std::optional<stored_value> value;
    if (text != nullptr) value.emplace(stored_value{std::string(text, std::strlen(text) + 1), true});
    return store_value(hini, app, key, std::move(value));
}

void PrfSetProblemHook(PrfProblemHook hook) {
    profile_registry& r = registry();
    std::vector<std::string> untold;
    {
        std::lock_guard lock(r.mutex);
        r.hook = hook;
        if (hook) untold.swap(r.untold);
    }
    for (const std::string& text : untold) hook(text.c_str());
}
