#!/usr/bin/python3
"""Ties what the program promises its users to the map of tests/README.md.

The promises are the sentences of the README's "Behaviour" section (its
Environment, Exit status and When something fails parts included) and of
the manual page's sections that say what the program does (DESCRIPTION,
OPTIONS, ENVIRONMENT, EXIT STATUS, DIAGNOSTICS; not its NAME, SYNOPSIS or
EXAMPLES). Each sentence is known by a digest of its text: the first 8 hex
digits of the SHA-256 of the sentence with its markup taken away and its
white space collapsed, so that rewrapping a paragraph keeps it, while a
changed word makes a new one. Where the README and the manual page say the
same words, they have the same digest, and one row serves both.

The map's table of promises ("| Promise | Sentences | Guarded by |") gives
each promise a row that holds the digests of its sentences in backticks.
The check fails, naming the sentence and its line, when a sentence is in no
row, and, naming the row, when a row holds a digest that no sentence has
any more.

    tests/promises.py [--readme README] [--manual PAGE] [--table MAP]
    tests/promises.py --list      # each sentence with its digest

How a text is cut into sentences:
- Markdown: every paragraph, list item and table row (the header row and
  the rule under it aside) is a block; headings and code are not promises.
  A table row's cells are read one after the other, as words.
- Manual page: the text of a section, its requests' words included, runs
  on from one paragraph to the next; a display kept as it is (`.nf` to
  `.fi`) ends a sentence and is not read.
- A sentence ends at a full stop followed by white space, and at the end
  of its block.
"""

import argparse
import hashlib
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.dont_write_bytecode = True  # leaves the source tree as it was
sys.path.insert(0, HERE)
import guard_table  # noqa: E402

README_SECTION = "Behaviour"
MANUAL_SECTIONS = ("DESCRIPTION", "OPTIONS", "ENVIRONMENT", "EXIT STATUS",
                   "DIAGNOSTICS")
TABLE_HEADER = ["Promise", "Sentences", "Guarded by"]


def digest(sentence):
    return hashlib.sha256(sentence.encode()).hexdigest()[:8]


def collapsed(text):
    return " ".join(text.split())


def sentences_of(pieces):
    """The sentences of a block given as its lines, (line number, plain
    text), each with the number of the line it starts on."""
    text, starts = "", []
    for number, piece in pieces:
        piece = collapsed(piece)
        if piece:
            starts.append((len(text) + (1 if text else 0), number))
            text = f"{text} {piece}" if text else piece
    found, begin = [], 0
    for end in [m.start() for m in re.finditer(r"(?<=\.) ", text)] + [
            len(text)]:
        if end > begin:
            line = max(n for offset, n in starts if offset <= begin)
            found.append((line, text[begin:end]))
        begin = end + 1
    return found


def markdown_plain(text):
    """Markdown inline markup taken away: code marks, emphasis, links."""
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", text)
    text = text.replace("`", "")
    text = re.sub(r"\*\*|__", "", text)
    return text.replace("\\|", "|")


class Blocks:
    """The blocks a reader has found, and the one it is reading (None
    between blocks), which `end` closes."""

    def __init__(self):
        self.done, self.current = [], None

    def end(self):
        if self.current:
            self.done.append(self.current)
        self.current = None


def readme_blocks(text, section=README_SECTION):
    """The blocks of the README's section (with its subsections), each as
    its lines: (line number, plain text)."""
    blocks, inside, code = Blocks(), False, False
    end = blocks.end

    for number, line in enumerate(text.splitlines(), 1):
        heading = re.match(r"(#+)\s+(.*)", line)
        if heading and not code:
            end()
            if len(heading.group(1)) == 2:
                inside = heading.group(2).strip() == section
            continue
        if not inside:
            continue
        if line.lstrip().startswith("```"):
            end()
            code = not code
            continue
        if code:
            continue
        stripped = line.strip()
        if not stripped:
            end()
        elif stripped.startswith("|"):
            end()
            if not re.fullmatch(r"\|[-:| ]+\|", stripped):
                blocks.done.append(("row", [(number, markdown_plain(
                    " ".join(guard_table.cells(line))))]))
        elif re.match(r"[-*]\s", stripped):
            end()
            blocks.current = ("text", [(number, markdown_plain(stripped[2:]))])
        elif blocks.current is None:
            blocks.current = ("text", [(number, markdown_plain(stripped))])
        else:
            blocks.current[1].append((number, markdown_plain(stripped)))
    end()
    # A table's first row is its header, no promise.
    found, previous_row = [], False
    for kind, pieces in blocks.done:
        is_row = kind == "row"
        if is_row and not previous_row:
            previous_row = True
            continue
        previous_row = is_row
        found.append(pieces)
    return found


