#!/usr/bin/env python3
"""Every relative link and anchor in README.md and docs/ leads somewhere.

    links_test.py SOURCE_DIR

A link to a file or directory must name one inside the repository; an
anchor must be a heading of the page it points into, as GitHub makes its
ids: the heading's text, lower-cased, without the punctuation, blanks as
hyphens, and -1, -2, ... after a repeated one. Links in code are not links.
Links with a scheme (https:, mailto:) are not checked: that needs the
network.
"""

import os
import re
import sys
import tempfile
import unicodedata
import unittest
import urllib.parse

SOURCE_DIR = None

FENCE = re.compile(r"^ {0,3}(`{3,}|~{3,})")
ATX_HEADING = re.compile(r"^ {0,3}(#{1,6})(?:[ \t]+(.*?))?(?:[ \t]+#+)?[ \t]*$")
SETEXT_UNDERLINE = re.compile(r"^ {0,3}(=+|-+)[ \t]*$")
CODE_SPAN = re.compile(r"(`+)(.+?)\1")
INLINE_LINK = re.compile(r"\]\(\s*(<[^>]*>|[^\s)]*)(?:\s+(?:\"[^\"]*\"|'[^']*'|\([^)]*\)))?\s*\)")
REFERENCE_DEFINITION = re.compile(r"^ {0,3}\[[^\]]+\]:\s*(<[^>]*>|\S+)")
HTML_LINK = re.compile(r"<(?:a|img)\b[^>]*?\b(?:href|src)\s*=\s*[\"']([^\"']*)[\"']", re.I)
HTML_ID = re.compile(r"<[a-z][^>]*?\b(?:id|name)\s*=\s*[\"']([^\"']*)[\"']", re.I)
SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*:|^//")
LINE_ANCHOR = re.compile(r"^L\d+(?:C\d+)?(?:-L\d+(?:C\d+)?)?$")


def slug(heading):
    """GitHub's id for a heading's text: what shows, lower-cased, with only
    letters, marks, digits, '_', '-' and blanks kept, blanks as hyphens."""
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", heading)  # links and images show their text
    text = re.sub(r"<[^>]+>", "", text)  # HTML tags show nothing
    text = CODE_SPAN.sub(lambda m: m.group(2).strip(), text)
    text = re.sub(r"(\*+|(?<!\w)_+|_+(?!\w))", "", text)  # emphasis marks
    kept = []
    for ch in text.strip().lower():
        category = unicodedata.category(ch)
        if ch == " ":
            kept.append("-")
        elif ch == "-" or category[0] in "LMN" or category == "Pc":
            kept.append(ch)
    return "".join(kept)


def scan(text):
    """(line number, line) for the lines outside code blocks, and the
    headings as (line number, text)."""
    lines = text.split("\n")
    prose, headings = [], []
    fence = None
    previous_blank = True
    in_indented_code = False
    for number, line in enumerate(lines, 1):
        marker = FENCE.match(line)
        if fence:
            if marker and marker.group(1)[0] == fence[0] and len(marker.group(1)) >= len(fence):
                fence = None
            previous_blank = False
            continue
        if marker:
            fence = marker.group(1)
            continue
        blank = not line.strip()
        # An indented block starts after a blank line and runs while its
        # lines stay indented (blank lines inside it included).
        indented = line.startswith("    ") or line.startswith("\t")
        if in_indented_code and (indented or blank):
            continue
        in_indented_code = indented and previous_blank
        if in_indented_code:
            continue
        atx = ATX_HEADING.match(line)
        if atx:
            headings.append((number, atx.group(2) or ""))
        elif (SETEXT_UNDERLINE.match(line) and prose and prose[-1][0] == number - 1
              and prose[-1][1].strip() and not previous_blank):
            headings.append((number - 1, prose[-1][1].strip()))
        prose.append((number, line))
        previous_blank = blank
    return prose, headings


def anchors(path, cache={}):
    """The ids a Markdown page offers: its headings' and its HTML ids."""
    if path not in cache:
        with open(path, encoding="utf-8") as page:
            prose, headings = scan(page.read())
        ids, seen = set(), {}
        for _, heading in headings:
            base = slug(heading)
            count = seen.get(base, 0)
            seen[base] = count + 1
            ids.add(base if count == 0 else "%s-%d" % (base, count))
        for _, line in prose:
            ids.update(HTML_ID.findall(line))
        cache[path] = ids
    return cache[path]


def links(text):
    """(line number, target) for each link outside code."""
    prose, _ = scan(text)
    found = []
    for number, line in prose:
        line_without_code = CODE_SPAN.sub("", line)
        for pattern in (INLINE_LINK, REFERENCE_DEFINITION, HTML_LINK):
            for target in pattern.findall(line_without_code):
                if target.startswith("<") and target.endswith(">"):
                    target = target[1:-1]
                found.append((number, target))
    return found


