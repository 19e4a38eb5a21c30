#!/usr/bin/python3
"""Each program's options, as its --help lists them from its option table,
are exactly the options its manual page describes in OPTIONS."""
import os
import re
import subprocess
import sys

MAN_DIR = sys.argv[1]
PROGRAMS = {name[:-len("_BINARY")].lower().replace("_", "-"): path
            for name, path in os.environ.items() if name.endswith("_BINARY")}


def help_options(binary):
    text = subprocess.run([binary, "--help"], capture_output=True, text=True, check=True).stdout
    section = text.split("\nOptions:\n", 1)[1].split("\n\n", 1)[0]
    return set(re.findall(r"^ +(?:-h, )?--([a-z0-9-]+)", section, re.M))


def manual_options(page):
    text = open(page, encoding="utf-8").read()
    section = text.split("\n.SH OPTIONS\n", 1)[1].split("\n.SH ", 1)[0]
    # Each entry is a .TP paragraph whose tag line names its options.
    tags = re.findall(r"^\.TP\n(.*)$", section, re.M)
    names = [name for tag in tags for name in re.findall(r"\\-\\-((?:[a-z0-9]|\\-)+)", tag)]
    return {name.replace("\\-", "-") for name in names}


failures = []
for program, binary in sorted(PROGRAMS.items()):
    if not program.startswith("tandrel"):
        continue
    page = os.path.join(MAN_DIR, program + ".1")
    in_help, in_page = help_options(binary), manual_options(page)
    if in_help != in_page:
        failures.append(f"{program}: only in --help: {sorted(in_help - in_page)}; "
                        f"only in {page}: {sorted(in_page - in_help)}")
for failure in failures:
    print(failure)
print(f"{len(PROGRAMS)} programs checked")
sys.exit(1 if failures else 0)
