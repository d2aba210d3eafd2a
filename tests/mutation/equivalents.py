"""The list of equivalent mutants (equivalent.txt) and how its entries find
their mutants.

An entry names a mutant by what it changes, not by where: the file, the
operator, the text of the line the mutant's ID points at (whitespace
collapsed) and, where that is not enough, the text the mutant replaces
and which of the remaining matches it is. An edit elsewhere in the file
leaves the entry on its mutant; an edit of the line itself, or one that
makes the entry ambiguous, is an error that names the entry.

    src/utf8.cpp -1 0x80
      line: if (lead < 0x80) return 1;
      why: the ASCII branch is never taken.

The header is the file, the operator and, optionally, the replaced text
(for a swap, the operator token; for a literal or a bool, its spelling; for
a negation, the condition; for a removal, the statement with its
semicolon) and then "#N/M": the N-th of the M mutants that match the rest,
counted top to bottom and left to right. M is there so that one more
identical line, anywhere in the file, fails the entry instead of moving it.
"""

import dataclasses
import re

_WHICH = re.compile(r"^(?P<text>.*?)\s*(?:#(?P<n>[0-9]+)/(?P<m>[0-9]+))?$")


def normalised(code):
    return " ".join(code.split())


@dataclasses.dataclass
class Entry:
    at: int  # its header's line in the list, for messages
    file: str
    operator: str
    line: str  # normalised
    text: str = ""  # the replaced text, normalised; "" matches any
    nth: int = 0  # with `of`: which of the matches, from 1
    of: int = 0
    why: str = ""

    def name(self):
        which = f" {self.text}" if self.text else ""
        count = f" #{self.nth}/{self.of}" if self.of else ""
        return f"{self.file} {self.operator}{which}{count} on `{self.line}`"


def parse(listing):
    """The entries of an equivalent list; raises ValueError naming the first
    malformed one."""
    entries = []
    rows = [(n, row.rstrip("\n")) for n, row in
            enumerate(listing.splitlines(), 1)
            if row.strip() and not row.lstrip().startswith("#")]
    index = 0
    while index < len(rows):
        at, header = rows[index]
        fields = header.split(None, 2)
        if header[:1].isspace() or len(fields) < 2:
            raise ValueError(f"line {at}: expected `FILE OPERATOR [TEXT] "
                             f"[#N/M]`, found `{header.strip()}`")
        body = rows[index + 1:index + 3]
        if len(body) != 2 or not body[0][1].strip().startswith("line:") or \
                not body[1][1].strip().startswith("why:"):
            raise ValueError(f"line {at}: `{header}` needs a `line:` and a "
                             f"`why:` line after it")
        which = _WHICH.match(fields[2] if len(fields) > 2 else "")
        entry = Entry(at, fields[0], fields[1],
                      normalised(body[0][1].strip()[len("line:"):]),
                      normalised(which["text"]),
                      why=body[1][1].strip()[len("why:"):].strip())
        if which["n"]:
            entry.nth, entry.of = int(which["n"]), int(which["m"])
            if not 1 <= entry.nth <= entry.of:
                raise ValueError(f"line {at}: {entry.name()}: #N/M needs "
                                 "1 <= N <= M")
        if not entry.line or not entry.why:
            raise ValueError(f"line {at}: {entry.name()}: empty `line:` "
                             "or `why:`")
        entries.append(entry)
        index += 3
    return entries


def line_of(text, mutant):
    """The normalised text of the line the mutant's ID points at."""
    lines = text.split("\n")
    return normalised(lines[mutant.line - 1])


def replaced(text, mutant):
    """What the mutant replaces: the token it changes, or the whole node for
    a negation or a removal."""
    if mutant.cut < mutant.cut_end:
        return normalised(text[mutant.cut:mutant.cut_end])
    return normalised(text[mutant.start:mutant.end])


def candidates(entry, mutants, texts):
    """The mutants that match the entry but for its #N/M, top to bottom and
    left to right."""
    found = [m for m in mutants
             if m.file == entry.file and m.operator == entry.operator and
             line_of(texts[m.file], m) == entry.line and
             (not entry.text or replaced(texts[m.file], m) == entry.text)]
    return sorted(found, key=lambda m: (m.line, m.column))


def match(entries, mutants, texts):
    """Mutant ID -> reason for each entry, and (entry, problem) for each
    that matches no mutant, several, or one another entry has taken."""
    listed, errors = {}, []
    for entry in entries:
        found = candidates(entry, mutants, texts)
        if not found:
            errors.append((entry, "matches no mutant"))
            continue
        if entry.of and len(found) != entry.of:
            errors.append((entry, f"matches {len(found)} mutants, not "
                           f"{entry.of}: " + ", ".join(m.id for m in found)))
            continue
        if not entry.of and len(found) > 1:
            errors.append((entry, f"matches {len(found)} mutants: " +
                           ", ".join(m.id for m in found)))
            continue
        mutant = found[entry.nth - 1 if entry.of else 0]
        if mutant.id in listed:
            errors.append((entry, f"{mutant.id} is listed already"))
            continue
        listed[mutant.id] = entry.why
    return listed, errors


def entry_for(mutant, mutants, texts, why):
    """The shortest entry that names `mutant` alone among `mutants`."""
    text = texts[mutant.file]
    entry = Entry(0, mutant.file, mutant.operator, line_of(text, mutant),
                  why=why)
    found = candidates(entry, mutants, texts)
    if len(found) > 1:
        entry.text = replaced(text, mutant)
        narrowed = candidates(entry, mutants, texts)
        if len(narrowed) > 1 and len(narrowed) == len(found):
            entry.text = ""  # the text does not help
            narrowed = found
        if len(narrowed) > 1:
            entry.nth, entry.of = narrowed.index(mutant) + 1, len(narrowed)
    which = f" {entry.text}" if entry.text else ""
    count = f" #{entry.nth}/{entry.of}" if entry.of else ""
    return (f"{entry.file} {entry.operator}{which}{count}\n"
            f"  line: {entry.line}\n  why: {entry.why}\n")
