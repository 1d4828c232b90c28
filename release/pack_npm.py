#!/usr/bin/env python3
"""Writes the npm package, tolvar-VERSION.tgz, laid out as `npm pack` lays it out (every file
under package/), so that the same inputs always give the same bytes: members sorted by name,
each with time 0, owner 0 and no owner names, mode 0644 (0755 for the exe), and a gzip header
with time 0 and no file name, whatever the files' times, owners or modes.
    pack_npm.py OUT.tgz TOLVAR.EXE VERSION-FILE
    pack_npm.py --replace-exe OLD.tgz TOLVAR.EXE NEW.tgz
    pack_npm.py --where TGZ REBUILT.tgz
The sources are npm/ beside this script's folder, with the tree's LICENSE. package.json gets
its version from VERSION-FILE (the source has none, so that nobody edits it there), and
README.md the parts of the tool's README.md its markers name. --replace-exe writes OLD.tgz
again with another tolvar.exe (the signed one): every other byte of the tar stays as it was.
--where says where a package first differs from the one it should be: its gzip stream, a
member's header or bytes, a member added or missing, or what follows the tar's end."""
import gzip
import io
import json
import os
import re
import sys
import tarfile

from readme_txt import split_sections
from toolkit import read

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXE = "tolvar.exe"


def stamped_package_json(source, version):
    manifest = json.loads(source, object_pairs_hook=dict)
    if "version" in manifest:
        sys.exit("pack_npm.py: npm/package.json has a version; it comes from VERSION alone")
    stamped = {}
    for key, value in manifest.items():
        stamped[key] = value
        if key == "name":
            stamped["version"] = version
    return (json.dumps(stamped, indent=2, ensure_ascii=False) + "\n").encode("utf-8")


def paragraphs(lines):
    text = "\n".join(lines).strip("\n")
    return [p for p in re.split(r"\n\s*\n", text) if p.strip()]


def part(lines, lead):
    """The part of a section that starts with a paragraph led by **lead**, up to the next
    such paragraph: the contract's parts are written that way."""
    out = None
    for p in paragraphs(lines):
        if p.startswith("**"):
            if out is not None:
                break
            if p.startswith("**" + lead):
                out = []
        if out is not None:
            out.append(p)
    if not out:
        sys.exit(f"pack_npm.py: README.md's contract has no part **{lead}**")
    return "\n\n".join(out)


def outside_links(text):
    """The text without its links into the source tree, which the package does not hold: a
    sentence that only points there ("Details: [docs/calling.md](...).") is left out, any other
    such link keeps its label; images are left out."""
    text = re.sub(r"!\[[^\]]*\]\([^)]*\)", "", text)
    text = re.sub(r" ?[A-Z][a-z ]*: \[[^\]]+\]\((?![a-z]+://)[^)]+\)\.", "", text)
    return re.sub(r"\[([^\]]+)\]\((?![a-z]+://)[^)]+\)", r"\1", text)


def opening(readme):
    return paragraphs(split_sections(readme)[1])[0]


def contract(readme, *leads):
    section = split_sections(readme)[2]["The contract"]
    return "\n\n".join(part(section, lead) for lead in leads)


# Each marker of npm/README.md and the part of the tool's README.md that replaces it.
MARKERS = {
    "<!-- pack_npm.py: the tool's README, its opening paragraph -->":
        lambda readme: opening(readme),
    "<!-- pack_npm.py: the tool's README, \"What you receive\", \"What makes the export "
    "refuse\" and \"What you can and cannot tell\" -->":
        lambda readme: contract(readme, "What you receive", "What makes the export refuse",
                                "What you can and cannot tell"),
}


def package_readme(template, readme):
    for marker, make in MARKERS.items():
        if template.count(marker) != 1:
            sys.exit(f"pack_npm.py: npm/README.md does not hold the marker {marker} once")
        template = template.replace(marker, outside_links(make(readme)))
    if "<!-- pack_npm.py" in template:
        sys.exit("pack_npm.py: npm/README.md has a marker this script does not know")
    return template.encode("utf-8")


def package_files(exe, version_file, root=ROOT):
    """The package's files, name to bytes, as the tgz holds them (without package/)."""
    with open(version_file, encoding="utf-8") as f:
        version = f.read().strip()
    if not re.fullmatch(r"\d+\.\d+\.\d+", version):
        sys.exit(f"pack_npm.py: {version_file} holds {version!r}, not a version")
    source = os.path.join(root, "npm")
    manifest = json.loads(read(os.path.join(source, "package.json")))
    files = {"package.json": stamped_package_json(read(os.path.join(source, "package.json")),
                                                  version)}
    for name in manifest["files"]:
        if name == EXE:
            files[name] = read(exe)
        elif name == "LICENSE":
            files[name] = read(os.path.join(root, "LICENSE"))
        elif name == "README.md":
            files[name] = package_readme(read(os.path.join(source, name)).decode("utf-8"),
                                         read(os.path.join(root, "README.md")).decode("utf-8"))
        else:
            files[name] = read(os.path.join(source, name))
    return version, files


