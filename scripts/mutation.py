"""The mutation sweep of module code (scripts/mutation.sh runs it).

Makes one-line mutants of the module sources and judges each with the test
suite: the build folder is rebuilt incrementally with the mutant in place,
then ctest runs until its first failure. A mutant is killed when the build
or a test fails, and survives when the whole suite passes with it. Mutants
listed in the equivalents file cannot change behaviour; they are reported
as equivalent and not run.

The mutants, per token of code (comments, string and character literals,
preprocessor lines and compile-time checks are left alone: a changed
static_assert either stops the build or changes nothing):

  ==  <->  !=          <  <->  <=          >  <->  >=
  &&  <->  ||          an integer constant moved up by one (a hexadecimal one
                       whose digits are all F down by one, keeping its width)
  a leading ! dropped  a call statement deleted (it becomes `{ if (false) CALL; }`,
                       so that the mutant still compiles where the call's
                       arguments were the only use of a variable)

A mutant is named by its file, the text of its original line (trimmed)
and its change, never by the line number: the equivalents file and the
--select file use those three, so that they stay valid while other lines
of the file move.
"""

from __future__ import annotations

import argparse
import dataclasses
import fcntl
import hashlib
import os
import re
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
MODULE_FOLDERS = ("platform", "board_dxe", "boot_script", "board_pei")
EQUIVALENTS = ROOT / "tests" / "equivalent_mutants.txt"
# The CTest that runs this script carries this label; the suite that judges
# the mutants leaves it out.
SELF_TEST_LABEL = "mutation"
# Tests left out of the judging suite, which judges what the code does:
# image_reproducible builds both images twice more from the same (mutated)
# sources and compares them with build/firmware, which holds the same
# mutant, so it passes by construction and costs a minute per mutant; the
# budgets (footprint_*, boot_cost_budgets) measure what the code costs, and
# BoardDxe.efi fills its flash budget to the byte, so a mutant that only
# grows the code would be "killed" there whatever the tests of its
# behaviour miss. The README's and docs' samples of the image
# (Symbolizer.NamesTheReadmesSampleOffsetAsTheReadmeDoes, the worked gdb
# session gdb_session_readme) name offsets and lines of today's code, so
# any mutant that moves code "fails" them, whatever it does.
NOT_JUDGING = ("image_reproducible", "footprint_.*", "boot_cost_budgets",
               "Symbolizer\\.NamesTheReadmesSampleOffsetAsTheReadmeDoes", "gdb_session_readme")

# --- Reading C++ -------------------------------------------------------------------------


@dataclasses.dataclass
class Token:
    kind: str  # "id", "num", "op", "str"
    text: str
    start: int  # offset in the file
    end: int
    line: int  # 1-based


OPERATORS = sorted(
    """<<= >>= ... ->* -> ++ -- << >> <= >= == != && || += -= *= /= %= &= |= ^= :: .*
    { } [ ] ( ) ; : , . ? ~ ! + - * / % ^ & | = < > #""".split(),
    key=len,
    reverse=True,
)
PP_NUMBER = re.compile(r"\.?[0-9](?:[eEpP][+-]|'[0-9A-Za-z_]|[0-9A-Za-z_.])*")
IDENTIFIER = re.compile(r"[A-Za-z_][A-Za-z_0-9]*")


