#!/usr/bin/env python3
"""The manual pages and qobtar's own texts, as a user reads them on an
80-column terminal.

    man_test.py SOURCE_DIR [QOBTAR]

Every page in man/ (NAME.1.in, its @PROJECT_VERSION@ filled in as the
build fills it) renders without a warning from groff (-ww, its
preprocessors as the page's first line names them) and from
`MANWIDTH=80 man --warnings -l`, and no line of that rendering is wider
than 80 columns. Its blank lines, which only the paragraphs make, are as
many at every width: tbl puts a stray one after a row that falls at the
end of a terminal's long page. QOBTAR's --version, --help and --usage
lines are no wider than 80 columns either.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = QOBTAR = None
COLUMNS = 80
# man(1) as a user runs it: the page's text in UTF-8, 80 columns.
MAN_ENVIRONMENT = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH=str(COLUMNS), MANPAGER="cat",
                       PAGER="cat")
MAN_ENVIRONMENT.pop("MAN_KEEP_FORMATTING", None)


def project_version():
    with open(os.path.join(SOURCE_DIR, "CMakeLists.txt")) as f:
        return re.search(r"project\(qobview VERSION ([0-9.]+)", f.read()).group(1)


def pages(where):
    """{name: path} of every manual page, filled in as configure_file fills
    it, written into WHERE."""
    version = project_version()
    made = {}
    directory = os.path.join(SOURCE_DIR, "man")
    for name in sorted(os.listdir(directory)):
        if not re.fullmatch(r"[^.]+\.[1-9]\.in", name):
            continue
        with open(os.path.join(directory, name)) as f:
            text = f.read()
        text = re.sub(r"@([A-Za-z_]+)@",
                      lambda m: version if m.group(1) == "PROJECT_VERSION" else "", text)
        page = os.path.join(where, name[:-len(".in")])
        with open(page, "w") as f:
            f.write(text)
        made[name[:-len(".in")]] = page
    return made


def preprocessors(page):
    """groff's options for the preprocessors the page's first line names
    ('\\" t: tbl), as man(1) reads them."""
    with open(page) as f:
        first = f.readline()
    found = re.match(r"'\\\" ([a-z]+)", first)
    letters = found.group(1) if found else ""
    return ["-" + letter for letter in letters if letter in "egprt"]


def too_wide(text):
    return ["%d: %d columns: %s" % (number, len(line), line)
            for number, line in enumerate(text.splitlines(), 1) if len(line) > COLUMNS]


class Pages(unittest.TestCase):
    def setUp(self):
        self.where = tempfile.TemporaryDirectory()
        self.pages = pages(self.where.name)
        self.assertIn("qobview.1", self.pages)

    def tearDown(self):
        self.where.cleanup()

    def test_groff_gives_no_warning(self):
        if not shutil.which("groff"):
            self.skipTest("groff is not installed")
        for name, page in self.pages.items():
            for device in ("utf8", "ps"):
                with self.subTest(name, device=device):
                    result = subprocess.run(
                        ["groff", "-man", "-ww", "-z", "-T" + device] + preprocessors(page) +
                        [page], capture_output=True, text=True)
                    self.assertEqual((0, ""), (result.returncode, result.stderr))

    def test_man_at_80_columns(self):
        if not shutil.which("man"):
            self.skipTest("man is not installed")
        for name, page in self.pages.items():
            with self.subTest(name):
                result = subprocess.run(["man", "--warnings", "-l", page], capture_output=True,
                                        text=True, env=MAN_ENVIRONMENT)
                self.assertEqual((0, ""), (result.returncode, result.stderr))
                self.assertIn(name.split(".")[0].upper(), result.stdout)
                self.assertEqual([], too_wide(result.stdout))

    def test_paragraphs_alike_at_every_width(self):
        if not shutil.which("man"):
            self.skipTest("man is not installed")
        for name, page in self.pages.items():
            blanks = {}
            for width in (60, 66, 72, 76, 78, 79, 80, 100, 132):
                result = subprocess.run(["man", "-l", page], capture_output=True, text=True,
                                        env=dict(MAN_ENVIRONMENT, MANWIDTH=str(width)))
                blanks[width] = sum(1 for line in result.stdout.splitlines()
                                    if not line.strip())
            with self.subTest(name):
                self.assertEqual(1, len(set(blanks.values())), "blank lines by width: %s" % blanks)


class ProgramTexts(unittest.TestCase):
    def test_lines_fit_80_columns(self):
        if not QOBTAR:
            self.skipTest("no qobtar in this build")
        for option in ("--version", "--help", "--usage"):
            with self.subTest(option):
                result = subprocess.run([QOBTAR, option], capture_output=True, text=True,
                                        env=dict(os.environ, LC_ALL="C.UTF-8"))
                self.assertEqual((0, ""), (result.returncode, result.stderr))
                self.assertTrue(result.stdout.strip())
                self.assertEqual([], too_wide(result.stdout))


if __name__ == "__main__":
    SOURCE_DIR = os.path.realpath(sys.argv[1])
    QOBTAR = sys.argv[2] if len(sys.argv) > 2 else None
    unittest.main(argv=[sys.argv[0], "-v"])
