#!/usr/bin/env python3
"""The built tolvar.exe read back from the file: image headers and flags, imports and delay
imports, and every resource parsed field by field (dialog template, icons, manifest, version
block). The version the image must state is the one the build was configured with, from VERSION.
Usage: check_image.py PATH-TO-tolvar.exe VERSION"""
import re
import struct
import subprocess
import sys
import unittest
import xml.etree.ElementTree as ET

import pefile

EXE = None
VERSION = None  # MAJOR.MINOR.PATCH


def version_numbers():
    major, minor, patch = (int(part) for part in VERSION.split("."))
    return major, minor, patch

LANG = 0x0C04
WS_POPUP, WS_CHILD, WS_VISIBLE = 0x80000000, 0x40000000, 0x10000000
WS_CAPTION, WS_BORDER, WS_SYSMENU, WS_GROUP, WS_TABSTOP = 0xC00000, 0x800000, 0x80000, 0x20000, 0x10000
DS_FIXEDSYS, DS_SETFONT, DS_MODALFRAME, DS_SETFOREGROUND, DS_CENTER = 0x8, 0x40, 0x80, 0x200, 0x800
WS_EX_ACCEPTFILES = 0x10
SS_LEFT, ES_AUTOHSCROLL, BS_PUSHBUTTON, BS_DEFPUSHBUTTON, BS_AUTOCHECKBOX = 0, 0x80, 0, 1, 3
CLASS_ATOMS = {0x80: "BUTTON", 0x81: "EDIT", 0x82: "STATIC"}


def load():
    pe = pefile.PE(EXE)
    return pe


class Reader:
    """Reads a resource's little-endian fields in order."""

    def __init__(self, data):
        self.data, self.at = data, 0

    def take(self, fmt):
        values = struct.unpack_from("<" + fmt, self.data, self.at)
        self.at += struct.calcsize("<" + fmt)
        return values if len(values) > 1 else values[0]

    def align(self, n):
        self.at = (self.at + n - 1) // n * n

    def string(self):
        end = self.at
        while self.data[end:end + 2] != b"\0\0":
            end += 2
        text = self.data[self.at:end].decode("utf-16-le")
        self.at = end + 2
        return text

    def sz_or_ord(self):
        if struct.unpack_from("<H", self.data, self.at)[0] == 0xFFFF:
            self.at += 2
            return self.take("H")
        return self.string()


