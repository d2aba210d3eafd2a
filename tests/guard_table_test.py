#!/usr/bin/python3
"""The map's checks' own test: CTest's list read as the tools read it, the
guard-table check over small tables, in process and as a command, and the
promises check over a small README and manual page."""

import json
import os
import stat
import subprocess
import sys
import tempfile
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # leaves the source tree as it was
sys.path.insert(0, HERE)
import ctest_list  # noqa: E402
import guard_table  # noqa: E402
import promises  # noqa: E402

# An emulator whose words hold spaces, as a cross build's commands do.
EMULATOR = ["/opt/qemu user/qemu-aarch64", "-L", "/usr/aarch64 root"]


def gtest(executable, name, emulator=()):
    """A test as gtest_discover_tests adds it."""
    return {"name": f"{executable}.{name}",
            "command": list(emulator) + [
                f"/b/tests/{executable}",
                f"--gtest_filter={name.split('  # ')[0]}",
                "--gtest_also_run_disabled_tests"],
            "properties": [{"name": "WORKING_DIRECTORY",
                            "value": "/b/tests"}]}


def plain(name, *command):
    return {"name": name, "command": list(command) or ["/bin/true"],
            "backtrace": 1}


SUITE = [gtest("line_reader_test", "LineReader.KeepsLines"),
         gtest("line_reader_test", "LineReader.SkipsLongLines"),
         gtest("cpu_count_test", "Layouts/Tree.Reads/v2_host  # "
               "GetParam() = v2-host", EMULATOR),
         gtest("temp_files_test", "TempFiles.Live"),
         plain("run_folder.ClearBefore"), plain("guard_table_check"),
         plain("kernel/x86-64/v2-max")]

TABLE = textwrap.dedent("""\
    # Tests

    | Behaviour | Guarded by |
    |---|---|
    | Lines are kept, a `\\|` in them too | `line_reader_test.LineReader.KeepsLines` |
    | Long lines are skipped | `line_reader_test.LineReader.SkipsLongLines`, `cpu_count_test.Layouts/Tree.Reads/v2_host` |
    | The picture | `picture_test.Picture.Final` |

    | Test | Why no row names it |
    |---|---|
    | `temp_files_test` | the helpers' own test |
    | `run_folder.ClearBefore` | a fixture |
    | `guard_table_check` | this check |
    | `kernel/*` | the kernel cases |
    """)


def parsed(tests):
    return ctest_list.parse(json.dumps({"tests": tests}), "/b")


def problems_of(table, tests=SUITE):
    return guard_table.check("README.md", table, parsed(tests),
                             guard_table.ROOT)


class CtestList(unittest.TestCase):
    def test_names_executables_and_properties(self):
        tests = parsed(SUITE + [{
            "name": "e2e_test.Runs/Run.Prints/Pipe  # GetParam() = Pipe",
            "command": EMULATOR + ["/b/tests/e2e_test",
                                   "--gtest_filter=Runs/Run.Prints/Pipe"],
            "properties": [
                {"name": "ENVIRONMENT", "value": ["A=1", "B=x=y"]},
                {"name": "SKIP_RETURN_CODE", "value": 77}]}])
        self.assertEqual(
            [(t.name, ctest_list.short_name(t.name), t.executable)
             for t in tests[2:3] + tests[-3:]],
            [("cpu_count_test.Layouts/Tree.Reads/v2_host  # "
              "GetParam() = v2-host",
              "cpu_count_test.Layouts/Tree.Reads/v2_host", "cpu_count_test"),
             ("guard_table_check", "guard_table_check", None),
             ("kernel/x86-64/v2-max", "kernel/x86-64/v2-max", None),
             ("e2e_test.Runs/Run.Prints/Pipe  # GetParam() = Pipe",
              "e2e_test.Runs/Run.Prints/Pipe", "e2e_test")])
        last = tests[-1]
        self.assertEqual((last.env, last.skip_code, last.cwd, last.command[0]),
                         ({"A": "1", "B": "x=y"}, 77, "/b", EMULATOR[0]))
        self.assertEqual(tests[0].cwd, "/b/tests")


