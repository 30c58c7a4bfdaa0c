#pragma once
// The program's resources in memory: one registry per resource type, keyed by id. The
// resource compiler (tools/resource_compiler.py) turns a readable script into C++ that adds
// everything at static initialisation, so a lookup finds a resource before main runs.
// Texts are UTF-8 here; the scripts are code page 437 and converted when they are compiled.

#include "platform/pm/pm.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <concepts>
#include <type_traits>
#include <vector>

// Menu item styles and attributes (MM_SETITEMATTR and MM_QUERYITEMATTR use the attributes).
constexpr USHORT MIS_TEXT = 0x0001;
constexpr USHORT MIS_BITMAP = 0x0002;
constexpr USHORT MIS_SEPARATOR = 0x0004;
constexpr USHORT MIS_SUBMENU = 0x0010;
constexpr USHORT MIA_CHECKED = 0x2000;
constexpr USHORT MIA_DISABLED = 0x4000;
constexpr USHORT MID_SEPARATOR = 0xFFFF;

// Accelerator flags: AF_CHAR matches a typed character, AF_VIRTUALKEY a VK_ code; the
// shift flags say which modifiers must be held.
constexpr USHORT AF_CHAR = 0x0001;
constexpr USHORT AF_VIRTUALKEY = 0x0002;
constexpr USHORT AF_SCANCODE = 0x0004;
constexpr USHORT AF_SHIFT = 0x0008;
constexpr USHORT AF_CONTROL = 0x0010;
constexpr USHORT AF_ALT = 0x0020;

// Virtual keys an accelerator (or the help manager's F1) can name.
constexpr USHORT VK_BACKSPACE = 0x05;
constexpr USHORT VK_TAB = 0x06;
constexpr USHORT VK_NEWLINE = 0x08;
constexpr USHORT VK_ESC = 0x0F;
constexpr USHORT VK_SPACE = 0x10;
constexpr USHORT VK_PAGEUP = 0x11;
constexpr USHORT VK_PAGEDOWN = 0x12;
constexpr USHORT VK_END = 0x13;
constexpr USHORT VK_HOME = 0x14;
constexpr USHORT VK_LEFT = 0x15;
constexpr USHORT VK_UP = 0x16;
constexpr USHORT VK_RIGHT = 0x17;
constexpr USHORT VK_DOWN = 0x18;
constexpr USHORT VK_INSERT = 0x1A;
constexpr USHORT VK_DELETE = 0x1B;
constexpr USHORT VK_ENTER = 0x1E;
constexpr USHORT VK_F1 = 0x20;
constexpr USHORT VK_F2 = 0x21;
constexpr USHORT VK_F3 = 0x22;
constexpr USHORT VK_F4 = 0x23;
constexpr USHORT VK_F5 = 0x24;
constexpr USHORT VK_F6 = 0x25;
constexpr USHORT VK_F7 = 0x26;
constexpr USHORT VK_F8 = 0x27;
constexpr USHORT VK_F9 = 0x28;
constexpr USHORT VK_F10 = 0x29;
constexpr USHORT VK_F11 = 0x2A;
constexpr USHORT VK_F12 = 0x2B;

// Copies string resource id of module 0 (the program's own resources, the only module)
// into buffer, always NUL-terminated when cchMax > 0, and answers its length; 0 for an
// unknown id.
LONG WinLoadString(HAB hab, HMODULE hmod, ULONG id, LONG cchMax, char* buffer);

