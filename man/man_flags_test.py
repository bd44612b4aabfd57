#!/usr/bin/env python3
"""Checks the manual pages against the programs, so the two cannot drift apart.

For every liftwell command, the flags its --help lists must be the flags its manual page section
documents, with the same value-taking; a flag the page documents beyond the help (a hidden one) must be
one the program accepts. For sentrel, the options of its -h listing must be the page's OPTIONS. Each
page is rendered with man(1), which must not warn.

    man_flags_test.py <liftwell> <sentrel> <liftwell.8> <sentrel.8>
"""
import os
import re
import subprocess
import sys
import unittest

LIFTWELL, SENTREL, LIFTWELL_PAGE, SENTREL_PAGE = sys.argv[1:5]


def render(page):
    """The page as man shows it, one paragraph per line (no filling at this width, no hyphenation)."""
    env = dict(os.environ, MANWIDTH="1000", LC_ALL="C.UTF-8", MAN_KEEP_FORMATTING="")
    run = subprocess.run(["man", "--warnings", "-l", page], env=env, capture_output=True, text=True)
    if run.returncode != 0 or run.stderr:
        raise AssertionError(f"man -l {page} failed or warned: {run.stderr}")
    return run.stdout


def page_sections(text):
    """{subsection title: {flag: takes_value}} from the rendered page. Flag definitions are the
    paragraphs at the body margin that begin with a dash: "-y, --yes" or "--keep version"."""
    sections = {}
    current = None
    for line in text.splitlines():
        if re.match(r"^[A-Z]", line):  # a section heading
            current = line.strip()
            sections.setdefault(current, {})
        elif re.match(r"^   \S", line):  # a subsection heading
            current = line.strip()
            sections.setdefault(current, {})
        elif re.match(r"^       -", line) and current is not None:
            words = line.split()
            flags = [w.rstrip(",") for w in words if w.startswith("-")]
            takes_value = len(words) > len(flags)
            for f in flags:
                sections[current][f] = takes_value
    return sections


def help_flags(text, heading):
    """{flag: takes_value} of one block ("Options:" or "Global options:") of liftwell's help."""
    flags = {}
    in_block = False
    for line in text.splitlines():
        if line == heading:
            in_block = True
            continue
        if in_block:
            if not line.startswith("  "):
                break
            names = re.split(r"\s{3,}", line.strip())[0]
            parts = [p.strip() for p in names.split(",")]
            takes_value = len(parts[-1].split()) > 1
            for p in parts:
                flags[p.split()[0]] = takes_value
    return flags


def liftwell(*args):
    # A CDN that refuses connections: nothing a probe could start reaches the network.
    env = dict(os.environ, LIFTWELL_CDN_BASE="http://127.0.0.1:1")
    return subprocess.run([LIFTWELL, *args], capture_output=True, text=True, stdin=subprocess.DEVNULL, env=env)


def refused(stderr, flag):
    """Whether the parser's complaint names `flag` as a word."""
    return re.search(r"(?<!\S)" + re.escape(flag) + r"(?!\S)", stderr) is not None


def commands():
    """Every liftwell command path, found by walking the Commands: blocks of the help."""
    found = []
    todo = [[]]
    while todo:
        path = todo.pop(0)
        found.append(path)
        out = liftwell(*path, "--help").stdout
        block = out.split("Commands:\n", 1)
        if len(block) == 2:
            for line in block[1].split("\n\n", 1)[0].splitlines():
                todo.append(path + [line.split()[0].rstrip(",")])
    return found


