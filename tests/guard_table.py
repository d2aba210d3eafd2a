#!/usr/bin/python3
"""Keeps the map of tests/README.md honest, against the tests of a build.

Each table whose last column is "Guarded by" is part of the map: every name
in backticks in that column must be a test of the suite, as CTest names it
(`executable.Suite.Name`, a parameterised one with its instance but without
the value CTest appends). Every test of the suite must be named in the map,
or stand in the table of tests that no row names ("| Test | Why no row
names it |"), with its reason; an entry there is a test, an executable (all
its tests) or a pattern with `*`.

    tests/guard_table.py [--ctest CTEST] [--table README] BUILD_DIR

It names each problem, with its line, and fails. A row that names a test
of an executable this build does not make (picture_test without the
target's pugixml) is not checked, when the executable's source is in the
tree; the summary says so.
"""

import argparse
import fnmatch
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.dont_write_bytecode = True  # leaves the source tree as it was
sys.path.insert(0, HERE)
import ctest_list  # noqa: E402

MAP_COLUMN = "Guarded by"
UNNAMED_HEADER = ["Test", "Why no row names it"]


def cells(line):
    """The cells of a table row; `\\|` is a bar inside a cell."""
    return [c.strip() for c in re.split(r"(?<!\\)\|", line.strip())[1:-1]]


def tables(text):
    """Each table of the text: its header cells and its rows, as (line
    number, cells)."""
    found, rows = [], None
    for number, line in enumerate(text.splitlines(), 1):
        if not line.startswith("|"):
            rows = None
            continue
        if rows is None:
            rows = []
            found.append((cells(line), rows))
        elif not re.fullmatch(r"\|[-:| ]+\|", line.strip()):
            rows.append((number, cells(line)))
    return found


def named_in(cell):
    return re.findall(r"`([^`]+)`", cell)


class Map:
    """What the table names: entries as (name, line, row), and the tests no
    row names as (pattern, line, reason)."""

    def __init__(self, text):
        self.entries, self.unnamed = [], []
        for header, rows in tables(text):
            if header and header[-1] == MAP_COLUMN:
                for number, row in rows:
                    for name in named_in(row[-1]):
                        self.entries.append((name, number, row[0]))
            elif header == UNNAMED_HEADER:
                for number, row in rows:
                    reason = row[1] if len(row) > 1 else ""
                    for name in named_in(row[0]):
                        self.unnamed.append((name, number, reason))


def shortened(row, most=70):
    return row if len(row) <= most else row[:most - 3].rstrip() + "..."


def sources_in(root):
    """The names of the tree's C++ sources, without their extension: a test
    executable is named after its source."""
    names = set()
    for folder in ("src", "tests"):
        for _, _, files in os.walk(os.path.join(root, folder)):
            names.update(f[:-len(".cpp")] for f in files if f.endswith(".cpp"))
    return names


def check(shown, text, tests, root):
    """The problems, the table's lines named as `shown`, and a line that
    sums up what was checked."""
    table = Map(text)
    problems = []
    names = {ctest_list.short_name(t.name): t for t in tests}
    executables = {t.executable for t in tests if t.executable}
    sources = sources_in(root)
    not_built = {}
    named = set()
    for name, line, row in table.entries:
        if name in names:
            named.add(name)
            continue
        executable = name.split(".")[0]
        if executable not in executables and executable in sources:
            not_built.setdefault(executable, set()).add(name)
            continue
        problems.append(f"{shown}:{line}: no test is named `{name}` "
                        f"(row: {shortened(row)})")

    def excused(test):
        return any(fnmatch.fnmatchcase(ctest_list.short_name(test.name), p) or
                   test.executable == p for p, _, _ in table.unnamed)

    for pattern, line, reason in table.unnamed:
        if not reason:
            problems.append(f"{shown}:{line}: `{pattern}` stands in the "
                            "tests no row names without its reason")
        if "*" not in pattern and pattern not in names and \
                pattern not in executables:
            problems.append(f"{shown}:{line}: `{pattern}`, among the tests "
                            "no row names, is no test or executable of the "
                            "suite")

    left = [t for t in tests
            if ctest_list.short_name(t.name) not in named and not excused(t)]
    by_executable = {}
    for test in left:
        by_executable.setdefault(test.executable, []).append(test)
    for executable, missing in by_executable.items():
        listed = [ctest_list.short_name(t.name) for t in missing]
        if executable and not any(t.executable == executable and
                                  ctest_list.short_name(t.name) in named
                                  for t in tests):
            problems.append(f"no row names the executable `{executable}`, "
                            f"nor any of its {len(listed)} tests: " +
                            ", ".join(listed))
        else:
            problems += [f"no row names the test `{n}`" for n in listed]

    if not table.entries:
        problems.append(f"{shown}: no table with a \"{MAP_COLUMN}\" column "
                        "names a test")
    summary = (f"{len(table.entries)} entries of the map name "
               f"{len(named)} of the {len(tests)} tests, "
               f"{len(tests) - len(left) - len(named)} stand among the tests "
               "no row names")
    for executable, entries in sorted(not_built.items()):
        summary += (f"; not built here: {executable}, whose "
                    f"{len(entries)} entries are not checked")
    return problems, summary


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build", help="the build directory CTest runs in")
    parser.add_argument("--ctest", default="ctest")
    parser.add_argument("--table", default=os.path.join(HERE, "README.md"))
    options = parser.parse_args()
    with open(options.table) as f:
        text = f.read()
    tests = ctest_list.tests_of(options.build, options.ctest)
    shown = os.path.relpath(os.path.abspath(options.table), ROOT)
    if shown.startswith(".."):
        shown = options.table
    problems, summary = check(shown, text, tests, ROOT)
    report("guard_table", problems, summary,
           "Name each test in the row of the behaviour it guards; a test of "
           "the test tooling goes among the tests no row names, with its "
           "reason.")


def report(name, problems, summary, remedy):
    """Prints each problem, then the remedy and a count, and exits with 1
    when there is any; else prints the summary."""
    for problem in problems:
        print(problem)
    if problems:
        print(remedy)
        noun = "problem" if len(problems) == 1 else "problems"
        print(f"{name}: {len(problems)} {noun} ({summary})")
        sys.exit(1)
    print(f"{name}: {summary}")


if __name__ == "__main__":
    main()
