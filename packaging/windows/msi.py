#!/usr/bin/python3
"""Writes the MSI package from the staged files with wixl (msitools), then finishes it.

    msi.py --dir DIR --version X.Y.Z --icon ICON --out PACKAGE

DIR holds stage/ (the files as they are installed) and gets the generated sources.
wixl stores every table string in Windows-1252 and drops any character outside it: the
Greek texts of ormelid.wxs go to wixl as ASCII stand-ins of the same length, and are
put back afterwards, in Windows-1253, the codepage that the database is then marked
with. The same stage gives the same bytes: the product code follows from the version,
the package code from the contents, and the summary's times are SOURCE_DATE_EPOCH.
"""
import argparse
import hashlib
import os
import re
import struct
import subprocess
import sys
import uuid
from pathlib import Path

import olefile

HERE = Path(__file__).resolve().parent
CODEPAGE = 1253
# The namespace of the product codes: the package's upgrade code.
UPGRADE_CODE = uuid.UUID("658A2D3B-F0DE-4180-A354-FD3414C20359")


def fail(text):
    sys.exit(f"msi.py: {text}")


def files_source(stage):
    """A wixl source with a component per staged file (ormelid.exe has its own in
    ormelid.wxs), in folders as in the stage, grouped as ProgramFiles."""
    refs = []

    def folder(path, depth):
        lines = []
        for entry in sorted(path.iterdir(), key=lambda p: p.name):
            relative = entry.relative_to(stage).as_posix()
            ident = "f_" + hashlib.sha1(relative.encode()).hexdigest()[:20]
            pad = "  " * depth
            if entry.is_dir():
                lines.append(f'{pad}<Directory Id="d_{ident[2:]}" Name="{entry.name}">')
                lines += folder(entry, depth + 1)
                lines.append(f"{pad}</Directory>")
            elif relative != "ormelid.exe":
                # Component codes follow from the path (wixl's "*"), the same in every version.
                lines.append(f'{pad}<Component Id="c_{ident[2:]}" Guid="*" Win64="yes">')
                lines.append(f'{pad}  <File Id="{ident}" Source="stage/{relative}" KeyPath="yes"/>')
                lines.append(f"{pad}</Component>")
                refs.append(f'      <ComponentRef Id="c_{ident[2:]}"/>')
        return lines

    tree = folder(stage, 3)
    return "\n".join(['<?xml version="1.0" encoding="utf-8"?>',
                      '<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">',
                      "  <Fragment>",
                      '    <DirectoryRef Id="INSTALLDIR">', *tree, "    </DirectoryRef>",
                      '    <ComponentGroup Id="ProgramFiles">', *refs, "    </ComponentGroup>",
                      "  </Fragment>", "</Wix>", ""])


def with_stand_ins(source):
    """The source with each attribute value that is not ASCII replaced by a stand-in of
    the same length in the database's codepage; the stand-ins and their texts."""
    texts = {}

    def replace(match):
        value = match.group(1)
        if value.isascii():
            return match.group(0)
        encoded = value.encode(f"cp{CODEPAGE}")
        stand_in = f"~{len(texts)}~".ljust(len(encoded), "~").encode()
        if len(stand_in) != len(encoded):
            fail(f"text too short for a stand-in: {value}")
        texts[stand_in] = encoded
        return f'="{stand_in.decode()}"'

    return re.sub(r'="([^"]*)"', replace, source), texts


MIME64 = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz._"


def stream_name(entry):
    """A stream's name as Windows Installer wrote it: table names are packed two
    characters to one and marked with U+4840."""
    out = ""
    for ch in entry:
        code = ord(ch)
        if code == 0x4840:
            out += "!"
        elif 0x4800 <= code < 0x4840:
            out += MIME64[code - 0x4800]
        elif 0x3800 <= code < 0x4800:
            code -= 0x3800
            out += MIME64[code & 0x3F] + MIME64[(code >> 6) & 0x3F]
        else:
            out += ch
    return out


# Summary information: property ids and their types.
PID_CODEPAGE, PID_TEMPLATE, PID_REVNUMBER, PID_CREATE_DTM, PID_LASTSAVE_DTM = 1, 7, 9, 12, 13
VT_I2, VT_LPSTR, VT_FILETIME = 2, 30, 64


