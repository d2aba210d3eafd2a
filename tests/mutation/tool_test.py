#!/usr/bin/python3
"""The mutation check's own test, on the small source in fixture/: the
mutants it makes, and how the entries of an equivalent list find theirs."""

import importlib.machinery
import importlib.util
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # leaves the source tree as it was
sys.path.insert(0, HERE)
try:
    import mutants
except ImportError as error:
    sys.exit(f"the mutation check needs python3-clang: {error}")
import equivalents  # noqa: E402

FIXTURE = os.path.join(HERE, "fixture", "sample.cpp")
NAME = "sample.cpp"
with open(FIXTURE) as source:
    ORIGINAL = source.read()


def mutants_of(text):
    found = mutants.find_mutants(FIXTURE, NAME, ["-std=c++20"], text)
    return found, {NAME: text}


def matched(listing, text=ORIGINAL):
    """Mutant ID -> reason, and the problems, for the entries in
    `listing`."""
    found, texts = mutants_of(text)
    return equivalents.match(equivalents.parse(listing), found, texts)


def entry(header, line, why="because"):
    return f"{NAME} {header}\n  line: {line}\n  why: {why}\n"


LOW = "if (value < low) return low;"
BOTH = "return a > 0 && b > 1;"
ALIKE = "if (a) return true;"


class Mutants(unittest.TestCase):
    def test_the_same_mutants_in_the_same_order(self):
        # Each mutant's ID and its line as the mutant leaves it.
        with open(os.path.join(HERE, "fixture", "mutants.txt")) as golden:
            expected = golden.read().splitlines()
        found, _ = mutants_of(ORIGINAL)
        self.assertEqual([
            f"{m.id} | " +
            mutants.applied(ORIGINAL, m).split("\n")[m.line - 1].strip()
            for m in found
        ], expected)


class Entries(unittest.TestCase):
    def test_an_entry_names_one_mutant(self):
        cases = [
            ("the operator alone", entry("<=", LOW), "5:13:<="),
            ("whitespace aside", entry("<=", "if  (value < low)\treturn low;"),
             "5:13:<="),
            ("the replaced text", entry("+1 1", BOTH), "11:23:+1"),
            ("the replaced statement", entry("delete return low;", LOW),
             "5:20:delete"),
            ("the second on its line", entry(">= #2/2", BOTH), "11:21:>="),
            ("the second of two lines alike", entry("false #2/2", ALIKE),
             "26:17:false"),
            ("the first from the left, an outer node's second",
             entry("+ #1/2", "return a - b - c;"), "31:12:+"),
        ]
        for name, listing, expected in cases:
            with self.subTest(name):
                listed, problems = matched(listing)
                self.assertEqual(problems, [])
                self.assertEqual(list(listed), [f"{NAME}:{expected}"])

    def test_an_entry_that_names_no_mutant_or_several_is_reported(self):
        cases = [
            ("a line that is gone",
             entry("<=", "if (value <= low) return low;"), "matches no mutant"),
            ("an operator the line has not", entry("-1", LOW),
             "matches no mutant"),
            ("a text the line has not", entry("+1 7", BOTH),
             "matches no mutant"),
            ("two on its line", entry(">=", BOTH), "matches 2 mutants: " +
             f"{NAME}:11:12:>=, {NAME}:11:21:>="),
            ("a count that is wrong", entry("false #1/3", ALIKE),
             f"matches 2 mutants, not 3: {NAME}:21:17:false, "
             f"{NAME}:26:17:false"),
            ("one mutant twice", entry("<=", LOW) + entry("<= #1/1", LOW),
             f"{NAME}:5:13:<= is listed already"),
        ]
        for name, listing, problem in cases:
            with self.subTest(name):
                listed, problems = matched(listing)
                self.assertEqual([p for _, p in problems], [problem])

    def test_an_entry_stays_on_its_mutant_after_an_edit_above_it(self):
        listing = (entry("<=", LOW) + entry("+1 1", BOTH) +
                   entry(">= #2/2", BOTH) + entry("false #2/2", ALIKE))
        before, problems = matched(listing)
        self.assertEqual(problems, [])
        # Four lines more above, and spaces added on the first entry's line
        # after its mutant.
        above = "int unused(int x) {\n  return x + 2;\n}\n\n"
        edited = ORIGINAL.replace(LOW, "if (value < low)   return  low;")
        after, problems = matched(listing, above + edited)
        self.assertEqual(problems, [])

        def moved(mutant_id):
            name, line, column, operator = mutant_id.split(":")
            return f"{name}:{int(line) + 4}:{column}:{operator}"

        self.assertEqual(sorted(after), sorted(moved(m) for m in before))

    def test_one_more_line_alike_fails_the_entry_instead_of_moving_it(self):
        listing = entry("false #1/2", ALIKE)
        above = f"bool first(bool a) {{\n  {ALIKE}\n  return false;\n}}\n\n"
        listed, problems = matched(listing, above + ORIGINAL)
        self.assertEqual(listed, {})
        self.assertEqual([p for _, p in problems],
                         [f"matches 3 mutants, not 2: {NAME}:2:17:false, "
                          f"{NAME}:26:17:false, {NAME}:31:17:false"])

    def test_the_entry_printed_for_a_mutant_names_it(self):
        found, texts = mutants_of(ORIGINAL)
        for mutant in found:
            with self.subTest(mutant.id):
                printed = equivalents.entry_for(mutant, found, texts, "why")
                listed, problems = equivalents.match(
                    equivalents.parse(printed), found, texts)
                self.assertEqual(problems, [])
                self.assertEqual(list(listed), [mutant.id])

    def test_a_malformed_entry_is_refused(self):
        for name, listing in [
                ("no why", f"{NAME} <=\n  line: {LOW}\n"),
                ("no line", f"{NAME} <=\n  why: because\n"),
                ("no operator", f"{NAME}\n  line: {LOW}\n  why: because\n"),
                ("N above M", entry("false #3/2", ALIKE))]:
            with self.subTest(name), self.assertRaises(ValueError):
                equivalents.parse(listing)


class Check(unittest.TestCase):
    def test_the_check_stops_naming_each_entry_that_names_no_mutant(self):
        loader = importlib.machinery.SourceFileLoader(
            "mutation_run", os.path.join(HERE, "run"))
        module_spec = importlib.util.spec_from_loader(loader.name, loader)
        run = importlib.util.module_from_spec(module_spec)
        loader.exec_module(run)
        found, texts = mutants_of(ORIGINAL)
        listing = os.path.join(HERE, "fixture", "equivalent.txt")
        with self.assertRaises(SystemExit) as stopped:
            run.listed_equivalents(found, texts, [NAME], listing)
        self.assertEqual(
            stopped.exception.code,
            "2 of 3 listed equivalents do not name one mutant:\n"
            "tests/mutation/fixture/equivalent.txt:9: sample.cpp <= on "
            "`if (value <= low) return low;`: matches no mutant\n"
            "tests/mutation/fixture/equivalent.txt:13: gone.cpp <= on "
            "`if (value < low) return low;`: names no program source")


if __name__ == "__main__":
    unittest.main()
