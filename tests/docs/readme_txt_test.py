"""The release's README.txt as release/readme_txt.py makes it from README.md: every caller
section there, plain text within 78 columns, each link written as its address, Chinese lines
joined without a space, and the version it is made for in place of the release README.md was
written for; and every link between the Markdown pages leads to a page and a heading that
exist.
    readme_txt_test.py SOURCE-DIR"""
import os
import re
import sys
import unittest
import unicodedata

ROOT = sys.argv.pop(1) if len(sys.argv) > 1 else os.getcwd()
sys.path.insert(0, os.path.join(ROOT, "release"))
import readme_txt  # noqa: E402

LINK = re.compile(r"\[([^\]]+)\]\(([^)\s]+)\)")


def read(*parts):
    with open(os.path.join(ROOT, *parts), encoding="utf-8") as f:
        return f.read()


def columns(line):
    return sum(2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in line)


def sections(markdown):
    found, name = {}, None
    for line in markdown.splitlines():
        if line.startswith("## "):
            name = line[3:].strip()
            found[name] = []
        elif name:
            found[name].append(line)
    return found


def slug(heading):
    # The anchors of a Markdown heading as GitHub makes them.
    text = re.sub(r"[^\w\- ]", "", heading.strip().lower().replace("`", ""))
    return text.replace(" ", "-")


class ReadmeText(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.markdown = read("README.md")
        cls.text = readme_txt.readme_text(cls.markdown, read("VERSION").strip())

    def test_every_caller_section_is_there(self):
        for name in readme_txt.SECTIONS:
            self.assertRegex(self.text, "\n" + re.escape(name) + "\n-+\n")

    def test_plain_text_within_78_columns(self):
        for line in self.text.splitlines():
            if columns(line) > 78:
                # Only a word that cannot be broken may stand out.
                self.assertNotIn(" ", line.strip(), f"too wide: {line!r}")
        for mark in ("`", "**", "](", "![", "\r"):
            self.assertNotIn(mark, self.text)

    def test_links_become_their_addresses(self):
        wanted = sections(self.markdown)
        for name in readme_txt.SECTIONS:
            for label, address in LINK.findall("\n".join(wanted[name])):
                self.assertIn(address, self.text.replace("\n", "").replace("  ", ""),
                              f"the link {label!r} lost its address {address}")

    def test_chinese_lines_join_without_a_space(self):
        lines = self.markdown.splitlines()
        flat = re.sub(r"\n *", "", self.text)
        joins = 0
        for here, following in zip(lines, lines[1:]):
            if here and following and columns(here[-1]) == 2 and columns(following[0]) == 2:
                joins += 1
                joined = here[-3:] + following[:3]
                self.assertTrue(joined in flat, f"{joined!r} not joined in README.txt")
        self.assertGreater(joins, 0, "no Chinese paragraph broken across lines was tried")


# A README.md in small: the caller sections, each naming versions the way a page might.
FIXTURE = """# tolvar

Take `tolvar-1.0.0-windows-x64.zip` from the
[1.0.0 page](https://example.com/releases/v1.0.0/tolvar-1.0.0-windows-x64.zip).

## Taking the release

The version, `1.0.0.0`, is in the version block; check the tag with `git tag -v v1.0.0`.

## The contract

Not this release: 11.0.0, 1.0.0.1, 1.0.01, 2.1.0.0 and 0.1.0.0.

## Examples

Made for 1.0.0.

## Pitfalls

None.

## 中文摘要

版本 1.0.0。

## For contributors

Build 1.0.0 yourself.
"""


class ReleaseVersion(unittest.TestCase):
    def test_the_version_given_stands_for_the_release(self):
        text = readme_txt.readme_text(FIXTURE, "12.345.6789")
        self.assertTrue(text.startswith("tolvar 12.345.6789: the caller's guide\n" + "=" * 38 +
                                        "\n"), text)
        flat = " ".join(text.split())
        for said in ("Take tolvar-12.345.6789-windows-x64.zip from the 12.345.6789 page "
                     "<https://example.com/releases/v12.345.6789/tolvar-12.345.6789-windows-x64"
                     ".zip>.",
                     "The version, 12.345.6789.0, is in", "git tag -v v12.345.6789.",
                     "Made for 12.345.6789.", "版本 12.345.6789。"):
            self.assertIn(said, flat)
        others = "Not this release: 11.0.0, 1.0.0.1, 1.0.01, 2.1.0.0 and 0.1.0.0."
        self.assertIn(others, flat)
        self.assertNotIn("1.0.0", flat.replace(others, ""))
        self.assertNotIn("yourself", text)

    def test_the_real_readme_names_the_version_given(self):
        # A longer version than README.md's still fills within 78 columns.
        text = readme_txt.readme_text(read("README.md"), "10.200.3000")
        self.assertIn("tolvar-10.200.3000-windows-x64.zip", " ".join(text.split()))
        stale = re.search(r"tolvar-(\d+\.\d+\.\d+)-windows", read("README.md")).group(1)
        self.assertNotRegex(text, r"(?<![\d.])" + re.escape(stale) + r"(?!\d)")
        for line in text.splitlines():
            if columns(line) > 78:
                self.assertNotIn(" ", line.strip(), f"too wide: {line!r}")

    def test_what_cannot_be_made_is_refused(self):
        other = FIXTURE.replace("Made for 1.0.0.", "See tolvar-0.9.9-windows-x64.zip.")
        rows = [(FIXTURE, "1.0.0 ", "is not a version"), (FIXTURE, "v1.0.7", "is not a version"),
                (FIXTURE, "1.0", "is not a version"),
                (FIXTURE.replace("-windows-x64.zip", ".zip"), "1.0.7", "they name none"),
                (other, "1.0.7", "they name ['0.9.9', '1.0.0']")]
        for markdown, version, said in rows:
            with self.subTest(version=version, said=said):
                with self.assertRaises(SystemExit) as stopped:
                    readme_txt.readme_text(markdown, version)
                self.assertIn(said, str(stopped.exception))


class MarkdownLinks(unittest.TestCase):
    def test_every_relative_link_finds_its_page_and_heading(self):
        pages = ["README.md"] + ["docs/" + f for f in sorted(os.listdir(os.path.join(ROOT, "docs")))
                                 if f.endswith(".md")]
        broken = []
        for page in pages:
            base = os.path.dirname(page)
            for label, address in LINK.findall(read(page)):
                if re.match(r"[a-z]+:", address):
                    continue
                path, _, anchor = address.partition("#")
                target = os.path.normpath(os.path.join(base, path)) if path else page
                if not os.path.exists(os.path.join(ROOT, target)):
                    broken.append(f"{page}: {address} (no {target})")
                    continue
                if anchor and target.endswith(".md"):
                    headings = [slug(h) for h in re.findall(r"^#+ (.+)$", read(target), re.M)]
                    if anchor not in headings:
                        broken.append(f"{page}: {address} (no heading #{anchor} in {target})")
        self.assertEqual(broken, [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