def finish_summary(data, texts, package_code, when):
    """The summary stream with its codepage, template language, package code and times
    set, and stand-ins replaced; every value keeps its size."""
    data = bytearray(data)
    section = struct.unpack_from("<I", data, 44)[0]
    count = struct.unpack_from("<I", data, section + 4)[0]
    for i in range(count):
        pid, offset = struct.unpack_from("<II", data, section + 8 + 8 * i)
        at = section + offset
        kind = struct.unpack_from("<I", data, at)[0]
        if pid == PID_CODEPAGE and kind == VT_I2:
            struct.pack_into("<H", data, at + 4, CODEPAGE)
        elif kind == VT_LPSTR:
            size = struct.unpack_from("<I", data, at + 4)[0]
            value = bytes(data[at + 8:at + 8 + size])
            if pid == PID_REVNUMBER:
                new = ("{%s}" % str(package_code).upper()).encode() + b"\0"
            elif pid == PID_TEMPLATE:
                new = value.replace(b";1033", b";1032")
            else:
                new = value
                for stand_in, text in texts.items():
                    new = new.replace(stand_in, text)
            if len(new) != size:
                fail(f"summary property {pid} would change size")
            data[at + 8:at + 8 + size] = new
        elif pid in (PID_CREATE_DTM, PID_LASTSAVE_DTM) and kind == VT_FILETIME:
            # 100-nanosecond intervals since 1601.
            struct.pack_into("<Q", data, at + 4, (when + 11644473600) * 10_000_000)
    return bytes(data)


def finish(package, texts, when):
    ole = olefile.OleFileIO(str(package), write_mode=True)
    streams = {stream_name(entry[0]): "/".join(entry) for entry in ole.listdir()}
    for needed in ("!_StringPool", "!_StringData", "\x05SummaryInformation"):
        if needed not in streams:
            fail(f"{package} has no stream {needed!r}")

    # The string pool's header: the codepage in the low 16 bits, then a flag to keep.
    pool = bytearray(ole.openstream(streams["!_StringPool"]).read())
    struct.pack_into("<H", pool, 0, CODEPAGE)
    ole.write_stream(streams["!_StringPool"], bytes(pool))
    strings = ole.openstream(streams["!_StringData"]).read()
    for stand_in, text in texts.items():
        if strings.count(stand_in) != 1:
            fail(f"{stand_in.decode()} is in the string data {strings.count(stand_in)} times")
        strings = strings.replace(stand_in, text)
    ole.write_stream(streams["!_StringData"], strings)

    # The package code names these bytes: a digest of every other stream.
    digest = hashlib.sha256()
    for name in sorted(n for n in streams if n != "\x05SummaryInformation"):
        digest.update(name.encode("utf-8", "surrogatepass"))
        digest.update(ole.openstream(streams[name]).read())
    package_code = uuid.uuid5(UPGRADE_CODE, digest.hexdigest())
    summary = streams["\x05SummaryInformation"]
    ole.write_stream(summary, finish_summary(ole.openstream(summary).read(), texts, package_code, when))
    ole.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True, type=Path)
    parser.add_argument("--version", required=True)
    parser.add_argument("--icon", required=True, type=Path)
    parser.add_argument("--out", required=True, type=Path)
    args = parser.parse_args()
    work = args.dir / "msi"
    work.mkdir(exist_ok=True)
    stage = args.dir / "stage"

    # wixl takes the sources' paths relative to its working folder, the package folder.
    main_source, texts = with_stand_ins((HERE / "ormelid.wxs").read_text(encoding="utf-8"))
    (work / "ormelid.wxs").write_text(main_source, encoding="utf-8")
    (work / "files.wxs").write_text(files_source(stage), encoding="utf-8")
    (work / "ormelid.ico").write_bytes(args.icon.read_bytes())
    when = int(os.environ.get("SOURCE_DATE_EPOCH", "0"))
    product_code = str(uuid.uuid5(UPGRADE_CODE, args.version)).upper()
    out = args.out.resolve()
    out.unlink(missing_ok=True)
    result = subprocess.run(["wixl", "--arch", "x64", "-D", f"Version={args.version}",
                             "-D", f"ProductCode={product_code}", "-D", "Icon=msi/ormelid.ico",
                             "-o", str(out), "msi/ormelid.wxs", "msi/files.wxs"],
                            cwd=args.dir, capture_output=True, text=True,
                            # The cabinet keeps each file's time as a local time.
                            env=dict(os.environ, TZ="UTC"))
    if result.returncode != 0 or not out.exists():
        fail(f"wixl failed:\n{result.stdout}{result.stderr}")
    finish(out, texts, when)


if __name__ == "__main__":
    main()