FONT_REQUESTS = {"B": " ", "I": " ", "SM": " ", "SB": " ", "BR": "",
                 "RB": "", "BI": "", "IB": "", "IR": "", "RI": ""}


def roff_plain(text):
    """Roff escapes taken away: font changes, the minus sign, dummy
    characters."""
    text = re.sub(r"\\f(\[[^\]]*\]|\(..|.)", "", text)
    text = text.replace("\\-", "-").replace("\\&", "").replace("\\e", "\\")
    return text.replace("\\ ", " ")


def manual_blocks(text, sections=MANUAL_SECTIONS):
    """The text of each chosen section of the manual page, cut where a
    display or a tagged paragraph stands, each as its lines: (line number,
    plain text)."""
    blocks, inside, display = Blocks(), False, False
    end = blocks.end

    for number, line in enumerate(text.splitlines(), 1):
        request = re.match(r"\.(\S+)\s*(.*)", line)
        if request and request.group(1) == "SH":
            end()
            name = request.group(2).strip().strip('"')
            inside = name in sections
            continue
        if not inside:
            continue
        if request and request.group(1) == "TP":
            end()  # a tagged paragraph's tag begins a sentence
            continue
        if request and request.group(1) in ("nf", "fi"):
            end()
            display = request.group(1) == "nf"
            continue
        if display:
            continue
        if request:
            joiner = FONT_REQUESTS.get(request.group(1))
            if joiner is None:
                continue  # a paragraph or indent request: no words
            words = [q if q is not None and u == "" else u for q, u in
                     re.findall(r'"([^"]*)"|(\S+)', request.group(2))]
            line = joiner.join(words)
        line = roff_plain(line).strip()
        if not line:
            continue
        if blocks.current is None:
            blocks.current = []
        blocks.current.append((number, line))
    end()
    return blocks.done


class Sentence:
    def __init__(self, shown, line, text):
        self.shown, self.line, self.text = shown, line, text
        self.digest = digest(text)


def promises(readme, readme_shown, manual, manual_shown):
    found = []
    for shown, blocks in ((readme_shown, readme_blocks(readme)),
                          (manual_shown, manual_blocks(manual))):
        for block in blocks:
            found += [Sentence(shown, line, s)
                      for line, s in sentences_of(block)]
    return found


def rows(table_text):
    """The rows of the table of promises: (line number, promise, the
    digests it holds)."""
    found = []
    for header, table_rows in guard_table.tables(table_text):
        if header == TABLE_HEADER:
            for number, cells in table_rows:
                held = re.findall(r"`([0-9a-f]{8})`",
                                  cells[1] if len(cells) > 1 else "")
                found.append((number, cells[0], held))
    return found


def check(sentences, table_shown, table_text):
    problems = []
    table = rows(table_text)
    held = {d for _, _, ds in table for d in ds}
    known = {s.digest for s in sentences}
    for s in sentences:
        if s.digest not in held:
            problems.append(f"{s.shown}:{s.line}: no row of the promises "
                            f"holds `{s.digest}`: {s.text}")
    for number, promise, digests in table:
        for d in digests:
            if d not in known:
                problems.append(
                    f"{table_shown}:{number}: `{d}` is no sentence of the "
                    "promises any more (row: "
                    f"{guard_table.shortened(promise)})")
        if not digests:
            problems.append(f"{table_shown}:{number}: the row holds no "
                            "sentence (row: "
                            f"{guard_table.shortened(promise)})")
    if not table:
        problems.append(f"{table_shown}: no table \"| " +
                        " | ".join(TABLE_HEADER) + " |\"")
    summary = (f"{len(known)} sentences in {len(sentences)} places, "
               f"{len(table)} rows")
    return problems, summary


def shown_path(path):
    shown = os.path.relpath(os.path.abspath(path), ROOT)
    return path if shown.startswith("..") else shown


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--readme", default=os.path.join(ROOT, "README.md"))
    parser.add_argument("--manual",
                        default=os.path.join(ROOT, "doc", "race-start.1"))
    parser.add_argument("--table", default=os.path.join(HERE, "README.md"))
    parser.add_argument("--list", action="store_true",
                        help="print each sentence with its digest")
    options = parser.parse_args()
    texts = []
    for path in (options.readme, options.manual, options.table):
        with open(path, encoding="utf-8") as f:
            texts.append(f.read())
    sentences = promises(texts[0], shown_path(options.readme), texts[1],
                         shown_path(options.manual))
    if options.list:
        for s in sentences:
            print(f"{s.digest} {s.shown}:{s.line}: {s.text}")
        return
    problems, summary = check(sentences, shown_path(options.table), texts[2])
    guard_table.report("promises", problems, summary,
                       "Give each sentence of the promises a row, by its "
                       "digest, with the tests that fail when it breaks, or "
                       "why none can.")


if __name__ == "__main__":
    main()
