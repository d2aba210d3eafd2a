"""Mutation points of a C++ source, found in its syntax tree, and the two
ways of building them: one mutant written into the source alone, or all of a
file's mutants at once as run-time choices (a mutant schema).

A mutant replaces one node of the tree (an expression, or a statement with
its semicolon) with another text. Its ID, file:line:column:operator, stays
the same as long as the code before it on its line does.
"""

import dataclasses
import glob
import os
import re
import subprocess

import clang.cindex as ci


def libclang_path():
    """The libclang of the LLVM whose bindings are installed (Debian's
    python3-clang-N), else the newest one the machine has."""
    found = subprocess.run(["dpkg-query", "-S", ci.__file__], text=True,
                           capture_output=True).stdout
    match = re.match(r"python3-clang-(\d+):", found)
    if match:
        path = f"/usr/lib/llvm-{match.group(1)}/lib/libclang.so.1"
        if os.path.exists(path):
            return path
    paths = glob.glob("/usr/lib/llvm-*/lib/libclang.so.1")
    paths.sort(key=lambda p: int(re.search(r"llvm-(\d+)", p).group(1)))
    return paths[-1] if paths else None


LIBCLANG = libclang_path()
if LIBCLANG:
    ci.Config.set_library_file(LIBCLANG)
K = ci.CursorKind

SWAPS = {"<": "<=", "<=": "<", ">": ">=", ">=": ">", "==": "!=", "!=": "==",
         "&&": "||", "||": "&&", "+": "-", "-": "+", "+=": "-=", "-=": "+=",
         "&": "|", "|": "&", "&=": "|=", "|=": "&="}
# Swaps to an operator that binds differently.
REGROUPED = {"&&", "||", "&", "|"}
# Overloaded operators are mutated too where they compare (string_view,
# optional); arithmetic on class types is left alone.
OVERLOADED = {"==", "!=", "<", "<=", ">", ">="}
FUNCTIONS = {K.FUNCTION_DECL, K.CXX_METHOD, K.CONSTRUCTOR, K.DESTRUCTOR,
             K.FUNCTION_TEMPLATE, K.LAMBDA_EXPR, K.CONVERSION_FUNCTION}
BRANCHES = {K.IF_STMT, K.WHILE_STMT, K.FOR_STMT, K.DO_STMT}
JUMPS = {K.RETURN_STMT, K.CONTINUE_STMT, K.BREAK_STMT}
ARITHMETIC = {"bool", "char", "signed char", "unsigned char", "short",
              "unsigned short", "int", "unsigned int", "long",
              "unsigned long", "long long", "unsigned long long"}
SWITCH = "race_start_mutant_on"


@dataclasses.dataclass
class Mutant:
    file: str  # relative to the tree, "src/x.cpp"
    line: int
    column: int
    operator: str  # "<=", "negate", "+1", "true", "delete", ...
    start: int  # byte range of the node replaced
    end: int
    # The node's new text is prefix + text[start:cut] + insert +
    # text[cut_end:end] + suffix, so that a schema can keep the mutants
    # nested inside it.
    cut: int
    cut_end: int
    insert: str = ""
    prefix: str = ""
    suffix: str = ""
    statement: bool = False  # a statement removed
    cast: str = ""  # the type a literal converts to, kept in a schema
    # Needs a build of its own: a constant expression, or code the
    # compiler evaluates while compiling.
    alone: bool = False
    in_constexpr: bool = False
    ends_noreturn: bool = False  # removes a [[noreturn]] function's last step
    in_body: bool = False  # in a function's body, not an initialiser
    number: int = 0  # its value of RACE_START_MUTANT in a schema build
    statement_start: int = 0  # where the statement that holds it starts
    body: int = 0  # where the body of the function that holds it starts

    @property
    def id(self):
        return f"{self.file}:{self.line}:{self.column}:{self.operator}"


def _tokens(cursor):
    return list(cursor.get_tokens())


def _in_file(cursor, path):
    location = cursor.extent.start
    return location.file is not None and location.file.name == path


