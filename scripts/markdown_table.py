"""Tables that the benchmark and accuracy scripts print as Markdown.

A script declares each table it prints up front: a name, its header and the
leading cells of every row (its keys: what the row is, never a figure). It
prints the rows as it measures them, and each printed row must begin with the
next declared keys, so what the script says it prints (`--rows`, without
measuring) is what it does print. The manual holds the last printed tables;
tests/docs_tables_test.py compares their headers and keys with `--rows`.
"""
import json
import sys


class Table:
    def __init__(self, name, header, keys):
        """`keys`: a list of tuples, the leading cells of each row in order;
        None where the rows are only known once measured."""
        self.name, self.header, self.keys = name, list(header), keys
        self.printed = 0

    def start(self, caption=None):
        if caption:
            print(caption)
            print()
        print("| " + " | ".join(self.header) + " |")
        print("|" + "---|" * len(self.header), flush=True)

    def row(self, *cells):
        cells = [str(cell) for cell in cells]
        if self.keys is not None:
            if self.printed >= len(self.keys):
                sys.exit(f"{self.name}: a row beyond the declared ones: {cells}")
            expected = list(self.keys[self.printed])
            if cells[:len(expected)] != expected:
                sys.exit(f"{self.name}: row {cells[:len(expected)]} printed where {expected} was declared")
        if len(cells) != len(self.header):
            sys.exit(f"{self.name}: {len(cells)} cells under {len(self.header)} headings")
        self.printed += 1
        print("| " + " | ".join(cells) + " |", flush=True)

    def end(self):
        if self.keys is not None and self.printed != len(self.keys):
            sys.exit(f"{self.name}: {self.printed} rows printed of {len(self.keys)} declared")
        print(flush=True)


def accuracy_parser(doc, out):
    """The command line the accuracy scripts share: --build, --out and --rows."""
    import argparse
    parser = argparse.ArgumentParser(description=doc.split("\n\n")[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--out", default=out)
    add_rows_option(parser)
    return parser


def add_rows_option(parser):
    parser.add_argument("--rows", action="store_true",
                        help="print each table's header and row keys as JSON, without measuring")


def print_rows(tables):
    """The tables' names, headers and keys, as tests/docs_tables_test.py reads them."""
    print(json.dumps({table.name: {"header": table.header,
                                   "keys": None if table.keys is None else [list(k) for k in table.keys]}
                      for table in tables}, ensure_ascii=False))
