#!/usr/bin/env python3
"""Tests of scripts/progress: every byte of the build's output reaches the
log, and the progress it shows on standard error, on a terminal and off one."""

import os
import pty
import re
import subprocess
import tempfile
import time
import unittest

PROGRESS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "progress")

# ninja's status lines between a compiler's warning lines, as a failed
# build prints them.
BUILD = (
    "-- Configuring done\n"
    "[1/3] Building CXX object a.o\n"
    "../src/a.cc:1:2: warning: [-Wunused] x\n"
    "[2/3] Building CXX object b.o\n"
    "FAILED: b.o\n"
    "[3/3] Linking CXX executable prog\n"
    "ninja: build stopped: subcommand failed."
)

STATUS = re.compile(r"  (\d+)/(\d+) steps, \d+m\d\ds")


def run(chunks, interval="1000", stderr_tty=False):
    """Feeds chunks (text, or a number of seconds to pause) to the script;
    returns (exit status, log, standard error)."""
    with tempfile.TemporaryDirectory() as d:
        log = os.path.join(d, "log")
        if stderr_tty:
            master, slave = pty.openpty()
            err = slave
        else:
            err = subprocess.PIPE
        p = subprocess.Popen([PROGRESS, log, interval], stdin=subprocess.PIPE, stderr=err)
        for c in chunks:
            if isinstance(c, str):
                p.stdin.write(c.encode())
                p.stdin.flush()
            else:
                time.sleep(c)  # a build that prints nothing for a while
        p.stdin.close()
        if stderr_tty:
            os.close(slave)
            p.wait(timeout=60)
            shown = b""
            while True:
                try:
                    b = os.read(master, 4096)
                except OSError:  # the terminal's other side is closed
                    break
                if not b:
                    break
                shown += b
            os.close(master)
        else:
            shown = p.stderr.read()
            p.stderr.close()
            p.wait(timeout=60)
        with open(log, encoding="utf-8") as f:
            return p.returncode, f.read(), shown.decode()


class ProgressTest(unittest.TestCase):
    def test_the_log_holds_the_whole_output(self):
        cases = [
            ("a build", [BUILD]),
            ("one line in pieces", ["[1/2] Build", "ing a.o\n[2/2] done\n"]),
            ("a line cut by a pause", ["[1/2] Building a", 2.5, ".o\n[2/2] Linking\n"]),
            ("no output", []),
            ("no status line", ["ninja: no work to do.\n"]),
        ]
        for name, chunks in cases:
            with self.subTest(name):
                code, log, _ = run(chunks)
                self.assertEqual(code, 0)
                self.assertEqual(log, "".join(c for c in chunks if isinstance(c, str)))

    def test_off_a_terminal_it_prints_lines(self):
        code, _, err = run([BUILD])
        self.assertEqual(code, 0)
        lines = err.splitlines()
        self.assertTrue(all(STATUS.fullmatch(l) for l in lines), err)
        self.assertNotIn("\r", err)
        # The first status at once, the final one at the end; nothing in
        # between within the interval.
        self.assertEqual([STATUS.fullmatch(l).groups() for l in lines], [("1", "3"), ("3", "3")])

    def test_nothing_is_shown_without_status_lines(self):
        for tty in (False, True):
            with self.subTest(tty=tty):
                _, _, err = run(["ninja: no work to do.\n"], stderr_tty=tty)
                self.assertEqual(err, "")

    def test_on_a_terminal_one_line_updates(self):
        _, _, err = run([BUILD], stderr_tty=True)
        self.assertTrue(err.endswith("\n"), repr(err))
        self.assertEqual(err.count("\n"), 1, repr(err))
        shown = [s.replace("\x1b[K", "") for s in err.rstrip("\n").split("\r") if s]
        self.assertTrue(all(STATUS.fullmatch(s) for s in shown), repr(err))
        self.assertEqual(STATUS.fullmatch(shown[-1]).groups(), ("3", "3"))


if __name__ == "__main__":
    unittest.main()
