#!/usr/bin/env python3
"""Compiles a resource script into C++ that adds its resources to platform/pm's registry.

The script is code page 437 text, one statement a line, '#' starts a comment:

    include "platform/pm/controls.h"       # copied to the output as an #include
    menu 1 {
        submenu "~File", 2000 {            # text, id [, style [, attributes]]
            item "~Open...\\t^O", 2001       # text, id [, style [, attributes]]
            separator
        }
    }
    accelerators 1 {
        key 'o', 2001, AF_CHAR | AF_CONTROL     # key, command, flags
    }
    helptable 1 {
        window 1, 1000, 1221                # window id, subtable, extended panel
    }
    helpsubtable 1000 {
        item 2000, 1200                     # item id, panel
    }
    dialog 1400, "Key Velocity", 46, 65, 179, 54, STYLE, FRAME_FLAGS {
        font "8.Helv"
        control 1401, WC_SLIDER, "", 2, 28, 176, 16, STYLE, SLDCDATA{...}
    }                                       # id, class, text, x, y, cx, cy, style [, data]
    bitmap 1100, "keys/white.bmp"          # palette BMP (1, 4 or 8 bits), beside the script
    icon 1, "icon.bmp"
    strings {
        5102, "Tarnelio"
    }

Numbers, ids, styles and control data are C++ expressions, copied as written, so the
script can use the names of the included headers. Strings take \\t \\n \\\\ \\" and \\xHH
(a code page 437 byte) and come out as UTF-8.
"""

import argparse
import os
import struct
import sys


class ScriptError(Exception):
    pass


def fail(where, message):
    raise ScriptError(f"{where}: {message}")


# --- lines and arguments -------------------------------------------------------------

def strip_comment(line):
    quote = None
    escaped = False
    for i, c in enumerate(line):
        if escaped:
            escaped = False
        elif c == "\\" and quote:
            escaped = True
        elif quote:
            if c == quote:
                quote = None
        elif c in "\"'":
            quote = c
        elif c == "#":
            return line[:i]
    return line


def split_args(text, where):
    """Splits at the commas outside strings and brackets."""
    args, depth, quote, escaped, start = [], 0, None, False, 0
    for i, c in enumerate(text):
        if escaped:
            escaped = False
        elif c == "\\" and quote:
            escaped = True
        elif quote:
            if c == quote:
                quote = None
        elif c in "\"'":
            quote = c
        elif c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
            if depth < 0:
                fail(where, f"unmatched '{c}'")
        elif c == "," and depth == 0:
            args.append(text[start:i].strip())
            start = i + 1
    if quote:
        fail(where, "unterminated string")
    if depth:
        fail(where, "unmatched bracket")
    last = text[start:].strip()
    if last or args:
        args.append(last)
    for a in args:
        if not a:
            fail(where, "empty argument")
    return args


def unquote(arg, where, what):
    if len(arg) < 2 or arg[0] != '"' or arg[-1] != '"':
        fail(where, f"{what} must be a string in double quotes, not {arg}")
    return unescape(arg[1:-1], where)


def unescape(body, where):
    out, i = [], 0
    while i < len(body):
        c = body[i]
        if c != "\\":
            out.append(c)
            i += 1
            continue
        if i + 1 >= len(body):
            fail(where, "a string ends in a backslash")
        e = body[i + 1]
        if e in "tn\\\"'":
            out.append({"t": "\t", "n": "\n"}.get(e, e))
            i += 2
        elif e == "x" and i + 4 <= len(body):
            try:
                byte = int(body[i + 2:i + 4], 16)
            except ValueError:
                fail(where, f"bad escape \\x{body[i + 2:i + 4]}")
            out.append(bytes([byte]).decode("cp437"))
            i += 4
        else:
            fail(where, f"unknown escape \\{e}")
    return "".join(out)