class _Finder:
    def __init__(self, path, relative, text):
        self.path = path
        self.relative = relative
        self.text = text
        self.found = []

    def add(self, node, operator, cut=None, cut_end=None, end=None,
            **fields):
        start = node.extent.start.offset  # a cursor or a token
        end = node.extent.end.offset if end is None else end
        cut = end if cut is None else cut
        cut_end = end if cut_end is None else cut_end
        # The ID names the changed token; a negation or a removal, its node.
        at = cut if cut < end else start
        line = self.text.count("\n", 0, at) + 1
        column = at - self.text.rfind("\n", 0, at)
        self.found.append(Mutant(self.relative, line, column, operator, start,
                                 end, cut, cut_end, **fields))

    def spelled(self, node):
        return self.text[node.extent.start.offset:node.extent.end.offset]

    def walk(self, node, context):
        if not _in_file(node, self.path):
            return
        kind = node.kind
        if kind in FUNCTIONS:
            body = [c for c in node.get_children()
                    if c.kind == K.COMPOUND_STMT]
            if not body:
                return
            words = {t.spelling for t in _tokens(node)
                     if t.extent.end.offset <= body[0].extent.start.offset}
            inner = dict(context, body=body[0].extent.start.offset,
                         mutable=True,
                         constexpr=bool(words & {"constexpr", "consteval"})
                         or context.get("constexpr", False),
                         noreturn=_never_returns(node))
            # Only the body runs; the rest of a declaration is types.
            for child in node.get_children():
                if child.kind == K.COMPOUND_STMT:
                    self.walk(child, inner)
                elif kind == K.LAMBDA_EXPR:
                    self.walk(child, context)
            return
        if kind in (K.VAR_DECL, K.FIELD_DECL):
            tokens = _tokens(node)
            head = {t.spelling for t in tokens
                    if t.extent.end.offset <= node.location.offset}
            # A variable of static storage (at namespace scope, or static)
            # with a constant initialiser is initialised by the compiler,
            # which sees only the original code of a schema.
            static = kind == K.VAR_DECL and (
                "body" not in context or bool({"static", "thread_local"} & head))
            constant = context.get("constant", False) or static or bool(
                {"constexpr", "constinit"} & head)
            initialiser = _initialiser_start(tokens, node.location.offset)
            if kind == K.FIELD_DECL:
                # A member's template arguments have no cursors.
                seen = {c.extent.start.offset for c in node.walk_preorder()}
                for token in tokens:
                    if token.extent.start.offset >= node.location.offset:
                        break
                    if token.kind == ci.TokenKind.LITERAL and \
                            token.extent.start.offset not in seen:
                        before = len(self.found)
                        self.literal(token, {})
                        for mutant in self.found[before:]:
                            mutant.alone = True
            for child in node.get_children():
                if child.extent.start.offset < initialiser:
                    # Part of the declared type: an array bound, a
                    # template argument.
                    self.walk(child, dict(context, constant=True,
                                          mutable=True, parent=node))
                else:
                    self.walk(child, dict(context, constant=constant,
                                          mutable=True, parent=node))
            return
        if kind == K.STATIC_ASSERT:
            return  # a check while compiling, not behaviour
        if kind in (K.ENUM_CONSTANT_DECL, K.TYPE_ALIAS_DECL, K.TYPEDEF_DECL):
            context = dict(context, constant=True, mutable=True)
        if context.get("mutable"):
            self.mutate(node, context)
        for child in node.get_children():
            inner = dict(context, parent=node)
            if kind == K.COMPOUND_STMT:
                inner["statement"] = child.extent.start.offset
            self.walk(child, inner)

    def mutate(self, node, context):
        before = len(self.found)
        kind = node.kind
        if kind in (K.BINARY_OPERATOR, K.COMPOUND_ASSIGNMENT_OPERATOR,
                    K.CALL_EXPR):
            self.swap_operator(node)
        elif kind == K.INTEGER_LITERAL:
            self.literal(node, context)
        elif kind == K.CXX_BOOL_LITERAL_EXPR:
            word = self.spelled(node)
            if word in ("true", "false"):
                other = "false" if word == "true" else "true"
                self.add(node, other, cut=node.extent.start.offset,
                         insert=other)
        if kind in BRANCHES or kind == K.CONDITIONAL_OPERATOR:
            self.negate_condition(node)
        if kind == K.COMPOUND_STMT:
            self.remove_statements(node, context)
        elif kind in BRANCHES or kind in (K.CASE_STMT, K.DEFAULT_STMT):
            for child in _bodies(node):
                self.remove_statement(child, context, last=False)
        for mutant in self.found[before:]:
            mutant.alone = context.get("constant", False) or \
                mutant.ends_noreturn
            mutant.in_constexpr = context.get("constexpr", False)
            mutant.in_body = "body" in context
            mutant.statement_start = context.get("statement", mutant.start)
            mutant.body = context.get("body", mutant.start)

    def swap_operator(self, node):
        children = sorted((c for c in node.get_children()),
                          key=lambda c: c.extent.start.offset)
        if node.kind == K.CALL_EXPR:
            name = node.spelling
            if not name.startswith("operator") or len(children) != 3:
                return
            operands = [c for c in children if c.spelling != name
                        or c.extent.start.offset == node.extent.start.offset]
            if name[len("operator"):] not in OVERLOADED or len(operands) < 2:
                return
            lhs = operands[0]
        elif len(children) == 2:
            lhs = children[0]
        else:
            return
        token = next((t for t in _tokens(node)
                      if t.extent.start.offset >= lhs.extent.end.offset), None)
        if token is None or token.spelling not in SWAPS:
            return
        if node.kind == K.CALL_EXPR and token.spelling not in OVERLOADED:
            return
        # A swap between levels of precedence keeps the node's operands: in
        # "a && b && c" the first node becomes "(a || b) && c", in its own
        # build as in the schema, and its diff shows that.
        around = ("(", ")") if token.spelling in REGROUPED else ("", "")
        self.add(node, SWAPS[token.spelling], cut=token.extent.start.offset,
                 cut_end=token.extent.end.offset,
                 insert=SWAPS[token.spelling], prefix=around[0],
                 suffix=around[1])

    def literal(self, node, context):
        word = self.text[node.extent.start.offset:node.extent.end.offset]
        digits = word.rstrip("uUlL")
        suffix = word[len(digits):]
        try:
            value = int(digits, 0)
        except ValueError:
            return  # spelled by a macro, or a form left alone
        cast = ""
        parent = context.get("parent")
        if parent is not None and parent.kind == K.UNEXPOSED_EXPR:
            target = parent.type.get_canonical().spelling
            if target in ARITHMETIC and target != node.type.spelling:
                cast = target
        for new in ([value + 1, value - 1] if value > 0 else [1]):
            text = (hex(new) if digits.lower().startswith("0x") else
                    str(new)) + suffix
            sign = "+1" if new > value else "-1"
            self.add(node, sign, cut=node.extent.start.offset, insert=text,
                     cast=cast)

    def negate_condition(self, node):
        condition = _condition(node)
        if condition is None or condition.kind in (K.VAR_DECL, K.DECL_STMT):
            return
        self.add(condition, "negate", prefix="!(", suffix=")")

    def remove_statements(self, block, context):
        statements = list(block.get_children())
        for index, statement in enumerate(statements):
            self.remove_statement(statement, context,
                                  last=index == len(statements) - 1 and
                                  context.get("body") ==
                                  block.extent.start.offset)

    def remove_statement(self, statement, context, last):
        if not _in_file(statement, self.path):
            return
        before = len(self.found)
        self._remove_statement(statement, context, last)
        # Without its last statement a [[noreturn]] function returns, which
        # the compiler assumes never happens: in a schema it would drop the
        # choice and build the original. Only a build of its own shows it.
        if last and context.get("noreturn"):
            for mutant in self.found[before:]:
                mutant.ends_noreturn = True

    def _remove_statement(self, statement, context, last):
        if statement.kind in JUMPS:
            # A return that ends a function changes nothing, or lets a
            # value-returning function fall off its end.
            if statement.kind == K.RETURN_STMT and last:
                return
        elif not _is_effect(statement):
            return
        end = statement.extent.end.offset
        rest = self.text[end:].lstrip(" \t")
        if not rest.startswith(";"):
            return
        end = len(self.text) - len(rest) + 1
        self.add(statement, "delete", end=end,
                 cut=statement.extent.start.offset, insert=";",
                 statement=True)


