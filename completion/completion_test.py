#!/usr/bin/env python3
"""Drives the generated liftwell completion in real bash, as bash does on a Tab: COMP_WORDS and
COMP_CWORD set, the completion function called, COMPREPLY read back.

    completion_test.py <completion script> <liftwell>
"""
import os
import re
import subprocess
import sys
import tempfile
import unittest

SCRIPT, LIFTWELL = sys.argv[1:3]


def complete(words, env=None):
    """The completions bash offers for the command line `words`, whose last word is the one being
    completed (an empty string after a space). Words are split as bash splits them ("=" is a word)."""
    line = " ".join(words)
    program = (
        'source "$1"; shift\n'
        'COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMP_LINE=$LINE; COMP_POINT=${#LINE}\n'
        '_liftwell liftwell "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"\n'
        'printf "%s\\n" "${COMPREPLY[@]}"\n'
    )
    run = subprocess.run(["bash", "--norc", "--noprofile", "-c", program, "bash", SCRIPT, *words],
                         capture_output=True, text=True, env=dict(os.environ, LINE=line, **(env or {})))
    if run.returncode != 0 or run.stderr:
        raise AssertionError(f"completion of {words} failed: {run.stderr}")
    return sorted(w for w in run.stdout.split("\n") if w)


def help_of(path):
    out = subprocess.run([LIFTWELL, *path, "--help"], capture_output=True, text=True).stdout
    flags, subs, block = set(), set(), None
    for line in out.splitlines():
        if line in ("Options:", "Global options:", "Commands:"):
            block = line
            continue
        if not line.startswith("  "):
            block = None
            continue
        first = re.split(r"\s{3,}", line.strip())[0]
        if block == "Commands:":
            subs.add(first)
        elif block:
            flags.update(p.split()[0] for p in first.split(", "))
    return flags, subs


def make_install_dirs(top):
    lumicore = os.path.join(top, "lumicore")
    for d in ["bundled", "2026.01.0-5", "2026.02.0-19", "2026.02", "notes"]:
        os.makedirs(os.path.join(lumicore, d))
    open(os.path.join(lumicore, "2026.03.0-1"), "w").close()  # a file, not a version directory
    assistant = os.path.join(top, "assistant")
    for d in ["1.4.1", "1.5.0-2", ".tmp-liftwell-7"]:
        os.makedirs(os.path.join(assistant, "versions", d))
    return lumicore, assistant


class Completion(unittest.TestCase):
    def test_commands_and_flags_are_those_of_the_help(self):
        todo = [[]]
        seen = 0
        while todo:
            path = todo.pop()
            seen += 1
            flags, subs = help_of(path)
            with self.subTest(command=path):
                self.assertEqual(complete(["liftwell", *path, "-"]), sorted(flags))
                if subs:
                    self.assertEqual(complete(["liftwell", *path, ""]), sorted(subs))
            todo.extend(path + [s] for s in subs)
        self.assertEqual(seen, 9)  # root, lumicore (+cleanup, list), vexla-assistant (+4 subcommands)

    def test_words_and_prefixes(self):
        cases = [
            (["liftwell", "lu"], ["lumicore"]),
            (["liftwell", "vexla-assistant", "list"], ["list", "list-available"]),
            (["liftwell", "lumicore", "--channel", ""], ["daily", "release"]),
            (["liftwell", "lumicore", "--channel", "="], ["daily", "release"]),
            (["liftwell", "lumicore", "--channel", "=", "d"], ["daily"]),
            (["liftwell", "-v", ""], ["0", "1", "2"]),
            # A flag's value is not a command: "2" and "cleanup" after it are read correctly.
            (["liftwell", "-v", "2", "lumicore", "cl"], ["cleanup"]),
            (["liftwell", "vexla-assistant", "--version", "cleanup", "--"],
             sorted(f for f in help_of(["vexla-assistant"])[0] if f.startswith("--"))),
            (["liftwell", "lumicore", "--version", "2026.02.0-1", "--for"], ["--force"]),
            # Hidden flags are not offered.
            (["liftwell", "lumicore", "--inst"], []),
            (["liftwell", "lumicore", ""], ["cleanup", "list"]),
            (["liftwell", "lumicore", "--ch"], ["--channel", "--check"]),
            (["liftwell", "lumicore", "cleanup", "--keep-"], ["--keep-latest"]),
            (["liftwell", "vexla-assistant", "list-available", "--j"], ["--json"]),
            # A subcommand's help does not offer what it refuses: list and cleanup take none of the
            # upgrade's flags.
            (["liftwell", "lumicore", "list", "--"], ["--help", "--json", "--verbose"]),
            (["liftwell", "lumicore", "cleanup", "--ch"], []),
        ]
        for words, want in cases:
            with self.subTest(words=words):
                self.assertEqual(complete(words), want)

    def test_installed_versions_and_slots(self):
        with tempfile.TemporaryDirectory() as top:
            lumicore, assistant = make_install_dirs(top)
            cases = [
                (["liftwell", "lumicore", "cleanup", "--install-dir", lumicore, "--keep", ""],
                 ["2026.01.0-5", "2026.02.0-19"]),
                # --keep may be given again, and --keep-latest takes a number, not a version.
                (["liftwell", "lumicore", "cleanup", "--install-dir", lumicore, "--keep", "2026.01.0-5", "--keep",
                  "2026.02"], ["2026.02.0-19"]),
                (["liftwell", "lumicore", "cleanup", "--install-dir", lumicore, "--keep-latest", ""], []),
                (["liftwell", "lumicore", "--install-dir", "=", lumicore, "cleanup", "--keep", "2026.02"],
                 ["2026.02.0-19"]),
                (["liftwell", "vexla-assistant", "--install-dir", assistant, "select", ""], ["1.4.1", "1.5.0-2"]),
                (["liftwell", "vexla-assistant", "--install-dir", assistant, "cleanup", "--keep", "1."],
                 ["1.4.1", "1.5.0-2"]),
                (["liftwell", "vexla-assistant", "select", "--install-dir", assistant, "1.5"], ["1.5.0-2"]),
                # Nothing installed there: nothing offered, no error.
                (["liftwell", "lumicore", "cleanup", "--install-dir", top, "--keep", ""], []),
            ]
            for words, want in cases:
                with self.subTest(words=words):
                    self.assertEqual(complete(words), want)

    def test_paths(self):
        with tempfile.TemporaryDirectory() as top:
            os.makedirs(os.path.join(top, "dir"))
            open(os.path.join(top, "archive.tar.gz"), "w").close()
            self.assertEqual(complete(["liftwell", "lumicore", "--file", top + "/"]),
                             [top + "/archive.tar.gz", top + "/dir"])
            self.assertEqual(complete(["liftwell", "lumicore", "--install-dir", top + "/"]), [top + "/dir"])
            self.assertEqual(complete(["liftwell", "vexla-assistant", "-f", top + "/a"]), [top + "/archive.tar.gz"])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)
