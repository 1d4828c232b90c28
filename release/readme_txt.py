"""The plain-text README.txt of the release, made from README.md's sections for callers, so that
each fact of the caller's guide is written once, in README.md.
    readme_txt.py README.md VERSION [OUT]      (OUT defaults to standard output)

README.md names the release by its zip, tolvar-X.Y.Z-windows-x64.zip, where X.Y.Z is the release
it was last written for; in its caller sections that version stands for "this release". In
README.txt each mention of it (X.Y.Z.0 too, as the version block writes it) becomes VERSION,
the release the file is packed into, and the title says VERSION as well.

Headings become underlined titles, paragraphs and list items are wrapped at 78 columns, code
spans and emphasis lose their marks, images are left out, and a link becomes its text followed
by its address; an address inside the source tree is named as such, since the zip holds only
the tool, LICENSE, this file and the examples.
"""
import re
import sys
import unicodedata

# The sections a caller needs, in README.md's order; the rest (building, layout) is for
# contributors and stays in the source.
SECTIONS = ["Taking the release", "The contract", "Examples", "Pitfalls", "中文摘要"]
WIDTH = 78
VERSION_FORM = re.compile(r"[0-9]+\.[0-9]+\.[0-9]+")
RELEASE_ZIP = re.compile(r"tolvar-([0-9]+\.[0-9]+\.[0-9]+)-windows-x64\.zip")


def for_release(parts, version):
    """PARTS (lists of lines) with the release README.md was written for made VERSION: the one
    version its zip names, as a whole version (not 11.0.0 or 1.0.0.1), alone or followed by
    the .0 of the four-number form. A version has no space, so no line break splits one."""
    if not VERSION_FORM.fullmatch(version):
        raise SystemExit(f"readme_txt: {version!r} is not a version such as 1.0.0")
    named = {found for part in parts for line in part for found in RELEASE_ZIP.findall(line)}
    if len(named) != 1:
        raise SystemExit("readme_txt: README.md's caller sections must name one release zip, "
                         f"tolvar-X.Y.Z-windows-x64.zip; they name {sorted(named) or 'none'}")
    whole = re.compile(r"(?<![0-9.])" + re.escape(named.pop()) +
                       r"(?=(?:\.0)?(?![0-9]|\.[0-9]))")
    return [[whole.sub(version, line) for line in part] for part in parts]


def plain(text):
    text = re.sub(r"!\[[^\]]*\]\([^)]*\)", "", text)

    def link(match):
        label, address = match.group(1), match.group(2)
        if re.match(r"[a-z]+://", address):
            return f"{label} <{address}>"
        if address.startswith("examples/"):
            return label if address in label else f"{label} ({address} in this zip)"
        if address.startswith(label):
            return f"{address} (in the source)"
        return f"{label} (in the source: {address})"

    text = re.sub(r"\[([^\]]+)\]\(([^)]+)\)", link, text)
    text = re.sub(r"\*\*([^*]+)\*\*", r"\1", text)
    text = re.sub(r"(?<![\w*])\*([^*\s][^*]*)\*(?![\w*])", r"\1", text)
    return text.replace("`", "")


def wide(c):
    return unicodedata.east_asian_width(c) in "WF"


def columns(text):
    return sum(2 if wide(c) else 1 for c in text)


def join(lines):
    """Source lines of one block as one line: no space where a line of Chinese was broken."""
    text = ""
    for line in lines:
        if text and not (wide(text[-1]) and wide(line[0])):
            text += " "
        text += line
    return text


# Chinese punctuation that never begins a line: the character before it goes down with it.
NO_BREAK_BEFORE = "，。；：、）」』！？"


def wrap(text, first, rest):
    """Fills to WIDTH columns, a wide character counting two, breaking at spaces and between
    wide characters."""
    tokens = re.findall(r"\s+|[^\s\u2e80-\uffef]+|[\u2e80-\uffef]", plain(text))
    lines, line, width = [], first, len(first)
    for token in tokens:
        if token.isspace():
            if line.strip():
                line, width = line + " ", width + 1
            continue
        size = columns(token)
        if width + size > WIDTH and line.strip():
            carried = ""
            # What would begin the next line may not: the last wide character, or the last
            # word, goes down with it, as often as it takes.
            while (carried or token)[0] in NO_BREAK_BEFORE and line.strip() != rest.strip():
                unit = re.search(r"([\u2e80-\uffef]|[^\s\u2e80-\uffef]+) ?$", line)
                if unit is None or unit.start() <= len(rest):
                    break
                line, carried = line[:unit.start()], unit.group() + carried
            lines.append(line.rstrip())
            line = rest + carried
            width = columns(line)
        line, width = line + token, width + size
    lines.append(line.rstrip())
    return "\n".join(lines)


def blocks(lines):
    """Paragraphs, list items and indented code, each as (kind, text)."""
    block, kind = [], None
    for line in lines + [""]:
        if not line.strip():
            if block:
                yield kind, block
            block, kind = [], None
        elif line.startswith("    ") and kind in (None, "code"):
            block.append(line[4:])
            kind = "code"
        elif line.startswith("- "):
            if block:
                yield kind, block
            block, kind = [line[2:].strip()], "item"
        else:
            block.append(line.strip())
            kind = kind or "text"


def section_text(lines):
    out = []
    for kind, block in blocks(lines):
        if kind == "code":
            text = "\n".join("    " + line for line in block)
        elif kind == "item":
            text = wrap(join(block), "- ", "  ")
        else:
            text = wrap(join(block), "", "")
        # The items of one list stay together.
        if out and kind == "item" and out[-1][0] == "item":
            out[-1] = ("item", out[-1][1] + "\n" + text)
        else:
            out.append((kind, text))
    return "\n\n".join(text for _, text in out if text.strip())


def split_sections(markdown):
    """README.md as its title, its intro (the lines before the first ## heading) and its
    sections by name, each a list of lines."""
    lines = markdown.splitlines()
    title = lines[0].lstrip("# ").strip()
    sections, name, intro = {}, None, []
    for line in lines[1:]:
        if line.startswith("## "):
            name = line[3:].strip()
            sections[name] = []
        elif name is None:
            intro.append(line)
        else:
            sections[name].append(line)
    return title, intro, sections


def readme_text(markdown, version):
    title, intro, sections = split_sections(markdown)
    missing = [s for s in SECTIONS if s not in sections]
    if missing:
        raise SystemExit(f"readme_txt: README.md has no section {', '.join(missing)}")
    # Only what README.txt holds: the intro and the caller sections.
    intro, *texts = for_release([intro] + [sections[name] for name in SECTIONS], version)
    heading = f"{title} {version}: the caller's guide"
    parts = [heading + "\n" + "=" * len(heading), section_text(intro)]
    for name, text in zip(SECTIONS, texts):
        rule = "-" * columns(name)
        parts.append(name + "\n" + rule + "\n\n" + section_text(text))
    return "\n\n\n".join(parts) + "\n"


def main():
    if len(sys.argv) not in (3, 4):
        raise SystemExit(__doc__)
    with open(sys.argv[1], encoding="utf-8") as f:
        text = readme_text(f.read(), sys.argv[2])
    if len(sys.argv) == 4:
        with open(sys.argv[3], "w", encoding="utf-8", newline="\n") as f:
            f.write(text)
    else:
        sys.stdout.write(text)


if __name__ == "__main__":
    main()