class Check(unittest.TestCase):
    def test_a_map_that_names_every_test_passes(self):
        problems, summary = problems_of(TABLE)
        self.assertEqual(problems, [])
        self.assertEqual(
            summary, "4 entries of the map name 3 of the 7 tests, 4 stand "
            "among the tests no row names; not built here: picture_test, "
            "whose 1 entries are not checked")

    def test_a_name_that_no_test_has(self):
        table = TABLE.replace("LineReader.KeepsLines`", "LineReader.Keeps`")
        table = table.replace("picture_test.", "pictrue_test.")
        self.assertEqual(problems_of(table)[0], [
            "README.md:5: no test is named "
            "`line_reader_test.LineReader.Keeps` (row: Lines are kept, a "
            "`\\|` in them too)",
            "README.md:7: no test is named `pictrue_test.Picture.Final` "
            "(row: The picture)",
            "no row names the test `line_reader_test.LineReader.KeepsLines`"])

    def test_a_long_row_is_named_by_its_beginning(self):
        row = "A row whose behaviour takes many words, " * 3
        table = TABLE.replace("| Lines are kept, a `\\|` in them too |",
                              f"| {row} |").replace("KeepsLines`", "Keeps`")
        self.assertEqual(
            problems_of(table)[0][0], "README.md:5: no test is named "
            "`line_reader_test.LineReader.Keeps` (row: A row whose behaviour "
            "takes many words, A row whose behaviour takes...)")

    def test_a_test_or_an_executable_that_no_row_names(self):
        tests = SUITE + [gtest("line_reader_test", "ForEachLine.Feeds"),
                         gtest("utf8_test", "CheckUtf8.Table"),
                         gtest("utf8_test", "CheckUtf8.Random"),
                         plain("run_folder.ClearAfter")]
        self.assertEqual(problems_of(TABLE, tests)[0], [
            "no row names the test `line_reader_test.ForEachLine.Feeds`",
            "no row names the executable `utf8_test`, nor any of its 2 "
            "tests: utf8_test.CheckUtf8.Table, utf8_test.CheckUtf8.Random",
            "no row names the test `run_folder.ClearAfter`"])

    def test_the_list_of_tests_no_row_names(self):
        table = TABLE.replace("| a fixture |", "| |").replace(
            "`guard_table_check`", "`guard_table_chek`")
        self.assertEqual(problems_of(table)[0], [
            "README.md:12: `run_folder.ClearBefore` stands in the tests no "
            "row names without its reason",
            "README.md:13: `guard_table_chek`, among the tests no row names, "
            "is no test or executable of the suite",
            "no row names the test `guard_table_check`"])

    def test_a_file_without_the_map(self):
        table = TABLE.replace("| Guarded by |", "| Tests |")
        problems = problems_of(table)[0]
        self.assertEqual(problems[-1], "README.md: no table with a \"Guarded "
                         "by\" column names a test")
        self.assertIn("no row names the executable `line_reader_test`, nor "
                      "any of its 2 tests: line_reader_test.LineReader."
                      "KeepsLines, line_reader_test.LineReader.SkipsLongLines",
                      problems)


class Command(unittest.TestCase):
    """The check as CTest runs it, with a stand-in for ctest that prints
    the list and records how it was asked."""

    def run_check(self, table, tests):
        with tempfile.TemporaryDirectory() as folder:
            ctest = os.path.join(folder, "ctest")
            with open(ctest, "w") as f:
                f.write("#!/bin/sh\nprintf '%s\\n' \"$@\" >\"$0.args\"\n"
                        "cat <<'END'\n" +
                        json.dumps({"tests": tests}) + "\nEND\n")
            os.chmod(ctest, stat.S_IRWXU)
            readme = os.path.join(folder, "README.md")
            with open(readme, "w") as f:
                f.write(table)
            result = subprocess.run(
                [os.path.join(HERE, "guard_table.py"), "--ctest", ctest,
                 "--table", "README.md", "/b/build dir"],
                capture_output=True, text=True, cwd=folder)
            with open(ctest + ".args") as f:
                asked = f.read()
        return result, asked

    def test_passes_and_fails_with_the_problems(self):
        result, asked = self.run_check(TABLE, SUITE)
        self.assertEqual(asked.splitlines(), [
            "--test-dir", "/b/build dir", "--show-only=json-v1"])
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertTrue(result.stdout.startswith("guard_table: 4 entries"))

        result, _ = self.run_check(TABLE, SUITE[1:])
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout.splitlines()[0],
                         "README.md:5: no test is named `line_reader_test."
                         "LineReader.KeepsLines` (row: Lines are kept, a "
                         "`\\|` in them too)")
        self.assertIn("guard_table: 1 problem ", result.stdout)


README = textwrap.dedent("""\
    # tool

    Intro. Not a promise.

    ## Behaviour

    - It reads **no** file. It writes `one` line
      per run.
    - Lines are [short](doc/x.md).

    ### Exit status

    | Status | Meaning |
    |---|---|
    | 0 | It worked. It said so. |
    | 1 | A `a \\| b` bar. |

    ```
    code. Not a promise.
    ```

    ## Install

    Not a promise either.
    """)

MANUAL = textwrap.dedent("""\
    .TH TOOL 1
    .SH NAME
    tool \\- not a promise
    .SH DESCRIPTION
    .B tool
    prints a line:
    .PP
    .RS
    .nf
    [.] Shown. Not read.
    .fi
    .RE
    It writes
    .BR one " line"
    per run.
    Lines are \\fBshort\\fP.
    .SH "EXIT STATUS"
    The statuses:
    .TP
    .B 0
    It worked.
    It said so.
    .TP
    .BI "failed: " reason
    Any other.
    .SH EXAMPLES
    Not a promise.
    """)