def cxx_string(text):
    """A C++ literal of text's UTF-8 bytes; octal escapes cannot swallow a following digit
    the way hex escapes do, as long as they take three digits."""
    out = ['"']
    for b in text.encode("utf-8"):
        ch = chr(b)
        if 0x20 <= b < 0x7F and ch not in '"\\?':
            out.append(ch)
        else:
            out.append(f"\\{b:03o}")
    out.append('"')
    return "".join(out)


def key_value(arg, where):
    if len(arg) >= 3 and arg[0] == "'" and arg[-1] == "'":
        ch = unescape(arg[1:-1], where)
        if len(ch) != 1:
            fail(where, f"{arg} is not one character")
        return str(ord(ch))
    return arg


def expr(arg, where, what):
    if arg.startswith('"') or arg.startswith("'"):
        fail(where, f"{what} must be a number or a name, not {arg}")
    return f"({arg})"


# --- statements ----------------------------------------------------------------------

class Statement:
    def __init__(self, keyword, args, where):
        self.keyword, self.args, self.where = keyword, args, where
        self.block = None  # the statements inside { }, when it opens one


def parse(text, path):
    """Lines into a tree of statements."""
    root = Statement("", [], path)
    root.block = []
    stack = [root]
    for number, raw in enumerate(text.splitlines(), 1):
        where = f"{path}:{number}"
        line = strip_comment(raw).strip()
        if not line:
            continue
        if line == "}":
            if len(stack) == 1:
                fail(where, "'}' without a block")
            stack.pop()
            continue
        opens = False
        if line.endswith("{"):
            body = line[:-1]
            # A trailing brace that closes nothing opens a block; SLDCDATA{...} does not.
            if body.count("{") == body.count("}"):
                opens, line = True, body.strip()
        keyword, rest = (line.split(None, 1) + [""])[:2]
        if stack[-1].keyword == "strings":  # entries have no keyword: id, text
            keyword, rest = "", line
        st = Statement(keyword, split_args(rest.strip(), where), where)
        stack[-1].block.append(st)
        if opens:
            st.block = []
            stack.append(st)
    if len(stack) > 1:
        fail(stack[-1].where, "block not closed")
    return root.block


def want(st, low, high=None, block=False):
    high = low if high is None else high
    if not low <= len(st.args) <= high:
        counts = str(low) if low == high else f"{low} to {high}"
        fail(st.where, f"'{st.keyword}' takes {counts} arguments, not {len(st.args)}")
    if block and st.block is None:
        fail(st.where, f"'{st.keyword}' needs a block in braces")
    if not block and st.block is not None:
        fail(st.where, f"'{st.keyword}' takes no block")


def menu_items(statements, indent):
    out = []
    pad = " " * indent
    for st in statements:
        if st.keyword == "separator":
            want(st, 0)
            out.append(f"{pad}pm::menu_item{{MIS_SEPARATOR, MIA_DISABLED, MID_SEPARATOR, \"\", {{}}}},")
        elif st.keyword in ("item", "submenu"):
            sub = st.keyword == "submenu"
            want(st, 2, 4, block=sub)
            text = cxx_string(unquote(st.args[0], st.where, "an item's text"))
            ident = expr(st.args[1], st.where, "an item's id")
            default_style = "MIS_TEXT | MIS_SUBMENU" if sub else "MIS_TEXT"
            style = expr(st.args[2], st.where, "a style") if len(st.args) > 2 else default_style
            attrs = expr(st.args[3], st.where, "attributes") if len(st.args) > 3 else "0"
            if sub:
                children = menu_items(st.block, indent + 4)
                out.append(f"{pad}pm::menu_item{{USHORT{{{style}}}, USHORT{{{attrs}}}, USHORT{{{ident}}}, {text}, {{")
                out.extend(children)
                out.append(f"{pad}}}}},")
            else:
                out.append(f"{pad}pm::menu_item{{USHORT{{{style}}}, USHORT{{{attrs}}}, USHORT{{{ident}}}, {text}, {{}}}},")
        else:
            fail(st.where, f"'{st.keyword}' in a menu; expected item, submenu or separator")
    return out


