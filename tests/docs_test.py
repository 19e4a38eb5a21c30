#!/usr/bin/python3
"""The manual against its sources.

- README.md is a front door: at most 400 lines, none over 200 characters.
- Each table a benchmark or accuracy script prints (scripts that print
  through scripts/markdown_table.py) sits in docs/ under a marker naming its
  command, `<!-- table: SCRIPT ARGS (NAME) -->`, with the header and the row
  keys the script's `--rows` gives: the rows, not the figures. Every table
  such a script declares is in the manual exactly once.
- Each word list under a marker `<!-- words: KIND -->` is the list the
  programs' --help prints from their tables (formats, flags, maps, manifest
  program words).
- Every link between the pages leads to a page and heading that exist.

usage: docs_test.py SOURCE_DIR (programs from TANDREL_BINARY, ...)
"""
import json
import os
import re
import subprocess
import sys
from pathlib import Path

SOURCE = Path(sys.argv[1])
DOCS = SOURCE / "docs"
README_LINES, README_WIDTH = 400, 200

failures = []


def fail(message):
    failures.append(message)


def help_text(program):
    binary = os.environ[program.upper().replace("-", "_") + "_BINARY"]
    return subprocess.run([binary, "--help"], capture_output=True, text=True, check=True).stdout


def option_line(program, option):
    lines = [line for line in help_text(program).splitlines() if re.match(rf" +{option} ", line)]
    if len(lines) != 1:
        sys.exit(f"docs_test: {program} --help has {len(lines)} lines for {option}")
    return lines[0]


def help_maps(program):
    """--maps: every map word and the default ones, in the program's order."""
    found = re.search(r"of ([a-z,]+) \(default: ([a-z,]+)\)", option_line(program, "--maps"))
    return found.group(1).split(","), found.group(2).split(",")


def help_flags(program="tandrel"):
    return re.search(r"all, none, ([a-z,-]+) \(comma", option_line(program, "--invalid-if")).group(1).split(",")


def help_formats():
    """The format words tandrel --help lists under FORMAT, in its order."""
    text = help_text("tandrel")
    block = text.split("  FORMAT ", 1)[1].split("\n\n", 1)[0]
    # "...(default cimg); exact 32-bit: cimg raw ...; text: txt dlm; pictures (...): png ..."
    groups = block.split(";")[1:]
    return [word for group in groups for word in group.split(":", 1)[1].split()]


def help_preview_suffixes():
    text = " ".join(help_text("tandrel-preview").split())
    return re.search(r"drawn, in this order: (.*?)\.", text).group(1).split(", ")


def help_program_words():
    text = help_text("tandrel-batch")
    return re.findall(r"^  (\(none\)|[a-z][a-z0-9-]*) {2,}", text.split("program\nword", 1)[1], re.M)


def tables_after(text, marker_end):
    """The rows (lists of cells) of the first Markdown table after a position."""
    rows = []
    for line in text[marker_end:].lstrip("\n").splitlines():
        line = line.strip()
        if not line.startswith("|"):
            break
        rows.append([cell.strip() for cell in line.strip("|").split("|")])
    if len(rows) < 2 or not set("".join(rows[1])) <= set("-: "):
        return None
    return rows[0], rows[2:]


def code_words(cell):
    return re.findall(r"`([^`]+)`", cell)


# --- the README's size ---
readme = (SOURCE / "README.md").read_text().splitlines()
if len(readme) > README_LINES:
    fail(f"README.md has {len(readme)} lines, more than {README_LINES}")
for number, line in enumerate(readme, 1):
    if len(line) > README_WIDTH:
        fail(f"README.md:{number}: {len(line)} characters, more than {README_WIDTH}")

pages = {page: page.read_text() for page in sorted(DOCS.glob("*.md"))}

# --- the printed tables ---
scripts = sorted(p for p in list((SOURCE / "bench").glob("*.py")) + list((SOURCE / "scripts").glob("*.py"))
                 if "from markdown_table import" in p.read_text())
declared = {}
for script in scripts:
    rows = subprocess.run([sys.executable, str(script), "--rows"], capture_output=True, text=True, check=True)
    for name, table in json.loads(rows.stdout).items():
        declared[(str(script.relative_to(SOURCE)), name)] = table