def tokenize(text: str) -> list[Token]:
    """Tokens of code, without comments and preprocessor lines."""
    tokens: list[Token] = []
    i, line, n = 0, 1, len(text)
    at_line_start = True
    while i < n:
        c = text[i]
        if c == "\n":
            line += 1
            i += 1
            at_line_start = True
            continue
        if c in " \t\r\f\v":
            i += 1
            continue
        if at_line_start and c == "#":  # a preprocessor line, with its continuations
            while i < n and text[i] != "\n":
                if text[i] == "\\" and i + 1 < n and text[i + 1] == "\n":
                    line += 1
                    i += 1
                i += 1
            continue
        at_line_start = False
        if text.startswith("//", i):
            while i < n and text[i] != "\n":
                i += 1
            continue
        if text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            line += text.count("\n", i, end)
            i = end
            continue
        if c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            tokens.append(Token("str", text[i : j + 1], i, j + 1, line))
            i = j + 1
            continue
        m = PP_NUMBER.match(text, i)
        if m:
            tokens.append(Token("num", m.group(), i, m.end(), line))
            i = m.end()
            continue
        m = IDENTIFIER.match(text, i)
        if m:
            # A literal's prefix (u8"", L'') stays with its literal.
            if m.end() < n and text[m.end()] in "\"'" and m.group() in ("u8", "u", "U", "L", "R"):
                i = m.end()
                continue
            tokens.append(Token("id", m.group(), i, m.end(), line))
            i = m.end()
            continue
        for op in OPERATORS:
            if text.startswith(op, i):
                tokens.append(Token("op", op, i, i + len(op), line))
                i += len(op)
                break
        else:
            raise ValueError(f"line {line}: cannot read {c!r}")
    return tokens


INTEGER = re.compile(
    r"^(?P<prefix>0[xX]|0[bB])?(?P<digits>[0-9A-Fa-f']+?)(?P<suffix>(?:[uU](?:ll|LL|l|L|z|Z)?|(?:ll|LL|l|L|z|Z)[uU]?)?)$"
)


def parse_integer(text: str):
    """(value, base, digits, suffix) of an integer literal, or None."""
    m = INTEGER.match(text)
    if not m:
        return None
    prefix, digits, suffix = m.group("prefix") or "", m.group("digits"), m.group("suffix")
    plain = digits.replace("'", "")
    if prefix.lower() == "0x":
        base = 16
    elif prefix.lower() == "0b":
        base = 2
    elif len(plain) > 1 and plain.startswith("0"):
        base = 8
    else:
        base = 10
    try:
        value = int(plain, base)
    except ValueError:
        return None
    return value, base, prefix, digits, suffix


def format_integer(value: int, base: int, prefix: str, digits: str, suffix: str) -> str:
    """Value written as the original literal was: same base, case, width and digit groups."""
    plain = digits.replace("'", "")
    if base == 16:
        text = format(value, "x" if any(ch in "abcdef" for ch in plain) else "X")
    elif base == 2:
        text = format(value, "b")
    elif base == 8:
        text = "0" + format(value, "o")
    else:
        text = str(value)
    if len(text) < len(plain):
        text = "0" * (len(plain) - len(text)) + text
    if "'" in digits and len(text) == len(plain):
        # The separators at the same places, counted from the right.
        groups = [len(g) for g in digits.split("'")]
        out, at = [], len(text)
        for size in reversed(groups):
            out.append(text[max(0, at - size) : at])
            at -= size
        text = "'".join(reversed(out))
    return prefix + text + suffix


# --- Mutants ----------------------------------------------------------------------------------


@dataclasses.dataclass
class Mutant:
    path: str  # relative to the repository
    line: int
    original: str  # the original line, trimmed
    change: str
    start: int  # the span of the file that is replaced
    end: int
    replacement: str
    occurrence: int = 1  # which of the file's lines with this text, when several have it
    repeated: bool = False

    def key(self):
        return (self.path, self.original, self.change, self.occurrence)

    def apply(self, text: str) -> str:
        return text[: self.start] + self.replacement + text[self.end :]

    def describe(self) -> str:
        return f"{self.path}:{self.line}: {self.change}"

    def text(self) -> str:
        """The original line, and which of the file's lines with that text it is."""
        return self.original + (f"  (occurrence {self.occurrence})" if self.repeated else "")


SWAPS = {"==": "!=", "!=": "==", "<": "<=", "<=": "<", ">": ">=", ">=": ">", "&&": "||", "||": "&&"}
COMPILE_TIME_CHECKS = {"static_assert", "PIN_SIZE", "PIN_OFFSET"}
KEYWORDS = {
    "if", "for", "while", "switch", "return", "sizeof", "alignof", "alignas", "decltype", "static_assert",
    "case", "default", "do", "else", "goto", "break", "continue", "new", "delete", "throw", "typeid",
}  # fmt: skip
STATEMENT_HEADS = {"if", "for", "while", "switch"}