class Output:
    def __init__(self, script_dir):
        self.script_dir = script_dir
        self.includes = []
        self.data = []    # file-scope arrays
        self.adds = []    # statements inside the adding function
        self.seen = {}    # (kind, literal id) -> where, to refuse duplicates early
        self.depends = []

    def claim(self, kind, ident, where):
        key = (kind, ident.replace(" ", ""))
        if key in self.seen:
            fail(where, f"a second {kind} {ident} (the first is at {self.seen[key]})")
        self.seen[key] = where

    def add(self, type_name, ident, lines):
        self.adds.append(f"    added &= pm::add_resource<pm::{type_name}>({ident},")
        self.adds.extend(lines)
        self.adds[-1] += ");"


def compile_menu(st, out):
    want(st, 1, block=True)
    ident = expr(st.args[0], st.where, "a menu id")
    out.claim("menu", st.args[0], st.where)
    out.add("menu_resource", ident, ["        pm::menu_resource{{"] + menu_items(st.block, 12) + ["        }}"])


def compile_accelerators(st, out):
    want(st, 1, block=True)
    ident = expr(st.args[0], st.where, "a table id")
    out.claim("accelerators", st.args[0], st.where)
    lines = ["        pm::accel_table{{"]
    for e in st.block:
        if e.keyword != "key":
            fail(e.where, f"'{e.keyword}' in accelerators; expected key")
        want(e, 3)
        key = key_value(e.args[0], e.where)
        command = expr(e.args[1], e.where, "a command")
        flags = expr(e.args[2], e.where, "flags")
        lines.append(f"            pm::accel_entry{{USHORT{{{flags}}}, USHORT{{{key}}}, USHORT{{{command}}}}},")
    lines.append("        }}")
    out.add("accel_table", ident, lines)


def compile_helptable(st, out):
    want(st, 1, block=True)
    ident = expr(st.args[0], st.where, "a help table id")
    out.claim("helptable", st.args[0], st.where)
    lines = ["        pm::help_table{{"]
    for e in st.block:
        if e.keyword != "window":
            fail(e.where, f"'{e.keyword}' in a help table; expected window")
        want(e, 3)
        w, sub, panel = (expr(a, e.where, "a number") for a in e.args)
        lines.append(f"            pm::help_table_entry{{USHORT{{{w}}}, USHORT{{{sub}}}, USHORT{{{panel}}}}},")
    lines.append("        }}")
    out.add("help_table", ident, lines)


def compile_helpsubtable(st, out):
    want(st, 1, block=True)
    ident = expr(st.args[0], st.where, "a subtable id")
    out.claim("helpsubtable", st.args[0], st.where)
    lines = ["        pm::help_subtable{{"]
    for e in st.block:
        if e.keyword != "item":
            fail(e.where, f"'{e.keyword}' in a help subtable; expected item")
        want(e, 2)
        item, panel = (expr(a, e.where, "a number") for a in e.args)
        lines.append(f"            pm::help_subitem{{USHORT{{{item}}}, USHORT{{{panel}}}}},")
    lines.append("        }}")
    out.add("help_subtable", ident, lines)