class LiftwellPage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sections = page_sections(render(LIFTWELL_PAGE))

    def test_every_command_has_a_section_with_the_flags_of_its_help(self):
        paths = commands()
        self.assertIn(["lumicore", "cleanup"], paths)  # the walk reaches nested commands
        for path in paths:
            title = " ".join(["liftwell", *path])
            with self.subTest(command=title):
                self.assertIn(title, self.sections, f"the page has no section {title}")
                documented = self.sections[title]
                out = liftwell(*path, "--help").stdout
                listed = help_flags(out, "Options:")
                if path:  # -h/--help is documented once, with the root's options
                    listed.pop("-h", None)
                    listed.pop("--help", None)
                for flag, takes_value in listed.items():
                    self.assertIn(flag, documented, f"{title}: {flag} is in --help but not in the page")
                    self.assertEqual(takes_value, documented[flag], f"{title}: {flag} takes a value in one only")
                for flag in documented.keys() - listed.keys():
                    self.assert_accepted(path, flag, documented[flag])
                # The global options of the help are those of the commands above, documented there.
                above = {}
                for n in range(len(path)):
                    above.update(self.sections.get(" ".join(["liftwell", *path[:n]]), {}))
                for flag, takes_value in help_flags(out, "Global options:").items():
                    self.assertEqual(above.get(flag), takes_value,
                                     f"{title}: global {flag} is not documented above it as in --help")

    def assert_accepted(self, path, flag, takes_value):
        """A documented flag that --help does not list must still parse: with an unknown probe flag
        after it, the parser complains about the probe alone."""
        args = [*path, flag] + (["x"] if takes_value else []) + ["--not-a-flag-probe"]
        run = liftwell(*args)
        self.assertEqual(run.returncode, 1, run)
        self.assertIn("--not-a-flag-probe", run.stderr)
        self.assertFalse(refused(run.stderr, flag),
                         f"{' '.join(path)}: the page documents {flag}, which the program refuses: {run.stderr}")

    def test_probe_tells_unknown_flags_apart(self):
        run = liftwell("lumicore", "--no-such-flag", "--not-a-flag-probe")
        self.assertEqual(run.returncode, 1)
        self.assertTrue(refused(run.stderr, "--no-such-flag"), run.stderr)

    def test_page_has_the_sections_an_administrator_looks_for(self):
        for title in ["NAME", "SYNOPSIS", "DESCRIPTION", "COMMANDS", "JSON OUTPUT", "SAFETY", "ENVIRONMENT", "FILES",
                      "EXIT STATUS", "EXAMPLES", "SEE ALSO"]:
            self.assertIn(title, self.sections)
        text = render(LIFTWELL_PAGE)
        for word in ["LIFTWELL_CDN_BASE", "HTTPS_PROXY", "NO_PROXY", "SSL_CERT_FILE", "SSL_CERT_DIR", "TMPDIR",
                     "another liftwell command is changing", "SIGPIPE", "60 seconds", "Keeping"]:
            self.assertIn(word, text)


class SentrelPage(unittest.TestCase):
    def test_options_are_those_of_the_usage_listing(self):
        run = subprocess.run([SENTREL, "-h"], capture_output=True, text=True)
        self.assertEqual(run.returncode, 2)
        listed = {}
        for m in re.finditer(r"^  -(\S+)( \S+)?$", run.stderr, re.M):
            listed["--" + m.group(1)] = m.group(2) is not None
        self.assertIn("--listen-port", listed)
        documented = page_sections(render(SENTREL_PAGE))["OPTIONS"]
        for flag, takes_value in listed.items():
            self.assertIn(flag, documented, f"{flag} is in sentrel -h but not in the page")
            self.assertEqual(takes_value, documented[flag], f"{flag} takes a value in one only")
        self.assertEqual(documented.keys() - listed.keys(), {"-h", "--help"})

    def test_page_names_the_environment_and_exit_statuses(self):
        text = render(SENTREL_PAGE)
        for word in ["SENTREL_TOKEN", "KV_SESSION_SSL_CERT", "KV_SESSION_SSL_CERT_KEY", "KV_SESSION_SSL_CERT_PATH",
                     "KV_SESSION_SSL_CERT_KEY_PATH", "KV_SESSION_RPC_COOKIE", "KV_SERVER_ADDRESS",
                     "VXF_SERVICE_HOME", "EXIT STATUS", "EXAMPLES"]:
            self.assertIn(word, text)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[5:], verbosity=2)