def matching(tokens: list[Token], i: int) -> int:
    """Index of the bracket that closes tokens[i]."""
    pairs = {"(": ")", "[": "]", "{": "}"}
    opening, closing, depth = tokens[i].text, pairs[tokens[i].text], 0
    for j in range(i, len(tokens)):
        if tokens[j].text == opening:
            depth += 1
        elif tokens[j].text == closing:
            depth -= 1
            if depth == 0:
                return j
    raise ValueError(f"line {tokens[i].line}: {opening} is never closed")


def excluded_tokens(tokens: list[Token]) -> set[int]:
    """The tokens of compile-time checks: static_assert(...), PIN_SIZE(...), PIN_OFFSET(...)."""
    out: set[int] = set()
    for i, t in enumerate(tokens):
        if t.kind == "id" and t.text in COMPILE_TIME_CHECKS and i + 1 < len(tokens) and tokens[i + 1].text == "(":
            out.update(range(i, matching(tokens, i + 1) + 1))
    return out


def code_blocks(tokens: list[Token]) -> dict[int, bool]:
    """For every '{': whether it opens a block of statements (a function body or a block in one)."""
    kinds: dict[int, bool] = {}
    stack: list[bool] = []
    for i, t in enumerate(tokens):
        if t.text == "{":
            prev = tokens[i - 1].text if i else ""
            j = i - 1
            while j >= 0 and tokens[j].kind == "id" and tokens[j].text in ("const", "noexcept", "override", "final"):
                j -= 1
            # A function's body or a statement's block follows a ')' (also
            # that of a trailing `__attribute__((x))`), else or do; a block
            # inside a body follows a statement.
            body = (j >= 0 and tokens[j].text == ")") or prev in ("else", "do", "try")
            if stack and stack[-1] and prev in (";", "{", "}", ":"):
                body = True
            kinds[i] = body
            stack.append(body)
        elif t.text == "}":
            if stack:
                stack.pop()
    return kinds


def statement_starts(tokens: list[Token], blocks: dict[int, bool]) -> list[int]:
    """Indices of tokens that begin a statement inside a block of statements."""
    starts: list[int] = []
    stack: list[bool] = []
    header_ends: set[int] = set()  # the ')' closing an if/for/while/switch header
    for i, t in enumerate(tokens):
        if t.kind == "id" and t.text in STATEMENT_HEADS and i + 1 < len(tokens) and tokens[i + 1].text == "(":
            header_ends.add(matching(tokens, i + 1))
    depth_paren = 0
    for i, t in enumerate(tokens):
        if t.text == "{":
            stack.append(blocks[i])
        elif t.text == "}":
            if stack:
                stack.pop()
        if t.text == "(":
            depth_paren += 1
        elif t.text == ")":
            depth_paren -= 1
        if not stack or not stack[-1] or i + 1 >= len(tokens):
            continue
        if (t.text in (";", "{", "}") and depth_paren == 0) or i in header_ends or t.text == "else":
            starts.append(i + 1)
    return starts


def call_statement_end(tokens: list[Token], i: int) -> int | None:
    """The index of the ';' of the call statement that starts at i, if it is one:
    a name (a::b, p->f, s.f) called, and nothing after the call."""
    j = i
    if tokens[j].kind != "id" or tokens[j].text in KEYWORDS or tokens[j].text in COMPILE_TIME_CHECKS:
        return None
    j += 1
    while j + 1 < len(tokens) and tokens[j].text in ("::", "->", ".") and tokens[j + 1].kind == "id":
        j += 2
    if j >= len(tokens) or tokens[j].text != "(":
        return None
    close = matching(tokens, j)
    if close + 1 < len(tokens) and tokens[close + 1].text == ";":
        return close + 1
    return None


