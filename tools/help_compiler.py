#!/usr/bin/env python3
"""Compiles a help source into the help library that platform/pm's help manager reads.

The source is code page 437 text. A line "= NUMBER Title" begins a panel; the lines up to
the next panel are its body:

    # a comment line
    = 1201 Open
    : Opening a file              (an index entry for this panel; the title is one anyway,
                                  and an entry may be given once per panel)
    Paragraphs are separated by blank lines. [A link](1202) names the panel it shows,
    *words in stars* are emphasised, and a backslash keeps a \\* or \\[ as it is.
    - a line beginning with a dash is a list item

The library is JSON: {"format": "tarnelio-help", "version": 1, "panels": [{"id", "title",
"html"}], "index": [{"term", "panel"}]}, the bodies already turned into HTML.
"""

import argparse
import html
import json
import os
import re
import sys

LINK = re.compile(r"\[([^\]]+)\]\((\d+)\)")
EMPHASIS = re.compile(r"\*([^*]+)\*")


class SourceError(Exception):
    pass


ESCAPED = re.compile(r"\\([\\*\[\]()])")


def inline(text, where, links):
    """One line of body text as HTML: escaped, with links and emphasis. A backslash makes
    the next \\ * [ ] ( or ) a plain character."""
    # Escaped characters wait as private-use code points until the markup is done.
    text = ESCAPED.sub(lambda m: chr(0xE000 + ord(m.group(1))), text)
    return re.sub("[\uE000-\uE07F]", lambda m: html.escape(chr(ord(m.group(0)) - 0xE000)),
                  markup(text, where, links))


def markup(text, where, links):
    out, last = [], 0
    for m in LINK.finditer(text):
        out.append(emphasis(text[last:m.start()]))
        panel = int(m.group(2))
        links.append((panel, where))
        out.append(f'<a href="panel:{panel}">{emphasis(m.group(1))}</a>')
        last = m.end()
    out.append(emphasis(text[last:]))
    return "".join(out)


def emphasis(text):
    return EMPHASIS.sub(lambda m: f"<em>{m.group(1)}</em>", html.escape(text, quote=False))


def body_html(lines, links):
    """Paragraphs and lists from (where, text) lines."""
    blocks, paragraph, items = [], [], []

    def flush():
        if paragraph:
            blocks.append("<p>" + " ".join(paragraph) + "</p>")
            paragraph.clear()
        if items:
            blocks.append("<ul>" + "".join(f"<li>{i}</li>" for i in items) + "</ul>")
            items.clear()

    for where, text in lines:
        stripped = text.strip()
        if not stripped:
            flush()
        elif stripped.startswith("- "):
            if paragraph:
                flush()
            items.append(inline(stripped[2:].strip(), where, links))
        else:
            if items:
                flush()
            paragraph.append(inline(stripped, where, links))
    flush()
    return "\n".join(blocks)


def compile_source(path):
    with open(path, "rb") as f:
        text = f.read().decode("cp437")
    panels, index, links = [], [], []
    seen = {}
    current = None
    for number, line in enumerate(text.splitlines(), 1):
        where = f"{path}:{number}"
        if line.startswith("#"):
            continue
        if line.startswith("="):
            m = re.fullmatch(r"=\s*(\d+)\s+(\S.*)", line.rstrip())
            if not m:
                raise SourceError(f"{where}: a panel begins '= NUMBER Title'")
            panel = int(m.group(1))
            if not 1 <= panel <= 0xFFFF:
                raise SourceError(f"{where}: panel number {panel} is not 1 to 65535")
            if panel in seen:
                raise SourceError(f"{where}: a second panel {panel} (the first is at {seen[panel]})")
            seen[panel] = where
            current = {"id": panel, "title": m.group(2).strip(), "lines": []}
            panels.append(current)
            index.append({"term": current["title"], "panel": panel, "where": where})
            continue
        if current is None:
            if line.strip():
                raise SourceError(f"{where}: text before the first panel")
            continue
        if line.startswith(":"):
            term = line[1:].strip()
            if not term:
                raise SourceError(f"{where}: an empty index entry")
            index.append({"term": term, "panel": current["id"], "where": where})
            continue
        current["lines"].append((where, line))
    if not panels:
        raise SourceError(f"{path}: no panels")
    out_panels = []
    for p in panels:
        out_panels.append({"id": p["id"], "title": p["title"], "html": body_html(p["lines"], links)})
    for panel, where in links:
        if panel not in seen:
            raise SourceError(f"{where}: a link to panel {panel}, which does not exist")
    entered = {}
    for e in index:
        key = (e["term"].casefold(), e["panel"])
        if key in entered:
            raise SourceError(f"{e['where']}: the index entry '{e['term']}' for panel {e['panel']} "
                              f"is there already (at {entered[key]})")
        entered[key] = e["where"]
    index = [{"term": e["term"], "panel": e["panel"]} for e in index]
    index.sort(key=lambda e: (e["term"].casefold(), e["panel"]))
    return {"format": "tarnelio-help", "version": 1, "panels": out_panels, "index": index}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("source")
    parser.add_argument("library")
    args = parser.parse_args()
    try:
        library = compile_source(args.source)
    except SourceError as e:
        print(f"help_compiler: {e}", file=sys.stderr)
        return 1
    # Make does not create the folders of a command's outputs, as Ninja does.
    os.makedirs(os.path.dirname(os.path.abspath(args.library)), exist_ok=True)
    with open(args.library + ".tmp", "w", encoding="utf-8") as f:
        json.dump(library, f, ensure_ascii=False, indent=1)
        f.write("\n")
    os.replace(args.library + ".tmp", args.library)
    return 0


if __name__ == "__main__":
    sys.exit(main())
