"""The suite's tests as CTest lists them (`ctest --show-only=json-v1`), for
the test tools: the mutation check runs them, the guard-table check names
them.

CTest's list is read rather than each executable's --gtest_list_tests:
the names are CTest's own, made by gtest_discover_tests in the build (in a
cross build, under the emulator), and the tests added with add_test are
there too.
"""

import dataclasses
import json
import os
import subprocess


@dataclasses.dataclass
class Test:
    name: str  # as CTest names it, a parameter's value included
    command: list
    cwd: str
    env: dict
    skip_code: object  # SKIP_RETURN_CODE, or None
    # The file name of the GoogleTest executable that holds the test, or
    # None for a test added with add_test.
    executable: object


def short_name(name):
    """A test's name without the parameter's value that CTest appends
    (`Layouts/Tree.Reads/v2_host  # GetParam() = v2-host`): the name that
    `ctest -R` matches on and the tables name."""
    return name.split("  # ")[0] if name else name


def executable_of(command):
    """The executable that a GoogleTest test runs, from its command: the
    word before its filter, whatever emulator words come first."""
    for at, word in enumerate(command):
        if word.startswith("--gtest_filter=") and at > 0:
            return os.path.basename(command[at - 1])
    return None


def parse(shown, build_dir):
    """The tests of `ctest --show-only=json-v1`'s output."""
    tests = []
    for test in json.loads(shown)["tests"]:
        command = test.get("command") or []
        properties = {p["name"]: p["value"]
                      for p in test.get("properties", [])}
        tests.append(Test(
            name=test["name"], command=command,
            cwd=properties.get("WORKING_DIRECTORY", build_dir),
            env=dict(item.split("=", 1)
                     for item in properties.get("ENVIRONMENT", [])),
            skip_code=properties.get("SKIP_RETURN_CODE"),
            executable=executable_of(command)))
    return tests


def tests_of(build_dir, ctest="ctest"):
    """Every test of the build in `build_dir`, in CTest's order."""
    shown = subprocess.run([ctest, "--test-dir", build_dir,
                            "--show-only=json-v1"], check=True,
                           capture_output=True).stdout
    return parse(shown, build_dir)