def compile_dialog(st, out):
    want(st, 8, block=True)
    ident = expr(st.args[0], st.where, "a dialog id")
    out.claim("dialog", st.args[0], st.where)
    caption = cxx_string(unquote(st.args[1], st.where, "a caption"))
    x, y, cx, cy = (expr(a, st.where, "a position or size") for a in st.args[2:6])
    style = expr(st.args[6], st.where, "a style")
    flags = expr(st.args[7], st.where, "frame flags")
    font = '""'
    controls = []
    for e in st.block:
        if e.keyword == "font":
            want(e, 1)
            font = cxx_string(unquote(e.args[0], e.where, "a font"))
        elif e.keyword == "control":
            want(e, 8, 9)
            cid = expr(e.args[0], e.where, "a control id")
            cls = e.args[1]
            cls = cxx_string(unquote(cls, e.where, "a class")) if cls.startswith('"') else f"({cls})"
            text = cxx_string(unquote(e.args[2], e.where, "a control's text"))
            px, py, pcx, pcy = (expr(a, e.where, "a position or size") for a in e.args[3:7])
            cstyle = expr(e.args[7], e.where, "a style")
            data = f"pm::control_data_of({e.args[8]})" if len(e.args) > 8 else "{}"
            controls.append(
                f"                pm::dialog_control{{{cls}, {text}, USHORT{{{cid}}}, "
                f"SHORT{{{px}}}, SHORT{{{py}}}, SHORT{{{pcx}}}, SHORT{{{pcy}}}, ULONG{{{cstyle}}}, {data}}},")
        else:
            fail(e.where, f"'{e.keyword}' in a dialog; expected font or control")
    lines = [f"        pm::dialog_template{{USHORT{{{ident}}}, {caption}, ULONG{{{style}}}, ULONG{{{flags}}},",
             f"            SHORT{{{x}}}, SHORT{{{y}}}, SHORT{{{cx}}}, SHORT{{{cy}}}, {font}, {{"]
    lines += controls
    lines.append("        }}")
    out.add("dialog_template", ident, lines)


