"""untracked_path_check.py -- the built shim libraries, read back: they export the hooks and
nothing else, and each read- and write-side hook reaches its real function on an untracked
descriptor in a handful of instructions (one flag load, one branch, the tail jump through the
entry), with no call, no PLT hop, no thread-local or limit load on the way.

Usage: untracked_path_check.py SHIM_SOURCE_DIR LIBRARY...
"""

import glob
import os
import re
import subprocess
import sys
import unittest

# The hooks whose untracked path must be the short one.
UNTRACKED_HOOKS = [
    "read", "__read_chk", "recv", "__recv_chk", "recvfrom", "readv",
    "write", "send", "writev", "sendfile", "sendfile64",
]
MAX_INSTRUCTIONS = 14  # up to and including the tail jump; today 12
# What the untracked path may name: the flag table and the real functions' entries.
ALLOWED_SYMBOLS = ("descriptor_detail9flagTable", "real_detail7entries")

EXPORT = re.compile(r'__attribute__\(\(visibility\("default"\)\)\)\s+[\w\s*:]*?\b(\w+)\s*\(')
INSTRUCTION = re.compile(r"^\s*[0-9a-f]+:\s+(\S+)\s*(.*)$")


def hooks_in_sources(source_dir):
    names = set()
    for path in glob.glob(os.path.join(source_dir, "*.cc")):
        with open(path) as f:
            names.update(EXPORT.findall(f.read()))
    return names


def exported(library):
    out = subprocess.run(["nm", "-D", "--defined-only", library], check=True,
                         capture_output=True, text=True).stdout
    return {line.split()[-1] for line in out.splitlines() if line.strip()}


def disassemble(library, function):
    out = subprocess.run(["objdump", "-d", "--no-show-raw-insn", "--disassemble=" + function,
                          library], check=True, capture_output=True, text=True).stdout
    body = out.split("<%s>:" % function, 1)
    if len(body) < 2:
        return []
    lines = []
    for line in body[1].splitlines():
        if not line.strip():
            if lines:
                break
            continue
        match = INSTRUCTION.match(line)
        if match:
            lines.append((match.group(1), match.group(2)))
    return lines


def untracked_path(instructions):
    """The instructions up to and including the first indirect jump, or None."""
    for i, (mnemonic, operands) in enumerate(instructions):
        if mnemonic == "jmp" and operands.startswith("*"):
            return instructions[:i + 1]
    return None


def is_load(mnemonic, operands):
    return "(" in operands and not mnemonic.startswith(("lea", "nop"))


class UntrackedPathTest(unittest.TestCase):
    source_dir = None
    libraries = []

    def test_exactly_the_hooks_are_exported(self):
        hooks = hooks_in_sources(self.source_dir)
        self.assertTrue(set(UNTRACKED_HOOKS) <= hooks, sorted(set(UNTRACKED_HOOKS) - hooks))
        for library in self.libraries:
            with self.subTest(library=os.path.basename(library)):
                self.assertEqual(exported(library), hooks)

    def test_untracked_path_is_a_test_and_a_tail_jump(self):
        for library in self.libraries:
            for hook in UNTRACKED_HOOKS:
                with self.subTest(library=os.path.basename(library), hook=hook):
                    instructions = disassemble(library, hook)
                    self.assertTrue(instructions, "no code for %s" % hook)
                    listing = "\n".join("%s %s" % i for i in instructions)
                    path = untracked_path(instructions)
                    self.assertIsNotNone(path, "no tail jump to the real function:\n" + listing)
                    self.assertLessEqual(len(path), MAX_INSTRUCTIONS, listing)
                    mnemonics = [m for m, _ in path]
                    self.assertFalse([m for m in mnemonics if m.startswith("call")], listing)
                    self.assertNotIn("ret", mnemonics, listing)
                    self.assertNotIn("@plt", listing)
                    branches = [m for m in mnemonics if m.startswith("j") and m != "jmp"]
                    self.assertEqual(len(branches), 1, listing)
                    loads = [(m, o) for m, o in path if is_load(m, o)]
                    self.assertLessEqual(len(loads), 2, "flag byte and entry only:\n" + listing)
                    self.assertFalse([o for _, o in path if "%fs" in o], "no TLS:\n" + listing)
                    named = re.findall(r"#\s*[0-9a-f]+ <([^>+]+)", "\n".join(o for _, o in path))
                    self.assertTrue(named, "no data named:\n" + listing)
                    self.assertTrue(all(n.startswith("_ZN7vostrel") and
                                        any(a in n for a in ALLOWED_SYMBOLS) for n in named),
                                    "reads %s:\n%s" % (named, listing))
                    # The branch leads to the measured path.
                    self.assertIn("measured", listing)


if __name__ == "__main__":
    UntrackedPathTest.source_dir = sys.argv[1]
    UntrackedPathTest.libraries = sys.argv[2:]
    unittest.main(argv=[sys.argv[0], "-v"])