def _never_returns(function):
    """Whether the function is declared [[noreturn]], at its definition or
    where it was first declared (a header)."""
    for declaration in (function, function.canonical):
        for child in declaration.get_children():
            if child.kind == K.UNEXPOSED_ATTR and any(
                    t.spelling == "noreturn" for t in _tokens(child)):
                return True
    return False


def _initialiser_start(tokens, name):
    """Where a declaration's initialiser starts: the first "=", "{" or "("
    after its name that is not inside an array bound."""
    depth = 0
    for token in tokens:
        if token.extent.start.offset < name:
            continue
        if token.spelling == "[":
            depth += 1
        elif token.spelling == "]":
            depth -= 1
        elif depth == 0 and token.spelling in ("=", "{", "("):
            return token.extent.start.offset
    return tokens[-1].extent.end.offset if tokens else name


def _bodies(node):
    """The statements that an if, a loop or a case label controls."""
    children = list(node.get_children())
    if node.kind == K.DO_STMT:
        return children[:1]
    if node.kind in (K.CASE_STMT, K.DEFAULT_STMT):
        return children[-1:]
    if node.kind == K.FOR_STMT:
        return children[-1:]
    condition = _condition(node)
    if condition is None:
        return []
    after = [c for c in children
             if c.extent.start.offset > condition.extent.end.offset]
    return after