def read_bmp(path, where):
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        fail(where, f"cannot read {path}: {e.strerror}")

    def bad(why):
        fail(where, f"{path}: {why}")

    if len(data) < 26 or data[:2] != b"BM":
        bad("not a BMP file")
    pixel_offset = struct.unpack_from("<I", data, 10)[0]
    header_size = struct.unpack_from("<I", data, 14)[0]
    if header_size == 12:
        width, height, planes, bpp = struct.unpack_from("<HHHH", data, 18)
        compression, colours_used, entry = 0, 0, 3
    elif header_size >= 40 and len(data) >= 14 + 40:
        width, height, planes, bpp, compression = struct.unpack_from("<iiHHI", data, 18)
        colours_used = struct.unpack_from("<I", data, 46)[0]
        entry = 4
    else:
        bad(f"unknown header size {header_size}")
    if bpp not in (1, 4, 8):
        bad(f"{bpp} bits per pixel; palette images of 1, 4 or 8 bits only")
    if compression != 0:
        bad("compressed images are not supported")
    top_down = height < 0
    height = abs(height)
    if width <= 0 or height <= 0:
        bad(f"size {width} x {height}")
    count = colours_used or (1 << bpp)
    if count > (1 << bpp):
        bad(f"{count} palette entries for {bpp} bits per pixel")
    palette_at = 14 + header_size
    if palette_at + count * entry > len(data):
        bad("palette cut short")
    palette = []
    for i in range(count):
        b, g, r = data[palette_at + i * entry:palette_at + i * entry + 3]
        palette.append((r << 16) | (g << 8) | b)
    stride = (width * bpp + 31) // 32 * 4
    if pixel_offset + stride * height > len(data):
        bad("pixel data cut short")
    rows = []
    per_byte = 8 // bpp
    mask = (1 << bpp) - 1
    for row in range(height):
        start = pixel_offset + row * stride
        line = []
        for x in range(width):
            byte = data[start + x // per_byte]
            shift = 8 - bpp * (x % per_byte + 1)
            index = (byte >> shift) & mask
            if index >= count:
                bad(f"pixel ({x}, {row}) uses colour {index} of a {count}-colour palette")
            line.append(index)
        rows.append(line)
    if not top_down:
        rows.reverse()
    return width, height, bpp, palette, [p for line in rows for p in line]


def bitmap_expr(st, out, name):
    want(st, 2)
    ident = expr(st.args[0], st.where, "an id")
    out.claim(st.keyword, st.args[0], st.where)
    rel = unquote(st.args[1], st.where, "a file name")
    path = os.path.join(out.script_dir, rel)
    out.depends.append(path)
    width, height, bpp, palette, pixels = read_bmp(path, st.where)
    array = f"{name}_{len(out.data)}"
    body = ",".join(str(p) for p in pixels)
    out.data.append(f"const uint8_t {array}[] = {{{body}}};")
    colours = ", ".join(f"0x{c:06X}u" for c in palette)
    value = (f"pm::bitmap_resource{{{width}, {height}, {bpp}, {{{colours}}}, "
             f"std::vector<uint8_t>({array}, {array} + {len(pixels)})}}")
    return ident, value


def compile_bitmap(st, out):
    ident, value = bitmap_expr(st, out, "bitmap")
    out.add("bitmap_resource", ident, [f"        {value}"])


def compile_icon(st, out):
    ident, value = bitmap_expr(st, out, "icon")
    out.add("icon_resource", ident, [f"        pm::icon_resource{{{value}}}"])


def compile_strings(st, out):
    want(st, 0, block=True)
    for e in st.block:
        if e.block is not None or len(e.args) != 2:
            fail(e.where, "a string entry is an id and a text")
        ident = expr(e.args[0], e.where, "a string id")
        out.claim("string", e.args[0], e.where)
        text = cxx_string(unquote(e.args[1], e.where, "a text"))
        out.add("string_resource", ident, [f"        pm::string_resource{{{text}}}"])


COMPILERS = {
    "menu": compile_menu,
    "accelerators": compile_accelerators,
    "helptable": compile_helptable,
    "helpsubtable": compile_helpsubtable,
    "dialog": compile_dialog,
    "bitmap": compile_bitmap,
    "icon": compile_icon,
    "strings": compile_strings,
}


def compile_script(path, shown_name):
    with open(path, "rb") as f:
        text = f.read().decode("cp437")
    out = Output(os.path.dirname(os.path.abspath(path)))
    for st in parse(text, path):
        if st.keyword == "include":
            want(st, 1)
            out.includes.append(unquote(st.args[0], st.where, "an include"))
        elif st.keyword in COMPILERS:
            COMPILERS[st.keyword](st, out)
        else:
            fail(st.where, f"unknown statement '{st.keyword}'")
    lines = [f"// Made by tools/resource_compiler.py from {shown_name}; edit that file, not this one.",
             '#include "platform/pm/resources.h"']
    lines += [f'#include "{inc}"' for inc in out.includes]
    lines += ["", "#include <cstdint>", "#include <vector>", "", "namespace {", ""]
    lines += out.data
    lines += ["", "bool add_resources()", "{", "    bool added = true;"]
    lines += out.adds
    lines += ["    return added;", "}", "", "[[maybe_unused]] const bool resources_added = add_resources();",
              "", "}  // namespace", ""]
    return "\n".join(lines), out.depends


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("script")
    parser.add_argument("output")
    parser.add_argument("--depfile", help="write the bitmaps the script reads, for the build")
    parser.add_argument("--name", help="the script's name in the output's first line")
    args = parser.parse_args()
    try:
        code, depends = compile_script(args.script, args.name or args.script)
    except ScriptError as e:
        print(f"resource_compiler: {e}", file=sys.stderr)
        return 1
    with open(args.output + ".tmp", "w", encoding="utf-8") as f:
        f.write(code)
    os.replace(args.output + ".tmp", args.output)
    if args.depfile:
        with open(args.depfile, "w", encoding="utf-8") as f:
            # The script itself too: a depfile without any input is taken as missing.
            files = [os.path.abspath(args.script)] + depends
            deps = " ".join(d.replace(" ", "\\ ") for d in files)
            f.write(f"{args.output}: {deps}\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
