#!/usr/bin/env python3
"""Keeps the list of tests that may skip in the machines honest: each name
on it (Suite.Name, as GoogleTest reports a skip) must be a test of one of
the executables that run there, as this build's CTest names it.

    unit_skips.py --ctest CTEST BUILD_DIR EXECUTABLE... -- NAME...
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import ctest_list  # noqa: E402


def main():
    words = sys.argv[1:]
    if "--" not in words:
        sys.exit("usage: unit_skips.py --ctest CTEST BUILD_DIR EXECUTABLE... -- NAME...")
    split = words.index("--")
    parser = argparse.ArgumentParser()
    parser.add_argument("--ctest", default="ctest")
    parser.add_argument("build_dir")
    parser.add_argument("executables", nargs="+")
    args = parser.parse_args(words[:split])
    names = words[split + 1:]
    known = {ctest_list.short_name(test.name)
             for test in ctest_list.tests_of(args.build_dir, args.ctest)}
    stale = [name for name in names
             if not any(f"{executable}.{name}" in known
                        for executable in args.executables)]
    for name in stale:
        print(f"the machines may skip '{name}', which is no test of "
              f"{', '.join(args.executables)}", file=sys.stderr)
    if stale:
        sys.exit(1)
    print(f"each of the {len(names)} tests the machines may skip is a test "
          "that runs there")


if __name__ == "__main__":
    main()