def mutants_of(path: str, text: str) -> list[Mutant]:
    tokens = tokenize(text)
    lines = text.split("\n")
    skip = excluded_tokens(tokens)
    out: list[Mutant] = []
    # Occurrences of the same change on one line are told apart by number.
    seen: dict[tuple[int, str], int] = {}

    def add(line: int, change: str, start: int, end: int, replacement: str):
        n = seen.get((line, change), 0) + 1
        seen[(line, change)] = n
        out.append(Mutant(path, line, lines[line - 1].strip(), change if n == 1 else f"{change} #{n}",
                          start, end, replacement))

    for i, t in enumerate(tokens):
        if i in skip:
            continue
        if t.kind == "op" and t.text in SWAPS:
            # A comparison or logical operator has a space on each side; the
            # angle brackets of templates and casts do not.
            if text[t.start - 1 : t.start] != " " or text[t.end : t.end + 1] != " ":
                continue
            new = SWAPS[t.text]
            add(t.line, f"'{t.text}' -> '{new}'", t.start, t.end, new)
        elif t.kind == "op" and t.text == "!":
            add(t.line, "'!' dropped", t.start, t.end, "")
        elif t.kind == "num":
            parsed = parse_integer(t.text)
            if parsed is None:
                continue
            value, base, prefix, digits, suffix = parsed
            # Up by one; a hexadecimal constant at the top of its digits
            # (0xFF, 0xFFFF'FFFF) down by one, so that it keeps its width.
            top = base == 16 and set(digits.replace("'", "").upper()) == {"F"}
            new = format_integer(value - 1 if top else value + 1, base, prefix, digits, suffix)
            add(t.line, f"'{t.text}' -> '{new}'", t.start, t.end, new)

    blocks = code_blocks(tokens)
    for i in statement_starts(tokens, blocks):
        if i in skip:
            continue
        end = call_statement_end(tokens, i)
        if end is None:
            continue
        first, last = tokens[i], tokens[end]
        call = text[first.start : last.start]
        add(first.line, "call deleted", first.start, last.end, "{ if (false) " + call + "; }")
    out.sort(key=lambda m: (m.line, m.start))
    # A line whose text other lines of the file share is told apart by its
    # place among them.
    same_text: dict[str, list[int]] = {}
    for number, line in enumerate(lines, 1):
        same_text.setdefault(line.strip(), []).append(number)
    for m in out:
        numbers = same_text[m.original]
        m.occurrence, m.repeated = numbers.index(m.line) + 1, len(numbers) > 1
    return out


def module_sources(root: Path) -> list[str]:
    files = []
    for folder in MODULE_FOLDERS:
        files += sorted(str(p.relative_to(root)) for p in (root / folder).glob("*.cpp"))
    return files


def all_mutants(root: Path) -> list[Mutant]:
    out: list[Mutant] = []
    for path in module_sources(root):
        out += mutants_of(path, (root / path).read_text())
    return out


# --- The equivalents file and selections ---------------------------------------------------


@dataclasses.dataclass
class Entry:
    path: str
    original: str
    change: str
    reason: str
    where: str  # file:line of the entry, for messages
    occurrence: int  # 0: not given


def read_entries(file: Path, need_reason: bool) -> list[Entry]:
    """Blocks of `file:`, `line:`, `change:` and `reason:` lines (and `occurrence:` for a line whose
    text other lines of the file share), separated by blank lines; # starts a comment."""
    if not file.is_file():
        raise SystemExit(f"{file}: no such file")
    entries: list[Entry] = []
    fields: dict[str, str] = {}
    first = 0

    def flush():
        if not fields:
            return
        missing = [k for k in ("file", "line", "change") + (("reason",) if need_reason else ()) if k not in fields]
        if missing:
            raise SystemExit(f"{file}:{first}: entry without {', '.join(missing)}")
        occurrence = fields.get("occurrence", "0")
        if not occurrence.isdigit():
            raise SystemExit(f"{file}:{first}: occurrence is a number")
        entries.append(Entry(fields["file"], fields["line"], fields["change"], fields.get("reason", ""),
                             f"{file.name}:{first}", int(occurrence)))
        fields.clear()

    for number, raw in enumerate(file.read_text().split("\n"), 1):
        stripped = raw.strip()
        if stripped.startswith("#"):
            continue
        if not stripped:
            flush()
            continue
        key, sep, value = stripped.partition(":")
        if not sep or key not in ("file", "line", "change", "reason", "occurrence"):
            raise SystemExit(f"{file}:{number}: expected 'file:', 'line:', 'change:', 'occurrence:' or 'reason:'")
        if key in fields:
            raise SystemExit(f"{file}:{number}: a second '{key}:' in one entry (entries are separated by a blank line)")
        if not fields:
            first = number
        fields[key] = value.strip()
    flush()
    return entries