def _condition(node):
    children = list(node.get_children())
    if node.kind == K.CONDITIONAL_OPERATOR:
        if "?" not in {t.spelling for t in node.get_tokens()}:
            return None  # spelled by a macro
        return children[0] if len(children) == 3 else None
    if node.kind == K.DO_STMT:
        first = next(node.get_tokens(), None)
        if first is None or first.spelling != "do":
            return None  # spelled by a macro
        return children[-1] if len(children) == 2 else None
    tokens = _tokens(node)
    keyword = {K.IF_STMT: "if", K.WHILE_STMT: "while", K.FOR_STMT: "for"}
    if len(tokens) < 2 or tokens[0].spelling != keyword[node.kind] or \
            tokens[1].spelling != "(":
        return None  # if constexpr, or spelled by a macro
    depth = 0
    separators = []
    for token in tokens[1:]:
        if token.spelling in "([{":
            depth += 1
        elif token.spelling in ")]}":
            depth -= 1
            if depth == 0:
                close = token
                break
        elif token.spelling == ";" and depth == 1:
            separators.append(token.extent.start.offset)
    else:
        return None
    low = separators[0] if node.kind == K.FOR_STMT and separators else \
        tokens[1].extent.start.offset
    high = separators[1] if node.kind == K.FOR_STMT and len(separators) > 1 \
        else close.extent.start.offset
    if node.kind == K.FOR_STMT and len(separators) != 2:
        return None  # a range-based for
    if node.kind == K.IF_STMT and separators:
        low = separators[-1]
    inside = [c for c in children if c.extent.start.offset > low
              and c.extent.end.offset <= high]
    return inside[0] if len(inside) == 1 else None


def _is_effect(statement):
    """A call, an assignment or an increment standing as a statement."""
    node = statement
    while node.kind in (K.UNEXPOSED_EXPR, K.CSTYLE_CAST_EXPR, K.PAREN_EXPR):
        children = list(node.get_children())
        if len(children) != 1:
            return False
        node = children[-1]
    if node.kind in (K.CALL_EXPR, K.COMPOUND_ASSIGNMENT_OPERATOR):
        return True
    tokens = _tokens(node)
    if node.kind == K.UNARY_OPERATOR:
        return any(t.spelling in ("++", "--") for t in tokens[:1] + tokens[-1:])
    if node.kind == K.BINARY_OPERATOR:
        lhs = next(node.get_children(), None)
        token = next((t for t in tokens if lhs is not None and
                      t.extent.start.offset >= lhs.extent.end.offset), None)
        return token is not None and token.spelling == "="
    return False