def broken_links(root, page):
    """Messages for the links of page (a path under root) that lead
    nowhere."""
    root = os.path.realpath(root)
    with open(page, encoding="utf-8") as source:
        text = source.read()
    problems = []
    where = os.path.relpath(page, root)
    for number, target in links(text):
        if SCHEME.match(target):
            continue
        path_part, _, anchor = target.partition("#")
        path_part = urllib.parse.unquote(path_part)
        anchor = urllib.parse.unquote(anchor)
        if not path_part:
            destination = page
        elif path_part.startswith("/"):
            destination = os.path.join(root, path_part.lstrip("/"))
        else:
            destination = os.path.join(os.path.dirname(page), path_part)
        destination = os.path.realpath(destination)
        if destination != root and not destination.startswith(root + os.sep):
            problems.append("%s:%d: %s: leads outside the repository" % (where, number, target))
            continue
        if not os.path.exists(destination):
            problems.append("%s:%d: %s: no such file or directory" % (where, number, target))
            continue
        if not anchor:
            continue
        if os.path.isdir(destination):
            # GitHub shows a directory's README below its listing.
            destination = os.path.join(destination, "README.md")
            if not os.path.isfile(destination):
                problems.append("%s:%d: %s: a directory without README.md has no anchors"
                                % (where, number, target))
                continue
        if destination.endswith(".md"):
            if anchor not in anchors(destination):
                problems.append("%s:%d: %s: no heading with the id %r in %s"
                                % (where, number, target, anchor,
                                   os.path.relpath(destination, root)))
        elif not LINE_ANCHOR.match(anchor):
            problems.append("%s:%d: %s: only line anchors (#L12) point into a file that is "
                            "not Markdown" % (where, number, target))
    return problems


def pages(root):
    """README.md and every Markdown page under docs/."""
    found = [os.path.join(root, "README.md")]
    for directory, _, names in os.walk(os.path.join(root, "docs")):
        found += [os.path.join(directory, n) for n in sorted(names) if n.endswith(".md")]
    return found


class RepositoryLinks(unittest.TestCase):
    def test_every_link_and_anchor_leads_somewhere(self):
        problems = []
        checked = pages(SOURCE_DIR)
        for page in checked:
            problems += broken_links(SOURCE_DIR, page)
        self.assertTrue(os.path.isfile(checked[0]), checked[0])
        self.assertEqual([], problems, "\n" + "\n".join(problems))


class Slugs(unittest.TestCase):
    def test_slugs_as_github_makes_them(self):
        cases = [
            ("Install", "install"),
            ("qobtar: archives with the display", "qobtar-archives-with-the-display"),
            ("DOS: QOBVIEW.COM", "dos-qobviewcom"),
            ("The `-t` listing", "the--t-listing"),
            ("Make `make bench` work", "make-make-bench-work"),
            ("Windows, Wine & the console", "windows-wine--the-console"),
            ("**Nothing lost** here", "nothing-lost-here"),
            ("snake_case_name stays", "snake_case_name-stays"),
            ("A [link](other.md) in it", "a-link-in-it"),
            ("Größe 1.0 — ½ ☺", "größe-10--½-"),
            ("What's new?", "whats-new"),
        ]
        for heading, expected in cases:
            with self.subTest(heading=heading):
                self.assertEqual(expected, slug(heading))


class Checker(unittest.TestCase):
    """The checker on a small tree: what it must report and what it must
    leave alone."""

    PAGE = """\
# Top

## Same
## Same

Setext heading
--------------

[ok](other.md#part-two) [ok](#same-1) [ok](#setext-heading) [ok](sub/)
[ok](other.md) ![ok](img.png) [ok](<other.md#part-two> "title")
<img src="img.png" alt="ok"> [ok](https://example.org/nowhere#x)
[ok](#own-id) <a id="own-id"></a> [ok](tool.sh#L3-L5)

[bad1](missing.md) [bad2](other.md#part-three) [bad3](#same-2)
[bad4][ref] <a href="gone.html">bad5</a> ![bad6](images/none.png)
[bad7](../../outside) [bad8](tool.sh#usage) [bad9](sub/#x)

[ref]: nothing.md

`[code](missing-in-code.md)`

```
[fenced](missing-in-fence.md)
```

    [indented](missing-in-indented-code.md)
"""

    def test_reports_each_broken_link_and_only_those(self):
        with tempfile.TemporaryDirectory() as root:
            os.mkdir(os.path.join(root, "sub"))
            with open(os.path.join(root, "other.md"), "w") as other:
                other.write("# Other\n\n## Part two\n")
            for name in ("img.png", "tool.sh"):
                open(os.path.join(root, name), "w").close()
            page = os.path.join(root, "README.md")
            with open(page, "w") as readme:
                readme.write(self.PAGE)
            problems = broken_links(root, page)
        reported = [re.search(r"README\.md:(\d+): (\S+): ", p).groups() for p in problems]
        self.assertEqual(
            sorted([("14", "missing.md"), ("14", "other.md#part-three"), ("14", "#same-2"),
                    ("15", "gone.html"), ("15", "images/none.png"),
                    ("16", "../../outside"), ("16", "tool.sh#usage"), ("16", "sub/#x"),
                    ("18", "nothing.md")]),
            sorted(reported), "\n".join(problems))


if __name__ == "__main__":
    SOURCE_DIR = os.path.realpath(sys.argv[1])
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[2:])