def match_entries(entries: list[Entry], mutants: list[Mutant]) -> tuple[dict[tuple, Entry], list[str]]:
    """The mutant each entry names, and a message for each entry that names none or several."""
    by_text: dict[tuple, list[Mutant]] = {}
    for m in mutants:
        by_text.setdefault((m.path, m.original, m.change), []).append(m)
    matched: dict[tuple, Entry] = {}
    problems: list[str] = []
    for e in entries:
        found = [m for m in by_text.get((e.path, e.original, e.change), [])
                 if not e.occurrence or m.occurrence == e.occurrence]
        if not found:
            problems.append(f"{e.where}: no mutant of {e.path} changes {e.change} in: {e.original}"
                            + (f" (occurrence {e.occurrence})" if e.occurrence else ""))
        elif len(found) > 1:
            lines = ", ".join(str(m.line) for m in found)
            problems.append(f"{e.where}: names {len(found)} mutants (lines {lines}) of {e.path}:"
                            " add 'occurrence: N', the place of its line among those with that text")
        else:
            matched[found[0].key()] = e
    return matched, problems


# --- Running -------------------------------------------------------------------------------


class Interrupted(Exception):
    pass


class Sweep:
    def __init__(self, args):
        self.args = args
        self.build = (ROOT / args.build_dir).resolve() if not Path(args.build_dir).is_absolute() else Path(args.build_dir)
        self.state = self.build / "mutation"
        self.journal = self.state / "originals"  # the original of every file while a mutant is in it
        self.saved_testing = self.state / "Testing"
        self.group_file = self.state / "running"  # the process group of the build or test that runs
        self.child: subprocess.Popen | None = None
        self.mutated: dict[Path, bytes] = {}
        self.durations: dict[str, float] = {}
        self.killers: list[str] = []

    def ours(self, group: int) -> bool:
        """Whether a process of the group still works in this tree or its build folder."""
        for stat in Path("/proc").glob("[0-9]*/stat"):
            try:
                fields = stat.read_text().rsplit(")", 1)[1].split()
                if int(fields[2]) != group:
                    continue
                cwd = Path(os.readlink(stat.parent / "cwd"))
            except (OSError, IndexError, ValueError):
                continue
            if cwd == ROOT or ROOT in cwd.parents or cwd == self.build or self.build in cwd.parents:
                return True
        return False

    # Every file is put back from memory, or from the journal when a sweep
    # before this one was ended without its chance to do so; that sweep's
    # build or test still running is stopped first.
    def put_back_journal(self):
        if self.group_file.exists():
            group = int(self.group_file.read_text() or 0)
            if group > 0 and self.ours(group):
                self.stop_group(group)
                print(f"stopped the builds and tests of a sweep that was ended (process group {group})")
            self.group_file.unlink()
        if self.saved_testing.exists():
            self.put_testing_back()
            print(f"put back {self.build / 'Testing'} as a sweep that was ended had found it")
        if self.journal.is_dir():
            for original in sorted(p for p in self.journal.rglob("*") if p.is_file()):
                target = ROOT / original.relative_to(self.journal)
                target.write_bytes(original.read_bytes())
                original.unlink()
                print(f"put back {target.relative_to(ROOT)} from the journal of a sweep that was ended")
            shutil.rmtree(self.journal)

    def put_in(self, mutant: Mutant, original: bytes):
        path = ROOT / mutant.path
        kept = self.journal / mutant.path
        kept.parent.mkdir(parents=True, exist_ok=True)
        kept.write_bytes(original)
        self.mutated[path] = original
        path.write_bytes(mutant.apply(original.decode()).encode())

    def put_back(self, path: Path):
        original = self.mutated.pop(path)
        path.write_bytes(original)
        (self.journal / path.relative_to(ROOT)).unlink()

    def put_back_all(self):
        for path in list(self.mutated):
            self.put_back(path)
        if self.journal.is_dir():
            shutil.rmtree(self.journal)

    def run(self, command: list[str], log: Path | None = None, timeout: float | None = None) -> int:
        out = open(log, "wb") if log else subprocess.DEVNULL
        # The image tests write coverage tracefiles where this names a
        # folder (scripts/coverage.sh): a mutant's must not land there.
        env = {k: v for k, v in os.environ.items() if k not in ("BOARD_IMAGE_COVERAGE_DIR", "LLVM_PROFILE_FILE")}
        try:
            # A process group of its own, so that stopping it stops the
            # compilers and tests under it; its number is kept until it
            # ends, for a sweep that starts after this one was killed.
            self.child = subprocess.Popen(command, cwd=ROOT, stdout=out, stderr=subprocess.STDOUT,
                                          start_new_session=True, env=env)
            self.group_file.write_text(str(self.child.pid))
            try:
                return self.child.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.stop_child()
                return 124
        finally:
            self.child = None
            self.group_file.unlink(missing_ok=True)
            if log:
                out.close()

    def stop_group(self, group: int):
        for sig, wait in ((signal.SIGTERM, 30), (signal.SIGKILL, 10)):
            try:
                os.killpg(group, sig)
            except ProcessLookupError:
                return
            for _ in range(wait * 10):
                try:
                    os.killpg(group, 0)
                except ProcessLookupError:
                    return
                time.sleep(0.1)

    def stop_child(self):
        child = self.child
        if child and child.poll() is None:
            self.stop_group(child.pid)
            child.wait()

    def build_command(self):
        return ["cmake", "--build", str(self.build), "-j", str(self.args.jobs)]

    def test_command(self, stop_on_failure: bool):
        command = ["ctest", "--test-dir", str(self.build), "-j", str(self.args.jobs), "--timeout",
                   str(self.args.timeout), "-LE", SELF_TEST_LABEL, "-E", "^(" + "|".join(NOT_JUDGING) + ")$",
                   "--output-on-failure"]
        if stop_on_failure:
            command.append("--stop-on-failure")
        return command

    # ctest starts the tests that failed in its last run first, then the
    # others by their cost, highest first. The sweep gives it its own
    # figures: the tests that killed the last mutants first (the next mutant
    # is most often on the same lines), then the quickest: a mutant is
    # judged as soon as one test fails.
    def read_durations(self, testing: Path):
        costs = testing / "Temporary" / "CTestCostData.txt"
        if not costs.exists():
            return
        for line in costs.read_text().split("\n"):
            if line.strip() == "---":
                break
            parts = line.rsplit(" ", 2)
            if len(parts) == 3:
                try:
                    self.durations[parts[0]] = float(parts[2])
                except ValueError:
                    pass

    def order_tests(self):
        folder = self.build / "Testing" / "Temporary"
        folder.mkdir(parents=True, exist_ok=True)
        quickest_first = sorted(self.durations, key=lambda name: self.durations[name])
        lines = [f"{name} 1 {len(quickest_first) - rank}" for rank, name in enumerate(quickest_first)]
        lines.append("---")
        lines += self.killers
        (folder / "CTestCostData.txt").write_text("\n".join(lines) + "\n")

    def killed_by(self, test: str):
        if test in self.killers:
            self.killers.remove(test)
        self.killers.insert(0, test)
        del self.killers[5:]

    def image_digests(self) -> dict[str, str]:
        digests = {}
        for folder in ("firmware",):
            for p in sorted((self.build / folder).glob("*")):
                if p.is_file():
                    digests[str(p.relative_to(self.build))] = hashlib.sha256(p.read_bytes()).hexdigest()
        return digests

    # ctest keeps its logs and the test costs in <build>/Testing. The sweep
    # runs its own ctest with a Testing folder of its own, and puts the one
    # it found back at the end (also under a ctest that runs this script:
    # that ctest's open log then stays the file it writes to).
    def set_testing_aside(self):
        testing = self.build / "Testing"
        if self.saved_testing.exists():
            shutil.rmtree(self.saved_testing)
        if testing.exists():
            testing.rename(self.saved_testing)

    def put_testing_back(self):
        testing = self.build / "Testing"
        if testing.exists():
            shutil.rmtree(testing)
        if self.saved_testing.exists():
            self.saved_testing.rename(testing)


