#!/usr/bin/python3
"""Each program's options, as its --help lists them from its option table,
are exactly the options its manual page describes in OPTIONS (the family's
programs and the two that write synthetic frames); and every word
list of a manual page (formats, maps, flag reasons, manifest program words)
holds exactly the words of the table --help prints it from."""
import os
import re
import subprocess
import sys

MAN_DIR = sys.argv[1]
PROGRAMS = {name[:-len("_BINARY")].lower().replace("_", "-"): path
            for name, path in os.environ.items() if name.endswith("_BINARY")}


def help_text(binary):
    return subprocess.run([binary, "--help"], capture_output=True, text=True, check=True).stdout


def help_options(binary):
    text = help_text(binary)
    section = text.split("\nOptions:\n", 1)[1].split("\n\n", 1)[0]
    # An entry's term runs to the first wide gap ("--near M --far M   ...").
    terms = [line.strip().split("  ")[0] for line in section.splitlines()
             if re.match(r" +(?:-h, )?--", line)]
    return {name for term in terms for name in re.findall(r"--([a-z0-9-]+)", term)}


def manual_options(page):
    text = open(page, encoding="utf-8").read()
    section = text.split("\n.SH OPTIONS\n", 1)[1].split("\n.SH ", 1)[0]
    # Each entry is a .TP paragraph whose tag line names its options.
    tags = re.findall(r"^\.TP\n(.*)$", section, re.M)
    names = [name for tag in tags for name in re.findall(r"\\-\\-((?:[a-z0-9]|\\-)+)", tag)]
    return {name.replace("\\-", "-") for name in names}


def flat(text):
    return " ".join(text.split())


def roff_words(text):
    """The words a stretch of a manual page shows, its markup taken out."""
    text = re.sub(r"\\f[BIRP]|\\\(..", " ", text.replace("\\-", "-"))
    text = re.sub(r"^\.[A-Z]+ ?", " ", text, flags=re.M)
    return set(re.findall(r"[a-z0-9_][a-z0-9_-]*", text.lower()))


def section(page_text, heading):
    """A .SH section up to the next .SH, or a .SS up to the next heading."""
    start = page_text.index(f"\n{heading}\n") + len(heading) + 2
    end = re.search(r"^\.SH " if heading.startswith(".SH") else r"^\.S[HS] ", page_text[start:],
                    re.M)
    return page_text[start:start + end.start()] if end else page_text[start:]


def option_entry(page_text, option):
    """The paragraph of OPTIONS whose .TP tag names --option."""
    options = section(page_text, ".SH OPTIONS")
    for entry in options.split("\n.TP\n")[1:]:
        tag = entry.split("\n", 1)[0]
        if re.search(r"\\-\\-" + option.replace("-", r"\\-") + r"\b", tag):
            return entry
    raise LookupError(f"no entry for --{option}")


def tables():
    """Each word list as --help prints it from its table."""
    tandrel = flat(help_text(PROGRAMS["tandrel"]))
    kinds = re.search(r"exact 32-bit: (.*?); text: (.*?); pictures \(whole numbers\): (.*?) Exit",
                      tandrel)
    exact, text, pictures = (set(kind.split()) for kind in kinds.groups())
    flags = re.search(r"invalid: all, none, (\S+) \(comma-separated\)", tandrel).group(1)
    lists = {"exact": exact, "text": text, "pictures": pictures, "formats": exact | text | pictures,
             "flags": set(flags.split(",")) | {"all", "none"}}
    for program in ("tandrel", "tandrel-unwrap"):
        maps = re.search(r"--maps WORDS +the maps to write, of (\S+)",
                         help_text(PROGRAMS[program])).group(1)
        lists[program + " maps"] = set(maps.split(","))
    preview = flat(help_text(PROGRAMS["tandrel-preview"]))
    lists["map words"] = set(re.search(r"MAP is one of (.*?)\.", preview).group(1).split(", "))
    suffixes = re.search(r"drawn, in this order: (.*?)\.", preview).group(1)
    lists["map suffixes"] = set(suffixes.split(", "))
    batch = help_text(PROGRAMS["tandrel-batch"])
    lists["cloud formats"] = set(re.search(r"--cloud (\S+)", batch).group(1).split("|"))
    batch = batch.split("A manifest line is one item", 1)[1]
    batch = batch.split("\n\n", 1)[0]
    lists["program words"] = set(re.findall(r"^  ([a-z][a-z0-9-]*) +", batch, re.M))
    return lists


