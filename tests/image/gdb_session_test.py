#!/usr/bin/env python3
"""Debian's gdb against `boardsim boot --gdb 0 --phase ...`: the line boardsim
announces is run as it stands, with the test's own commands added.

  gdb_session_test.py BOARDSIM CASE [DOC]

CASE is one of:
  pei, dxe, smm  a session on that phase: a breakpoint on a function by name,
                 its backtrace frame and source line, a register, locals,
                 single steps, and a continue to the end, after which the
                 story completes with the same per-call figures as without
                 a debugger
  protocol       malformed and unsupported packets on a raw connection get
                 the protocol's error or empty reply and the stub keeps
                 serving; closing the connection ends the run with the
                 report so far
  readme DOC     the worked session of DOC's (docs/debugging.md) section
                 "Debugging an image on the emulated board", its commands
                 run as written: gdb prints what DOC shows, but for addresses
  fault          a routine broken from gdb (a load from unmapped memory
                 written over its code) stops with SIGSEGV at the
                 faulting instruction, the fault's message on gdb's console
Every child runs under a timeout, so a stub that stops answering fails the
test instead of hanging it.
"""
import os
import re
import select
import shlex
import socket
import subprocess
import sys
import time

TIMEOUT = 120  # seconds, for each child


def fail(message, *outputs):
    print("FAIL: " + message)
    for output in outputs:
        print("----\n" + output)
    sys.exit(1)