found = {}
for page, text in pages.items():
    for marker in re.finditer(r"^<!-- table: (\S+)[^()\n]*?(?:\((.+?)\))? -->", text, re.M):
        script, name = marker.group(1), marker.group(2)
        names = [n for s, n in declared if s == script]
        if name is None and len(names) == 1:
            name = names[0]
        where = f"{page.name}: table of {script} ({name})"
        if (script, name) not in declared:
            fail(f"{where}: the script declares no such table (it declares {names})")
            continue
        found.setdefault((script, name), []).append(where)
        table = tables_after(text, marker.end())
        if table is None:
            fail(f"{where}: no Markdown table after the marker")
            continue
        header, body = table
        expected = declared[(script, name)]
        if header != expected["header"]:
            fail(f"{where}: header {header}, the script prints {expected['header']}")
        if expected["keys"] is None:
            continue
        keys = [row[:len(k)] for row, k in zip(body, expected["keys"])]
        if len(body) != len(expected["keys"]) or keys != expected["keys"]:
            fail(f"{where}: rows {keys}, the script prints {expected['keys']}")
for key in declared:
    if len(found.get(key, [])) != 1:
        fail(f"the table {key[1]} of {key[0]} is in the manual {len(found.get(key, []))} times")

# The writers' table is one row per writer, named by the words that select it:
# together, every format word once.
writers = found.get(("bench/cost_table.py", "writers"))
if writers:
    text = pages[DOCS / "performance.md"]
    marker = re.search(r"<!-- table: bench/cost_table.py[^\n]*\(writers\) -->", text)
    words = [w for row in tables_after(text, marker.end())[1] for w in row[0].split(", ")]
    if sorted(words) != sorted(help_formats()):
        fail(f"performance.md: the writers' rows name {words}, the format table {help_formats()}")

# --- the word lists ---
for page, text in pages.items():
    for marker in re.finditer(r"^<!-- words: (.+?) -->", text, re.M):
        kind = marker.group(1)
        where = f"{page.name}: words of {kind}"
        if kind == "tandrel-preview --help map suffixes":  # a list in the paragraph that follows
            paragraph = text[marker.end():].lstrip("\n").split("\n- ", 1)[0].split("\n\n", 1)[0]
            listed = re.findall(r"`(_[a-z]+)`", paragraph)
            if listed != help_preview_suffixes():
                fail(f"{where}: the page lists {listed}, the program {help_preview_suffixes()}")
            continue
        table = tables_after(text, marker.end())
        if table is None:
            fail(f"{where}: no Markdown table after the marker")
            continue
        header, body = table
        if kind == "tandrel --help FORMAT":
            listed = [w for row in body for w in code_words(row[0])]
            expected = help_formats()
        elif kind == "tandrel --help --invalid-if":
            listed = [code_words(row[1])[0] for row in body]
            expected = help_flags()
        elif kind == "tandrel-unwrap --help --maps":
            listed = [code_words(row[0])[0].removeprefix("OUT_") for row in body]
            expected = help_maps("tandrel-unwrap")[0]
        elif kind == "tandrel --help --maps; tandrel-unwrap --help --maps":
            listed = [code_words(row[1]) for row in body]
            every, default = help_maps("tandrel-unwrap")
            expected = [help_maps("tandrel")[1], default, [m for m in every if m not in default]]
        elif kind == "tandrel --help --maps (the options table)":
            listed = [row[1] for row in body if row[0].startswith("`--maps")]
            listed = [code_words(cell)[0].split(",") for cell in listed]
            expected = [help_maps("tandrel")[0]]
        elif kind == "tandrel-batch --help program words":
            listed = [code_words(row[0])[0] if code_words(row[0]) else row[0] for row in body]
            expected = help_program_words()
        else:
            fail(f"{where}: no such list")
            continue
        if listed != expected:
            fail(f"{where}: the page lists {listed}, the program {expected}")

# --- the links between the pages ---
def anchors(text):
    """GitHub's anchors of a page's headings: lower case, punctuation dropped, spaces as hyphens."""
    return {re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")
            for heading in re.findall(r"^#+ (.+)$", text, re.M)}


for page in [SOURCE / "README.md"] + list(pages):
    text = page.read_text()
    for target in re.findall(r"\]\(([^)\s]+)\)", text):
        if re.match(r"[a-z]+:", target):
            continue
        path, _, anchor = target.partition("#")
        linked = (page.parent / path).resolve() if path else page
        if not linked.exists():
            fail(f"{page.name}: a link to {target}, which does not exist")
        elif anchor and linked.suffix == ".md" and anchor not in anchors(linked.read_text()):
            fail(f"{page.name}: a link to {target}, whose page has no such heading")

for failure in failures:
    print("docs_test: " + failure)
print(f"docs_test: {len(pages)} pages, {len(declared)} printed tables checked")
sys.exit(1 if failures else 0)