SENTENCES = [
    ("README.md", 7, "It reads no file."),
    ("README.md", 7, "It writes one line per run."),
    ("README.md", 9, "Lines are short."),
    ("README.md", 15, "0 It worked."),
    ("README.md", 15, "It said so."),
    ("README.md", 16, "1 A a | b bar."),
    ("tool.1", 5, "tool prints a line:"),
    ("tool.1", 13, "It writes one line per run."),
    ("tool.1", 16, "Lines are short."),
    ("tool.1", 18, "The statuses:"),
    ("tool.1", 20, "0 It worked."),
    ("tool.1", 22, "It said so."),
    ("tool.1", 24, "failed: reason Any other.")]


def promise_rows(*rows):
    return ("| Promise | Sentences | Guarded by |\n|---|---|---|\n" +
            "".join(f"| {name} | {held} | `t.A.B` |\n" for name, held in rows))


def held(*texts):
    return ", ".join(f"`{promises.digest(t)}`" for t in texts)


ALL_HELD = promise_rows(
    ("Reads and writes", held("It reads no file.",
                              "It writes one line per run.",
                              "Lines are short.", "tool prints a line:")),
    ("Statuses", held("The statuses:")),
    ("Status", held("0 It worked.", "It said so.", "1 A a | b bar.",
                    "failed: reason Any other.")))


class Promises(unittest.TestCase):
    def sentences(self):
        return promises.promises(README, "README.md", MANUAL, "tool.1")

    def test_cuts_both_texts_into_plain_sentences_with_their_lines(self):
        self.assertEqual([(s.shown, s.line, s.text) for s in self.sentences()],
                         SENTENCES)

    def test_the_same_words_have_one_digest(self):
        found = self.sentences()
        self.assertEqual(found[1].digest, found[7].digest)
        self.assertEqual(found[1].digest, promises.digest(
            "It writes one line per run."))
        self.assertNotEqual(found[0].digest, found[1].digest)
        self.assertRegex(found[0].digest, "^[0-9a-f]{8}$")

    def test_passes_when_every_sentence_has_a_row(self):
        self.assertEqual(promises.check(self.sentences(), "MAP", ALL_HELD),
                         ([], "9 sentences in 13 places, 3 rows"))

    def test_names_a_sentence_no_row_holds(self):
        readme = README.replace("per run.\n", "per run. It waits.\n")
        found = promises.promises(readme, "README.md", MANUAL, "tool.1")
        self.assertEqual(promises.check(found, "MAP", ALL_HELD)[0], [
            f"README.md:8: no row of the promises holds "
            f"`{promises.digest('It waits.')}`: It waits."])

    def test_names_a_row_whose_sentence_is_gone(self):
        manual = MANUAL.replace("Any other.", "Any other error.")
        found = promises.promises(README, "README.md", manual, "tool.1")
        gone = promises.digest("failed: reason Any other.")
        self.assertEqual(promises.check(found, "MAP", ALL_HELD)[0], [
            "tool.1:24: no row of the promises holds "
            f"`{promises.digest('failed: reason Any other error.')}`: "
            "failed: reason Any other error.",
            f"MAP:5: `{gone}` is no sentence of the promises any more "
            "(row: Status)"])

    def test_a_row_without_sentences_and_a_map_without_the_table(self):
        table = ALL_HELD + "| Nothing held | none | `t.A.B` |\n"
        self.assertEqual(promises.check(self.sentences(), "MAP", table)[0],
                         ["MAP:6: the row holds no sentence (row: Nothing "
                          "held)"])
        problems = promises.check(self.sentences(), "MAP",
                                  ALL_HELD.replace("Sentences", "Tests"))[0]
        self.assertEqual(len(problems), 14)
        self.assertEqual(problems[-1], "MAP: no table \"| Promise | "
                         "Sentences | Guarded by |\"")

    def test_the_command(self):
        with tempfile.TemporaryDirectory() as folder:
            paths = {}
            for name, text in (("README.md", README), ("tool.1", MANUAL),
                               ("map.md", ALL_HELD)):
                paths[name] = os.path.join(folder, name)
                with open(paths[name], "w") as f:
                    f.write(text)

            def run(*extra):
                return subprocess.run(
                    [os.path.join(HERE, "promises.py"), "--readme",
                     paths["README.md"], "--manual", paths["tool.1"],
                     "--table", paths["map.md"], *extra],
                    capture_output=True, text=True)

            result = run()
            self.assertEqual((result.returncode, result.stdout, result.stderr),
                             (0, "promises: 9 sentences in 13 places, 3 "
                              "rows\n", ""))
            listed = run("--list").stdout.splitlines()
            self.assertEqual(listed[0], promises.digest("It reads no file.") +
                             f" {paths['README.md']}:7: It reads no file.")
            self.assertEqual(len(listed), 13)
            with open(paths["README.md"], "a") as f:
                f.write("\n## Behaviour\n\nIt never stops.\n")
            result = run()
            self.assertEqual(result.returncode, 1)
            self.assertEqual(result.stdout.splitlines()[0],
                             f"{paths['README.md']}:28: no row of the "
                             "promises holds "
                             f"`{promises.digest('It never stops.')}`: It "
                             "never stops.")


if __name__ == "__main__":
    unittest.main()