class Boardsim:
    """boardsim waiting for gdb: the announced command line and the port."""

    def __init__(self, boardsim, phase):
        self.process = subprocess.Popen([boardsim, "boot", "--gdb", "0", "--phase", phase],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.announced = ""
        deadline = time.monotonic() + TIMEOUT
        while not self.announced.startswith("gdb: "):
            ready, _, _ = select.select([self.process.stderr], [], [], max(0.0, deadline - time.monotonic()))
            line = self.process.stderr.readline() if ready else ""
            if not line:
                self.process.kill()
                fail("boardsim announced no gdb command line", self.process.stdout.read())
            self.announced = line.rstrip("\n")
        self.command = shlex.split(self.announced[len("gdb: "):])
        port = re.search(r"target remote 127\.0\.0\.1:(\d+)", self.announced)
        if not port:
            fail("no port in the announced line", self.announced)
        self.port = int(port.group(1))

    def finish(self):
        try:
            out, err = self.process.communicate(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            fail("boardsim did not end")
        return self.process.returncode, out, err


# gdb runs in the repository, where the companions' source names (relative
# to it) lead to the sources.
REPOSITORY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


def run_gdb(sim, commands):
    """The announced command, in batch mode without the user's gdbinit,
    then Commands."""
    argv = sim.command[:1] + ["-nx", "-batch"] + sim.command[1:]
    for command in commands:
        argv += ["-ex", command]
    try:
        result = subprocess.run(argv, capture_output=True, text=True, timeout=TIMEOUT, cwd=REPOSITORY)
    except subprocess.TimeoutExpired:
        sim.process.kill()
        fail("gdb did not end")
    return result.stdout + result.stderr


def per_call_figures(report):
    """The report's per-call figures: what each guest call executed."""
    return report[report.index("Per-call figures"):]


def expect(output, pattern, what, *more):
    match = re.search(pattern, output, re.M)
    if not match:
        fail(what + " (no match for " + pattern + ")", output, *more)
    return match


# Per phase: the function to break on, where it is, and the commands after
# the breakpoint with what their output must show. The values the locals
# must have are cross-checked with the report of the same run.
PHASES = {
    "pei": {
        "function": "GetBoardBytes",
        "file": "board_pei/board_hooks_ppi.cpp",
        "pc": "$eip",
        "commands": ["p i", "p/x *Bytes@4"],
    },
    "dxe": {
        "function": "ProgramBoardRegisters",
        "file": "board_dxe/board_registers.cpp",
        "pc": "$rip",
        "commands": ["step", "advance 88", "bt", "p/x value", "p/x address",
                     "p gScriptRecorder.ActiveState->Sealed"],
    },
    "smm": {
        "function": "ProgramBoardRegisters",
        "file": "board_dxe/board_registers.cpp",
        "pc": "$rip",
        "commands": ["step", "advance 88", "bt", "p/x value", "p/x address",
                     "p gScriptRecorder.ActiveState->Sealed"],
    },
}


def session(boardsim, phase):
    plain = subprocess.run([boardsim, "boot"], capture_output=True, text=True, timeout=TIMEOUT)
    if plain.returncode != 0:
        fail("boardsim boot without a debugger failed", plain.stdout)
    p = PHASES[phase]
    sim = Boardsim(boardsim, phase)
    out = run_gdb(sim, [
        "break " + p["function"], "continue", "bt 1", "p/x " + p["pc"],
        *p["commands"],
        "p/x " + p["pc"], "stepi", "p/x " + p["pc"],
        "delete", "continue"])
    status, report, err = sim.finish()

    stop = expect(out, r"^Breakpoint 1, (?:0x[0-9a-f]+ in )?%s \(.*\) at %s:(\d+)$" % (p["function"], re.escape(p["file"])),
                  "no stop at the breakpoint", err)
    expect(out, r"^#0  %s \(.*\) at %s:%s$" % (p["function"], re.escape(p["file"]), stop.group(1)),
           "the first frame is not the function at its source line")
    # The instruction pointer at the stop is inside the function.
    expect(out, r"^\$1 = 0x[0-9a-f]+$", "no instruction pointer")
    if phase == "pei":
        # The loop counter at the first stop, and the caller's buffer as
        # the story filled it, before the loop stored anything.
        expect(out, r"^\$2 = 0$", "the local i is not 0 at the loop's start")
        expect(out, r"^\$3 = \{0xee, 0xee, 0xee, 0xee\}$", "the caller's buffer does not read as filled")
    else:
        expect(out, r"^ProgramRegisterList \(Instance=0 .*\) at board_dxe/board_registers\.cpp:72$",
               "step did not enter ProgramRegisterList")
        expect(out, r"at board_dxe/board_registers\.cpp:88\n88\s+csr->WriteRegister", "advance did not reach the write")
        # The backtrace by source names: the inlined routine, then the slot.
        expect(out, r"^#0  ProgramRegisterList \(.*\) at board_dxe/board_registers\.cpp:88\n"
                    r"#1  (?:0x[0-9a-f]+ in )?ProgramBoardRegisters \(.*\) at board_dxe/board_registers\.cpp:\d+$",
               "the backtrace does not name the functions by their source names")
        value = expect(out, r"^\$2 = (0x[0-9a-f]+)$", "no value").group(1)
        address = expect(out, r"^\$3 = (0x[0-9a-f]+)$", "no address").group(1)
        # The first register the routine writes, as the boot script table
        # of the report records it.
        expect(report, r"at %s = %s " % (address, "0x%08x" % int(value, 16)),
               "the local value is not what the report shows written at the address", out)
        # The DXE instance's first call comes before the SMM ready-to-lock
        # point, the SMM instance's after it: the recorder is sealed then.
        expect(out, r"^\$4 = %d '" % (1 if phase == "smm" else 0), "the recorder's state is not the phase's", out)
    # One instruction further, still stopped.
    before, after = re.findall(r"^\$\d+ = (0x[0-9a-f]+)$", out, re.M)[-2:]
    if before == after:
        fail("stepi did not move the instruction pointer", out)
    expect(out, r"^\[Inferior 1 \(Remote target\) exited normally\]$", "gdb did not see the story end", err)
    if status != 0 or "boot story completed" not in report:
        fail("the story did not complete", report, err)
    if per_call_figures(report) != per_call_figures(plain.stdout):
        fail("the debugger changed the per-call figures", per_call_figures(report), per_call_figures(plain.stdout))


def frame(payload):
    return "$%s#%02x" % (payload, sum(payload.encode()) % 256)


def protocol(boardsim):
    sim = Boardsim(boardsim, "dxe")
    connection = socket.create_connection(("127.0.0.1", sim.port), timeout=TIMEOUT)
    received = b""

    def reply(raw):
        nonlocal received
        connection.sendall(raw.encode())
        while True:
            m = re.match(rb"(\+*)(-|\$([^#]*)#[0-9a-f]{2})", received)
            if m:
                received = received[m.end():]
                if m.group(2) != b"-":
                    connection.sendall(b"+")
                return m.group(2).decode() if m.group(2) == b"-" else m.group(3).decode()
            chunk = connection.recv(4096)
            if not chunk:
                fail("the stub closed the connection after " + raw)
            received += chunk

    cases = [
        (frame("qSupported:swbreak+"), r"^PacketSize=[0-9a-f]+;.*qXfer:features:read\+"),
        ("$g#00", r"^-$"),                   # wrong checksum: asked again
        (frame("mzz,4"), r"^E01$"),          # an address that does not read
        (frame("m4,"), r"^E01$"),
        (frame("Gabc"), r"^E01$"),           # not the registers' length
        (frame("p999"), r"^E02$"),           # no such register
        (frame("vFlashErase:0,1"), r"^$"),   # not offered: the empty reply
        (frame("Z1,0,1"), r"^$"),            # hardware breakpoints are not offered
        (frame("qXfer:features:read:other.xml:0,10"), r"^E04$"),
        (frame("?"), r"^T05"),               # still serving, stopped at the entry
        (frame("p10"), r"^[0-9a-f]{16}$"),   # rip
    ]
    for raw, pattern in cases:
        got = reply(raw)
        if not re.search(pattern, got):
            fail("%s: reply %r, expected %s" % (raw, got, pattern))
    connection.close()
    status, report, err = sim.finish()
    if status != 1 or "the debugger ended the run" not in report or "boot story STOPPED" not in report:
        fail("closing the connection did not end the run with the report so far (status %d)" % status, report, err)
    # The report so far: the images and the PEI steps before the stop.
    expect(report, r"^\[1\] BoardPei entry", "the report lost the steps before the stop", report)


def fault(boardsim):
    sim = Boardsim(boardsim, "dxe")
    # mov eax, [0xffffffff80000000]: a read of unmapped memory.
    out = run_gdb(sim, [
        "break ProgramBoardRegisters", "continue",
        "set {unsigned char[7]}$pc = {0x8b, 0x04, 0x25, 0x00, 0x00, 0x00, 0x80}",
        "p/x $pc", "continue", "p/x $pc", "continue"])
    status, report, err = sim.finish()
    broken = expect(out, r"^\$1 = (0x[0-9a-f]+)$", "no instruction pointer at the breakpoint", err).group(1)
    expect(out, r"read of unmapped address 0xffffffff80000000", "the fault's message is not on gdb's console", err)
    expect(out, r"^Program received signal SIGSEGV", "gdb saw no SIGSEGV", err)
    expect(out, r"^\$2 = %s$" % broken, "the stop is not at the faulting instruction")
    expect(out, r"^Program terminated with signal SIGSEGV", "gdb did not see the run end on the fault")
    # The report names the faulting instruction by function and source line:
    # the slot's first line, where the breakpoint stopped.
    source = os.path.join(REPOSITORY, "board_dxe/board_registers.cpp")
    line = next(n for n, text in enumerate(open(source, encoding="utf-8"), 1) if "if (Selector == 0)" in text)
    if status != 1 or not re.search(r"FAULT: .*read of unmapped address 0xffffffff80000000 by the instruction at "
                                    r"BoardDxe\+0x[0-9a-f]+ ProgramBoardRegisters \(board_dxe/board_registers\.cpp:%d\)"
                                    % line, report):
        fail("the report does not show the fault (status %d)" % status, report, err)


def readme(boardsim, path):
    text = open(path, encoding="utf-8").read()
    start = text.index("## Debugging an image on the emulated board")
    section = text[start:text.index("\n## ", start + 1)]
    phase = re.search(r"boardsim boot --gdb 0 --phase (\w+)", section).group(1)
    # The transcript: the code block with the gdb prompts.
    block = next(b for b in re.findall(r"```\n(.*?)```", section, re.S) if "(gdb) " in b)
    commands = [l[len("(gdb) "):] for l in block.splitlines() if l.startswith("(gdb) ")]
    shown = [l for l in block.splitlines() if l.strip() and not l.startswith("(gdb) ")]
    sim = Boardsim(boardsim, phase)
    out = run_gdb(sim, commands)
    status, report, err = sim.finish()

    def normal(line):
        # Addresses (and the table's, printed in decimal) differ from run to run.
        line = re.sub(r"0x[0-9a-f]{6,}", "0xADDRESS", line)
        return re.sub(r"TableAddress = \d+", "TableAddress = ADDRESS", line).rstrip()

    got = [normal(l) for l in out.splitlines()]
    at = 0
    for line in shown:
        try:
            at = got.index(normal(line), at) + 1
        except ValueError:
            fail("gdb did not print, in this order, the document's line: " + line, out)
    if status != 0 or "boot story completed" not in report:
        fail("the story did not complete", report, err)


def main():
    boardsim, case = sys.argv[1], sys.argv[2]
    if case in PHASES:
        session(boardsim, case)
    elif case == "protocol":
        protocol(boardsim)
    elif case == "fault":
        fault(boardsim)
    elif case == "readme":
        readme(boardsim, sys.argv[3])
    else:
        fail("unknown case " + case)
    print("ok: " + case)


if __name__ == "__main__":
    main()