def member(name, data):
    info = tarfile.TarInfo("package/" + name)
    info.size = len(data)
    info.mtime = 0
    info.mode = 0o755 if name == EXE else 0o644
    info.uid = info.gid = 0
    info.uname = info.gname = ""
    info.type = tarfile.REGTYPE
    return info


def write_tgz(path, members):
    """members: (TarInfo, bytes) in the order they go in."""
    tar = io.BytesIO()
    with tarfile.open(fileobj=tar, mode="w", format=tarfile.USTAR_FORMAT) as archive:
        for info, data in members:
            archive.addfile(info, io.BytesIO(data))
    with open(path, "wb") as out:
        with gzip.GzipFile(filename="", mode="wb", fileobj=out, mtime=0, compresslevel=9) as z:
            z.write(tar.getvalue())


def pack(out, exe, version_file, root=ROOT):
    _, files = package_files(exe, version_file, root)
    names = sorted(files, key=lambda n: n.encode("utf-8"))
    write_tgz(out, [(member(n, files[n]), files[n]) for n in names])


def replace_exe(old, exe, new):
    """OLD.tgz again with `exe` as package/tolvar.exe: the same members, headers and order."""
    members = []
    with tarfile.open(old, mode="r:gz") as archive:
        infos = archive.getmembers()
        names = [info.name for info in infos]
        if names.count("package/" + EXE) != 1:
            sys.exit(f"pack_npm.py: {old} does not hold one package/{EXE}: {names}")
        for info in infos:
            if not info.isfile():
                sys.exit(f"pack_npm.py: {old} holds {info.name}, which is not a file")
            data = archive.extractfile(info).read()
            if info.name == "package/" + EXE:
                data = read(exe)
                info.size = len(data)
            members.append((info, data))
    write_tgz(new, members)


def tar_blocks(tar):
    """The tar's members as (name, header block, data) by walking its 512-byte blocks, and what
    follows the two zero blocks that end it; raises ValueError where it is no tar."""
    members, at = [], 0
    while at + 512 <= len(tar):
        header = tar[at:at + 512]
        if header == bytes(512):
            return members, tar[at:]
        info = tarfile.TarInfo.frombuf(header, "utf-8", "surrogateescape")
        size = (info.size + 511) // 512 * 512
        members.append((info.name, header, tar[at + 512:at + 512 + size]))
        at += 512 + size
    raise ValueError("the tar has no end")


def where(data, rebuilt):
    """Where the package DATA first differs from REBUILT, in words."""
    try:
        tar = gzip.decompress(data)
    except (OSError, EOFError) as e:
        return f"it is not a gzip stream ({e})"
    want = gzip.decompress(rebuilt)
    if tar == want:
        return "the same tar, in another gzip stream"
    try:
        got, tail = tar_blocks(tar)
    except ValueError as e:
        return str(e)
    expected, want_tail = tar_blocks(want)
    names = [name for name, _, _ in expected]
    held = [name for name, _, _ in got]
    for name in held:
        if held.count(name) > 1:
            return f"it holds {name} {held.count(name)} times"
    for i, (name, header, body) in enumerate(got):
        if i >= len(expected):
            return f"it holds {name}, which the rebuilt one has not"
        if name != expected[i][0]:
            if name not in names:
                return f"it holds {name}, which the rebuilt one has not"
            return f"its members are in another order: {name} is member {i + 1}"
        # Other bytes change the header's size and checksum too: name the bytes first.
        if body != expected[i][2]:
            return f"the bytes of {name} differ"
        if header != expected[i][1]:
            return f"the header of {name} differs"
    if len(got) < len(expected):
        return f"it lacks {expected[len(got)][0]}"
    return "what follows the end of its tar differs" if tail != want_tail else "no difference"


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "--replace-exe":
        replace_exe(*sys.argv[2:])
    elif len(sys.argv) == 4 and sys.argv[1] == "--where":
        print(where(read(sys.argv[2]), read(sys.argv[3])))
    elif len(sys.argv) == 4 and not sys.argv[1].startswith("-"):
        pack(*sys.argv[1:])
    else:
        sys.exit(__doc__)