# Where each manual page lists the words of a table: the page; the place (an
# option's entry or a section); the list in it (the text a pattern captures,
# or the .TP tags, which name a section's entries); and the table. The words
# of the list that belong to the table's kind must be the table's words.
WORD_LISTS = [
    ("tandrel", ".SS Exact 32-bit floats", "tags", "exact"),
    ("tandrel", ".SS Rounded text", "tags", "text"),
    ("tandrel", ".SS Integer pictures (for viewing, not measuring)", "tags", "pictures"),
    ("tandrel-unwrap", "--format", r"exact 32-bit (.*?); text", "exact"),
    ("tandrel-unwrap", "--format", r"; text (.*?); pictures", "text"),
    ("tandrel-unwrap", "--format", r"; pictures\s(.*)", "pictures"),
    ("tandrel-cloud", ".SH ARGUMENTS", r"extension: (.*?)\nThe size", "exact"),
    ("tandrel-preview", "--format", r"exactly:\n(.*?)\nEach map", "exact"),
    ("tandrel", "--maps", r"of (.*?) \(default", "tandrel maps"),
    ("tandrel-unwrap", "--maps", r"of (.*?) \(default", "tandrel-unwrap maps"),
    ("tandrel-unwrap", "--invalid-if", r"valid 0\): (.*?)\.$", "flags"),
    ("tandrel-preview", "--range", r"is one of\n(.*?)\nMay be given", "map words"),
    ("tandrel-preview", ".SH DESCRIPTION", r"in this order:\n(.*?)\nAll must", "map suffixes"),
    ("tandrel-batch", "--cloud", r"\A(.*?)$", "cloud formats"),
    ("tandrel-cloud", ".SH ARGUMENTS", r"^\.B (\.[a-z0-9]+)$", "cloud formats"),
    ("tandrel-batch", ".SH MANIFEST", r"^\.TP\n\.B ([a-z0-9-]+)\\fR", "program words"),
]
# The words of each kind of table.
KINDS = {"exact": "formats", "text": "formats", "pictures": "formats",
         "tandrel maps": "maps", "tandrel-unwrap maps": "maps"}


def word_list_failures():
    lists = tables()
    lists["maps"] = lists["tandrel maps"] | lists["tandrel-unwrap maps"]
    found = []
    for program, place, where, table in WORD_LISTS:
        page_text = open(os.path.join(MAN_DIR, program + ".1"), encoding="utf-8").read()
        if place.startswith("--"):
            text = option_entry(page_text, place[2:])
        else:
            text = section(page_text, place)
        if where == "tags":
            text = "\n".join(re.findall(r"^\.TP\n(.*)$", text, re.M))
        else:
            text = "\n".join(re.findall(where, text, re.S | re.M))
        words = roff_words(text) & lists[KINDS.get(table, table)]
        lacking, foreign = sorted(lists[table] - words), sorted(words - lists[table])
        if lacking or foreign:
            found.append(f"{program}.1, {place}: lacks {lacking} of the {table}, "
                         f"names {foreign} not of them")
    return found


failures = []
for program, binary in sorted(PROGRAMS.items()):
    if not program.startswith(("tandrel", "synth-")):
        continue
    page = os.path.join(MAN_DIR, program + ".1")
    in_help, in_page = help_options(binary), manual_options(page)
    if in_help != in_page:
        failures.append(f"{program}: only in --help: {sorted(in_help - in_page)}; "
                        f"only in {page}: {sorted(in_page - in_help)}")
failures += word_list_failures()
for failure in failures:
    print(failure)
print(f"{len(PROGRAMS)} programs checked")
sys.exit(1 if failures else 0)