class Image(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pe = load()
        cls.resources = {}
        for kind in cls.pe.DIRECTORY_ENTRY_RESOURCE.entries:
            for name in kind.directory.entries:
                for lang in name.directory.entries:
                    rva, size = lang.data.struct.OffsetToData, lang.data.struct.Size
                    cls.resources.setdefault(kind.id, {})[name.id] = (
                        lang.id, cls.pe.get_data(rva, size))

    def test_headers_and_flags(self):
        fh, oh = self.pe.FILE_HEADER, self.pe.OPTIONAL_HEADER
        self.assertEqual(fh.Machine, 0x8664)
        self.assertEqual(fh.TimeDateStamp, 0)
        # Executable, relocations stripped, large-address aware.
        self.assertEqual(fh.Characteristics & 0x23, 0x23)
        self.assertEqual(oh.Magic, 0x20B)
        self.assertEqual(oh.Subsystem, 2)
        self.assertEqual((oh.MajorSubsystemVersion, oh.MinorSubsystemVersion), (5, 2))
        self.assertEqual((oh.MajorOperatingSystemVersion, oh.MinorOperatingSystemVersion), (5, 2))
        self.assertEqual(oh.ImageBase, 0x140000000)
        # High-entropy VA, NX, terminal-server aware; no dynamic base, no control-flow guard.
        self.assertEqual(oh.DllCharacteristics, 0x8120)
        self.assertEqual((oh.SizeOfStackReserve, oh.SizeOfStackCommit), (0x100000, 0x1000))
        self.assertEqual((oh.SizeOfHeapReserve, oh.SizeOfHeapCommit), (0x100000, 0x1000))
        dirs = oh.DATA_DIRECTORY
        self.assertEqual(dirs[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_BASERELOC"]].Size, 0)
        self.assertEqual(dirs[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_DEBUG"]].Size, 0)
        self.assertNotIn(b".reloc", [s.Name.rstrip(b"\0") for s in self.pe.sections])

    def test_load_configuration(self):
        # A load configuration directory whose only settings are its size and DependentLoadFlags
        # LOAD_LIBRARY_SEARCH_SYSTEM32, so that Windows looks for the imports in System32 alone:
        # no security cookie, no lock prefixes, no heap or affinity settings, no control-flow
        # guard (DllCharacteristics is checked above).
        entry = self.pe.OPTIONAL_HEADER.DATA_DIRECTORY[
            pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_LOAD_CONFIG"]]
        self.assertEqual(entry.Size, 0x70)
        data = self.pe.get_data(entry.VirtualAddress, entry.Size)
        size, = struct.unpack_from("<I", data, 0)
        self.assertEqual(size, 0x70)
        dependent_load_flags, = struct.unpack_from("<H", data, 0x4E)
        self.assertEqual(dependent_load_flags, 0x800)
        others = data[4:0x4E] + data[0x50:]
        self.assertEqual(others, bytes(len(others)), "a load configuration field other than "
                         "Size and DependentLoadFlags is set")
        # pefile reads the same WORD: Debian 12's pefile (2023) calls it Reserved1, Debian 13's
        # (2024) DependentLoadFlags.
        config = self.pe.DIRECTORY_ENTRY_LOAD_CONFIG.struct
        name = next((n for n in ("DependentLoadFlags", "Reserved1") if hasattr(config, n)), None)
        self.assertIsNotNone(name, "pefile names no field for DependentLoadFlags")
        self.assertEqual(getattr(config, name), 0x800)

    def test_entry_point_is_the_start_of_code(self):
        # No start-up code: the entry point is the program's own first function.
        text = [s for s in self.pe.sections if s.Name.rstrip(b"\0") == b".text"][0]
        self.assertEqual(self.pe.OPTIONAL_HEADER.AddressOfEntryPoint, text.VirtualAddress)

    def test_load_time_imports(self):
        names = [e.dll.decode() for e in self.pe.DIRECTORY_ENTRY_IMPORT]
        self.assertEqual(sorted(n.upper() for n in names),
                         ["COMCTL32.DLL", "KERNEL32.DLL", "OLE32.DLL", "SHLWAPI.DLL", "USER32.DLL"])
        functions = {e.dll.decode().upper(): {i.name.decode() for i in e.imports}
                     for e in self.pe.DIRECTORY_ENTRY_IMPORT}
        self.assertEqual(functions["OLE32.DLL"], {"CoInitialize", "CoUninitialize"})
        self.assertEqual(functions["SHLWAPI.DLL"], {"PathUnquoteSpacesW", "SHAutoComplete"})
        self.assertEqual(functions["COMCTL32.DLL"], {"InitCommonControls"})
        self.assertNotIn("memcpy", functions["KERNEL32.DLL"])

    def test_unwind_data_covers_every_frame(self):
        # The x64 calling convention asks a function table entry of every function that is not
        # a leaf; without them the exception dispatch cannot walk the tool's frames. Read
        # instruction by instruction: whatever calls, pushes or moves the stack pointer must lie
        # inside a function that .pdata describes.
        text = [s for s in self.pe.sections if s.Name.rstrip(b"\0") == b".text"][0]
        start, end = text.VirtualAddress, text.VirtualAddress + text.Misc_VirtualSize
        entry = self.pe.OPTIONAL_HEADER.DATA_DIRECTORY[
            pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_EXCEPTION"]]
        self.assertEqual(entry.Size % 12, 0)
        table = self.pe.get_data(entry.VirtualAddress, entry.Size)
        functions = [struct.unpack_from("<III", table, i) for i in range(0, len(table), 12)]
        self.assertGreater(len(functions), 0)
        previous_end = start
        for begin, finish, unwind in functions:
            # Sorted, not overlapping, inside the code, each with unwind information version 1.
            self.assertGreaterEqual(begin, previous_end)
            self.assertLess(begin, finish)
            self.assertLessEqual(finish, end)
            self.assertEqual(self.pe.get_data(unwind, 1)[0] & 7, 1)
            previous_end = finish
        listing = subprocess.run(["llvm-objdump", "-d", "--no-show-raw-insn", EXE],
                                 capture_output=True, text=True, check=True).stdout
        base = self.pe.OPTIONAL_HEADER.ImageBase
        framed, uncovered = 0, []
        for line in listing.splitlines():
            match = re.match(r"\s*([0-9a-f]+):\s+(\S+)\s*(.*)", line)
            if not match:
                continue
            rva = int(match.group(1), 16) - base
            mnemonic, operands = match.group(2), match.group(3).split("#")[0].strip()
            if not (mnemonic.startswith(("call", "push")) or operands.endswith("%rsp")):
                continue
            framed += 1
            if not any(begin <= rva < finish for begin, finish, _ in functions):
                uncovered.append(line.strip())
        self.assertGreater(framed, 0)
        self.assertEqual(uncovered, [], "frame instructions outside every .pdata function")

    def test_delay_imports(self):
        delayed = {e.dll.decode().upper(): sorted(i.name.decode() for i in e.imports)
                   for e in self.pe.DIRECTORY_ENTRY_DELAY_IMPORT}
        self.assertEqual(delayed, {"COMDLG32.DLL": ["GetOpenFileNameW"],
                                   "SHELL32.DLL": ["DragFinish", "DragQueryFileW"]})

    def test_resources_and_languages(self):
        self.assertEqual({k: sorted(v) for k, v in self.resources.items()},
                         {3: [1, 2], 5: [1], 14: [1], 16: [1], 24: [1]})
        for kind in self.resources.values():
            for lang, _ in kind.values():
                self.assertEqual(lang, LANG)

    def test_dialog_template(self):
        r = Reader(self.resources[5][1][1])
        self.assertEqual(r.take("HH"), (1, 0xFFFF))  # version 1 of the extended template
        help_id, ex_style, style, count = r.take("IIIH")
        self.assertEqual((help_id, ex_style), (0, WS_EX_ACCEPTFILES))
        self.assertEqual(style, WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME
                         | DS_CENTER | DS_SETFOREGROUND | DS_SETFONT | DS_FIXEDSYS)
        self.assertEqual(r.take("hhhh"), (0, 0, 314, 44))
        self.assertEqual(r.sz_or_ord(), "")  # no menu
        self.assertEqual(r.sz_or_ord(), "")  # the default dialog class
        self.assertEqual(r.string(), "匯出檔案程式")
        self.assertEqual(r.take("HHBB"), (9, 0, 0, 0))
        self.assertEqual(r.string(), "MS Shell Dlg")
        expected = [
            (0xFFFFFFFF, "STATIC", "匯出檔案", WS_GROUP | SS_LEFT, (7, 8, 33, 8)),
            (10, "EDIT", "", WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL, (43, 5, 210, 14)),
            (11, "BUTTON", "瀏覽(&B)", WS_TABSTOP | BS_PUSHBUTTON, (258, 6, 50, 13)),
            (12, "BUTTON", "由檔尾開始(&S)", WS_TABSTOP | BS_AUTOCHECKBOX, (5, 25, 65, 10)),
            (13, "BUTTON", "匯出(&E)", WS_TABSTOP | BS_DEFPUSHBUTTON, (258, 24, 50, 14)),
        ]
        self.assertEqual(count, len(expected))
        for ident, cls, text, styles, rect in expected:
            r.align(4)
            help_id, ex_style, style = r.take("III")
            self.assertEqual((help_id, ex_style), (0, 0), text)
            self.assertEqual(style, WS_CHILD | WS_VISIBLE | styles, text)
            self.assertEqual(r.take("hhhh"), rect, text)
            self.assertEqual(r.take("I"), ident, text)
            window_class = r.sz_or_ord()
            self.assertEqual(CLASS_ATOMS.get(window_class, window_class).upper(), cls, text)
            self.assertEqual(r.sz_or_ord(), text)
            self.assertEqual(r.take("H"), 0, text)  # no creation data
        self.assertLessEqual(len(r.data) - r.at, 3)

    def test_icon_group_and_images(self):
        r = Reader(self.resources[14][1][1])
        self.assertEqual(r.take("HHH"), (0, 1, 2))
        sizes = []
        for _ in range(2):
            width, height, colours, _, planes, bits, size, ident = r.take("BBBBHHIH")
            self.assertEqual((colours, planes, bits), (16, 1, 4))
            lang, image = self.resources[3][ident]
            self.assertEqual(len(image), size)
            header = struct.unpack_from("<IiiHHI", image)
            self.assertEqual(header, (40, width, 2 * height, 1, 4, 0))
            # Header, 16-colour palette, 4-bit colour rows and 1-bit mask rows, each padded to
            # four bytes.
            row = lambda bits_per_pixel: (width * bits_per_pixel + 31) // 32 * 4
            self.assertEqual(size, 40 + 16 * 4 + height * (row(4) + row(1)))
            sizes.append((width, height))
        self.assertEqual(sizes, [(32, 32), (16, 16)])

    def test_manifest(self):
        data = self.resources[24][1][1]
        self.assertTrue(data.startswith(b'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'))
        self.assertIn(b'xmlns:asmv3="urn:schemas-microsoft-com:asm.v3"', data)
        v1, v2, v3 = ("{urn:schemas-microsoft-com:asm.v%d}" % n for n in (1, 2, 3))
        ws = "{http://schemas.microsoft.com/SMI/2005/WindowsSettings}"
        compat = "{urn:schemas-microsoft-com:compatibility.v1}"
        root = ET.fromstring(data)
        self.assertEqual(root.tag, v1 + "assembly")
        self.assertEqual(root.get("manifestVersion"), "1.0")
        self.assertEqual([c.tag for c in root], [v1 + "assemblyIdentity", v3 + "application",
                                                 v1 + "description", v1 + "dependency",
                                                 v2 + "trustInfo", compat + "compatibility"])
        self.assertEqual(root[0].attrib, {"name": "Tolvar", "type": "win32",
                                          "version": "%d.%d.%d.0" % version_numbers(),
                                          "processorArchitecture": "*"})
        settings = root.find(v3 + "application/" + v3 + "windowsSettings")
        self.assertEqual(settings.find(ws + "dpiAware").text, "true")
        self.assertEqual(root.find(v1 + "description").text, "Tolvar")
        common = root.find(v1 + "dependency/" + v1 + "dependentAssembly/" + v1 + "assemblyIdentity")
        self.assertEqual(common.attrib, {"type": "win32", "name": "Microsoft.Windows.Common-Controls",
                                         "version": "6.0.0.0", "processorArchitecture": "*",
                                         "publicKeyToken": "6595b64144ccf1df", "language": "*"})
        level = root.find("/".join(v2 + t for t in ("trustInfo", "security", "requestedPrivileges",
                                                      "requestedExecutionLevel")))
        self.assertEqual(level.attrib, {"level": "asInvoker", "uiAccess": "false"})
        systems = [s.get("Id") for s in root.find(compat + "compatibility/" + compat + "application")]
        self.assertEqual(systems, [
            "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  # Windows 10
            "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  # Windows 8.1
            "{e2011457-1546-43c5-a5fe-008deee3d3f0}",  # Windows Vista
            "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  # Windows 7
            "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  # Windows 8
        ])

    def test_version_block(self):
        major, minor, patch = version_numbers()
        quad = f"{major}.{minor}.{patch}.0"
        # Each 32-bit half holds two 16-bit parts, the more significant first.
        ms, ls = major << 16 | minor, patch << 16
        fixed = self.pe.VS_FIXEDFILEINFO[0]
        self.assertEqual((fixed.FileVersionMS, fixed.FileVersionLS), (ms, ls))
        self.assertEqual((fixed.ProductVersionMS, fixed.ProductVersionLS), (ms, ls))
        self.assertEqual((fixed.FileFlagsMask, fixed.FileFlags), (0x3F, 0))
        self.assertEqual((fixed.FileOS, fixed.FileType, fixed.FileSubtype), (0x40004, 1, 0))
        self.assertEqual((fixed.FileDateMS, fixed.FileDateLS), (0, 0))
        tables, translations = [], []
        for info in self.pe.FileInfo[0]:
            if info.Key == b"StringFileInfo":
                tables = info.StringTable
            elif info.Key == b"VarFileInfo":
                translations = [v.entry for v in info.Var]
        self.assertEqual([t.LangID for t in tables], [b"0c0404b0"])
        entries = [(k.decode(), v.decode()) for k, v in tables[0].entries.items()]
        self.assertEqual(entries, [
            ("CompanyName", "Tolvar Studio"),
            ("FileDescription", "匯出檔案程式"),
            ("FileVersion", quad),
            ("LegalCopyright", "Copyright (C) 2026 Tolvar Studio"),
            ("OriginalFilename", "tolvar.exe"),
            ("ProductName", "Tolvar Tools"),
            ("ProductVersion", quad),
        ])
        self.assertEqual(translations, [{b"Translation": "0x0c04 0x04b0"}])


if __name__ == "__main__":
    EXE = sys.argv.pop(1)
    VERSION = sys.argv.pop(1)
    unittest.main(verbosity=2)