namespace pm {

struct menu_item {
    USHORT style = MIS_TEXT;  // MIS_*
    USHORT attributes = 0;    // MIA_*
    USHORT id = 0;
    std::string text;  // "~" before the mnemonic, a tab before the shortcut text
    std::vector<menu_item> submenu;  // the pull-down of a MIS_SUBMENU item
};

struct menu_resource {
    static constexpr const char* kind = "menu";
    std::vector<menu_item> items;
};

struct accel_entry {
    USHORT flags = 0;  // AF_*
    USHORT key = 0;    // a character code for AF_CHAR, a VK_ code for AF_VIRTUALKEY
    USHORT command = 0;
};

struct accel_table {
    static constexpr const char* kind = "accelerator table";
    std::vector<accel_entry> entries;
};

// One window with context help: its window id, the subtable that maps its items (menu
// items of a frame, controls of a dialog) to panels, and its extended help panel.
struct help_table_entry {
    USHORT window_id = 0;
    USHORT subtable_id = 0;
    USHORT extended_panel = 0;
};

struct help_table {
    static constexpr const char* kind = "help table";
    std::vector<help_table_entry> entries;
};

struct help_subitem {
    USHORT item_id = 0;
    USHORT panel = 0;
};

struct help_subtable {
    static constexpr const char* kind = "help subtable";
    std::vector<help_subitem> items;
};

// Positions and sizes in dialog units, lower-left origin: a control's relative to the
// dialog's client area, the dialog's relative to its owner.
struct dialog_control {
    std::string class_name;  // a WC_* name or a registered class
    std::string text;
    USHORT id = 0;
    SHORT x = 0, y = 0, cx = 0, cy = 0;
    ULONG style = 0;
    std::vector<unsigned char> control_data;  // passed to the control as its ctlData
};

struct dialog_template {
    static constexpr const char* kind = "dialog template";
    USHORT id = 0;  // the dialog's window id
    std::string caption;
    ULONG style = 0;        // WS_* and FS_* of the dialog frame
    ULONG frame_flags = 0;  // FCF_*
    SHORT x = 0, y = 0, cx = 0, cy = 0;
    std::string font;  // "size.name"; empty for the layer's dialog font
    std::vector<dialog_control> controls;
};

// A palette image as its file held it: one palette index per pixel, the top row first.
struct bitmap_resource {
    static constexpr const char* kind = "bitmap";
    LONG cx = 0;
    LONG cy = 0;
    USHORT bits_per_pixel = 4;
    std::vector<uint32_t> palette;  // 0xRRGGBB
    std::vector<uint8_t> pixels;    // cx * cy indices into palette

    uint32_t rgb_at(LONG x, LONG y_from_top) const
    {
        return palette[pixels[static_cast<size_t>(y_from_top) * cx + x]];
    }
};

struct icon_resource {
    static constexpr const char* kind = "icon";
    bitmap_resource image;
};

struct string_resource {
    static constexpr const char* kind = "string";
    std::string text;
};

template <typename T>
concept resource_type = requires { { T::kind } -> std::convertible_to<const char*>; };

namespace detail {

template <resource_type T>
struct registry {
    std::mutex mutex;
    std::map<ULONG, T> by_id;  // nodes never move, so handed-out pointers stay valid
};

template <resource_type T>
registry<T>& registry_of()
{
    static auto* r = new registry<T>;
    return *r;
}

void report_duplicate(const char* kind, ULONG id);

}  // namespace detail

// Adds a resource; a second one of the same type and id is refused with a line on
// standard error, and the first stays.
template <resource_type T>
bool add_resource(ULONG id, T value)
{
    auto& r = detail::registry_of<T>();
    std::lock_guard lock(r.mutex);
    if (!r.by_id.emplace(id, std::move(value)).second) {
        detail::report_duplicate(T::kind, id);
        return false;
    }
    return true;
}

// The resource of this type and id, or null. The pointer stays valid for the process.
template <resource_type T>
const T* find_resource(ULONG id)
{
    auto& r = detail::registry_of<T>();
    std::lock_guard lock(r.mutex);
    auto it = r.by_id.find(id);
    return it == r.by_id.end() ? nullptr : &it->second;
}

// The bytes of a control-data structure, as a dialog template keeps them.
template <typename T>
std::vector<unsigned char> control_data_of(const T& data)
{
    static_assert(std::is_trivially_copyable_v<T>);
    std::vector<unsigned char> bytes(sizeof data);
    std::memcpy(bytes.data(), &data, sizeof data);
    return bytes;
}

}  // namespace pm