def find_mutants(path, relative, arguments, text=None):
    """The mutants of the file at `path`, or of `text` as if it were that
    file, in source order."""
    unsaved = []
    if text is None:
        with open(path, "rb") as source:
            text = source.read().decode("latin-1")  # offsets stay byte offsets
    else:
        unsaved = [(path, text.encode("latin-1"))]
    unit = ci.Index.create().parse(path, ["-x", "c++"] + arguments,
                                   unsaved_files=unsaved)
    errors = [d for d in unit.diagnostics if d.severity >= d.Error]
    if errors:
        raise RuntimeError(f"{relative}: {errors[0]}")
    finder = _Finder(path, relative, text)
    for child in unit.cursor.get_children():
        finder.walk(child, {})
    unique = {}
    for mutant in finder.found:
        unique.setdefault(mutant.id, mutant)
    return sorted(unique.values(), key=lambda m: (m.start, -m.end, m.operator))


def _inside(mutants, low, high):
    return [m for m in mutants if m.start >= low and m.end <= high]


def _render(text, low, high, mutants):
    """text[low:high] with every mutant inside it turned into a run-time
    choice; mutants sharing a node share one choice."""
    out = []
    position = low
    index = 0
    while index < len(mutants):
        first = mutants[index]
        group = [m for m in mutants[index:]
                 if (m.start, m.end) == (first.start, first.end)]
        inner = [m for m in mutants if m.start >= first.start and
                 m.end <= first.end and m not in group]
        out.append(text[position:first.start])
        out.append(_choice(text, group, inner))
        position = first.end
        index += len(group) + len(inner)
    out.append(text[position:high])
    return "".join(out)


def _one_line(code):
    """Code on one line: a mutant's copy of a node must not add lines to
    the file. Line comments go, as their ends would."""
    out = []
    quote = None
    index = 0
    while index < len(code):
        c = code[index]
        if quote:
            if c == "\\":
                out.append(code[index:index + 2])
                index += 2
                continue
            if c == quote:
                quote = None
        elif c in "\"'":
            quote = c
        elif code.startswith("//", index):
            index = code.find("\n", index)
            if index < 0:
                break
            continue
        out.append(" " if c == "\n" else c)
        index += 1
    return "".join(out)


def _changed(text, mutant, inner):
    return (mutant.prefix +
            _render(text, mutant.start, mutant.cut,
                    _inside(inner, mutant.start, mutant.cut)) +
            mutant.insert +
            _render(text, mutant.cut_end, mutant.end,
                    _inside(inner, mutant.cut_end, mutant.end)) +
            mutant.suffix)


def _choice(text, group, inner):
    original = _render(text, group[0].start, group[0].end, inner)
    if group[0].statement:
        (mutant,) = group
        return (f"{{ if ({SWITCH}({mutant.number})) {{ "
                f"{_one_line(_changed(text, mutant, inner))} }} "
                f"else {{ {original} }} }}")
    # A negated condition is a bool, so the other choices become one too
    # (an optional, for one).
    as_bool = any(m.operator == "negate" for m in group)

    def choice(branch, mutant=None):
        if as_bool and (mutant is None or mutant.operator != "negate"):
            return f"static_cast<bool>({branch})"
        return f"({branch})"

    expression = choice(original)
    for mutant in reversed(group):
        expression = (f"({SWITCH}({mutant.number}) ? "
                      f"{choice(_one_line(_changed(text, mutant, inner)), mutant)} : "
                      f"{expression})")
    if group[0].cast:
        expression = f"static_cast<{group[0].cast}>{expression}"
    return expression


def schema(text, mutants):
    """The source with all `mutants` in it, each switched on by its number.
    Line breaks stay where they were, so compiler messages and reported
    source locations keep their lines."""
    ordered = sorted(mutants, key=lambda m: (m.start, -m.end, m.number))
    return _render(text, 0, len(text), ordered)


def applied(text, mutant):
    """The source with `mutant` alone written into it, on as many lines as
    before."""
    changed = _changed(text, mutant, [])
    lost = text.count("\n", mutant.start, mutant.end) - changed.count("\n")
    return text[:mutant.start] + changed + "\n" * lost + text[mutant.end:]


def diff(text, mutant):
    """The lines the mutant changes, before and after, as a unified diff
    body."""
    first = text.rfind("\n", 0, mutant.start) + 1
    last = text.find("\n", mutant.end)
    last = len(text) if last < 0 else last
    before = text[first:last]
    after = applied(text, mutant)[first:last + len(applied(text, mutant)) -
                                  len(text)]
    return "".join(f"-{line}\n" for line in before.split("\n")) + \
        "".join(f"+{line}\n" for line in after.split("\n"))