def first_failure(log: Path) -> str:
    """The name of the first test that failed, as ctest names it."""
    text = log.read_text(errors="replace")
    # "12/300 Test  #77: Name ......***Failed    0.03 sec"
    for m in re.finditer(r"^\s*\d+/\d+ Test\s+#\d+: (.*)$", text, re.M):
        name, _, rest = m.group(1).partition(" .")
        if not rest.lstrip(".").lstrip().startswith("Passed"):
            return name.strip()
    m = re.search(r"The following tests FAILED:\s*\n\s*\d+ - (.+?) \(", text)
    return m.group(1).strip() if m else "the suite"


def short_name(test: str) -> str:
    """A test's name without the parameter GoogleTest prints beside it."""
    return test.split("  # GetParam()")[0]


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(prog="scripts/mutation.sh", description=__doc__.split("\n\n")[0])
    parser.add_argument("--sample", type=int, metavar="N", help="run N mutants spread over the list")
    parser.add_argument("--file", metavar="PATH", help="only the mutants of this module source")
    parser.add_argument("--select", metavar="FILE",
                        help="only the mutants named in FILE (entries as in the equivalents file, without reasons)")
    parser.add_argument("--list", action="store_true", help="list the mutants and run nothing")
    parser.add_argument("--build-dir", default="build", help="the build folder to rebuild (default: build)")
    parser.add_argument("--equivalents", default=str(EQUIVALENTS), help=argparse.SUPPRESS)
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1, help="build and test jobs (default: all cores)")
    parser.add_argument("--timeout", type=int, default=120, help="seconds a test may take (default: 120)")
    parser.add_argument("--no-baseline", action="store_true",
                        help="do not run the suite without a mutant first (for a caller that just did)")
    args = parser.parse_args(argv)
    if args.sample is not None and args.sample < 1:
        parser.error("--sample needs a positive number")

    mutants = all_mutants(ROOT)
    entries = read_entries(Path(args.equivalents), need_reason=True)
    equivalent, problems = match_entries(entries, mutants)
    if problems:
        print("The equivalents file names mutants that do not exist (fix tests/equivalent_mutants.txt):")
        for p in problems:
            print("  " + p)
        return 1

    scope = mutants
    if args.file:
        wanted = os.path.normpath(args.file)
        if wanted not in module_sources(ROOT):
            parser.error(f"{args.file} is not a module source ({', '.join(MODULE_FOLDERS)})")
        scope = [m for m in scope if m.path == wanted]
    if args.select:
        selected, problems = match_entries(read_entries(Path(args.select), need_reason=False), mutants)
        if problems:
            for p in problems:
                print(p)
            return 1
        scope = [m for m in scope if m.key() in selected]
    listed = [m for m in scope if m.key() in equivalent]
    to_run = [m for m in scope if m.key() not in equivalent]
    if args.sample is not None and args.sample < len(to_run):
        step = len(to_run) / args.sample
        to_run = [to_run[int(i * step)] for i in range(args.sample)]

    if args.list:
        for m in scope:
            mark = "equivalent  " if m.key() in equivalent else ""
            print(f"{mark}{m.describe()}  |  {m.text()}")
        print(f"{len(scope)} mutants, {len(listed)} of them listed as equivalent")
        return 0

    sweep = Sweep(args)
    if not (sweep.build / "build.ninja").exists():
        print(f"{sweep.build} is not a configured build folder (run scripts/test.sh or cmake first)")
        return 2

    def on_signal(signum, frame):
        raise Interrupted(signal.Signals(signum).name)

    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, on_signal)

    started = time.monotonic()
    sweep.state.mkdir(parents=True, exist_ok=True)
    lock = open(sweep.state / "lock", "w")
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        print(f"another sweep runs on {sweep.build}")
        return 1
    sweep.put_back_journal()
    killed: list[tuple[Mutant, str]] = []
    survived: list[Mutant] = []
    testing_aside = False
    digests: dict[str, str] = {}
    status = 0
    try:
        print(f"== {len(to_run)} mutants to run, {len(listed)} listed as equivalent ({len(mutants)} in all) ==")
        for m in listed:
            print(f"equivalent  {m.describe()}  ({equivalent[m.key()].reason})")
        print("== build without a mutant ==", flush=True)
        log = sweep.state / "build.log"
        if sweep.run(sweep.build_command(), log) != 0:
            print(f"the build fails without a mutant: see {log}")
            return 1
        digests = sweep.image_digests()
        sweep.set_testing_aside()
        testing_aside = True
        if args.no_baseline:
            sweep.read_durations(sweep.saved_testing)
        else:
            print("== the suite without a mutant ==", flush=True)
            log = sweep.state / "test.log"
            if sweep.run(sweep.test_command(stop_on_failure=False), log) != 0:
                print(f"the suite fails without a mutant: see {log}")
                return 1
            sweep.read_durations(sweep.build / "Testing")

        for n, mutant in enumerate(to_run, 1):
            began = time.monotonic()
            path = ROOT / mutant.path
            original = path.read_bytes()
            lines = original.decode().split("\n")
            if mutant.line > len(lines) or lines[mutant.line - 1].strip() != mutant.original:
                raise SystemExit(f"{mutant.path} changed while the sweep ran: it stops")
            sweep.put_in(mutant, original)
            try:
                log = sweep.state / "mutant-build.log"
                built = sweep.run(sweep.build_command(), log) == 0
                built_at = time.monotonic()
                if not built:
                    verdict = "the build"
                else:
                    log = sweep.state / "mutant-test.log"
                    sweep.order_tests()
                    code = sweep.run(sweep.test_command(stop_on_failure=True), log)
                    verdict = first_failure(log) if code != 0 else ""
                    if verdict:
                        sweep.killed_by(verdict)
            finally:
                sweep.put_back(path)
            timing = f"build {built_at - began:.0f} s, tests {time.monotonic() - built_at:.0f} s"
            if verdict:
                killed.append((mutant, verdict))
                print(f"[{n}/{len(to_run)}] killed    {mutant.describe()}  by {short_name(verdict)}  ({timing})",
                      flush=True)
            else:
                survived.append(mutant)
                print(f"[{n}/{len(to_run)}] SURVIVED  {mutant.describe()}  ({timing})", flush=True)
    except Interrupted as e:
        print(f"\n{e}: the sweep stops; putting the sources and the build back", flush=True)
        status = 130
    finally:
        for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(s, signal.SIG_IGN)
        sweep.stop_child()
        sweep.put_back_all()
        if testing_aside:
            sweep.put_testing_back()
        if digests:
            log = sweep.state / "build.log"
            rebuilt = sweep.run(sweep.build_command(), log) == 0
            if not rebuilt or sweep.image_digests() != digests:
                print(f"the build was not put back as it was: rebuild {sweep.build} (see {log})")
                status = status or 1
        for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(s, signal.SIG_DFL)

    by_build = sum(1 for _, v in killed if v == "the build")
    minutes = (time.monotonic() - started) / 60
    print()
    print(f"killed {len(killed)} ({by_build} by the build), survived {len(survived)}, equivalent {len(listed)}"
          f"  ({len(killed) + len(survived)} run in {minutes:.1f} min)")
    for m in survived:
        print(f"  survived  {m.describe()}  |  {m.text()}")
    if survived:
        status = status or 1
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
