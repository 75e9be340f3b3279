#!/usr/bin/python3
"""Reads the application manifest out of a Windows program (its RT_MANIFEST resource,
found by walking the PE image's resource directory) and checks what Windows will read
in it before the program runs.

usage: manifest_check.py PROGRAM.exe
"""
import struct
import sys
import xml.etree.ElementTree as ET

RT_MANIFEST = 24
CREATEPROCESS_MANIFEST_RESOURCE_ID = 1


class Image:
    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise ValueError("not a PE image (no MZ header)")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("not a PE image (no PE signature)")
        sections, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
        optional = pe + 24
        magic = struct.unpack_from("<H", data, optional)[0]
        directories = optional + (112 if magic == 0x20B else 96)
        self.resource_rva, self.resource_size = struct.unpack_from("<II", data, directories + 2 * 8)
        self.sections = []
        table = optional + optional_size
        for i in range(sections):
            virtual_size, rva, raw_size, raw_offset = struct.unpack_from("<IIII", data, table + 40 * i + 8)
            self.sections.append((rva, max(virtual_size, raw_size), raw_offset))

    def offset(self, rva):
        for start, size, raw in self.sections:
            if start <= rva < start + size:
                return raw + rva - start
        raise ValueError("address 0x%x lies in no section" % rva)

    def entries(self, directory_rva):
        """(id or None for a named entry, rva of the entry's data or subdirectory, is_directory)"""
        at = self.offset(self.resource_rva + directory_rva)
        named, numbered = struct.unpack_from("<12xHH", self.data, at)
        for i in range(named + numbered):
            name, target = struct.unpack_from("<II", self.data, at + 16 + 8 * i)
            yield (None if name & 0x80000000 else name), target & 0x7FFFFFFF, bool(target & 0x80000000)

    def resource(self, type_id, name_id):
        """The bytes of the first language of resource name_id of type type_id."""
        if not self.resource_rva:
            return None
        for tid, types, _ in self.entries(0):
            if tid != type_id:
                continue
            for nid, languages, _ in self.entries(types):
                if nid != name_id:
                    continue
                for _, leaf, is_directory in self.entries(languages):
                    if is_directory:
                        continue
                    rva, size = struct.unpack_from("<II", self.data, self.offset(self.resource_rva + leaf))
                    at = self.offset(rva)
                    return self.data[at:at + size]
        return None


NS = {
    "v1": "urn:schemas-microsoft-com:asm.v1",
    "v3": "urn:schemas-microsoft-com:asm.v3",
    "compat": "urn:schemas-microsoft-com:compatibility.v1",
    "ws2005": "http://schemas.microsoft.com/SMI/2005/WindowsSettings",
    "ws2016": "http://schemas.microsoft.com/SMI/2016/WindowsSettings",
}
WINDOWS_10_AND_11 = "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"


def check(manifest):
    """The list of what is wrong with the manifest; empty when nothing is."""
    problems = []
    try:
        root = ET.fromstring(manifest)
    except ET.ParseError as e:
        return ["the manifest is no well-formed XML: %s" % e]
    if root.tag != "{%s}assembly" % NS["v1"] or root.get("manifestVersion") != "1.0":
        problems.append("the root is not an assembly of manifest version 1.0: %s" % root.tag)
    levels = root.findall("v3:trustInfo/v3:security/v3:requestedPrivileges/v3:requestedExecutionLevel", NS)
    if [(e.get("level"), e.get("uiAccess")) for e in levels] != [("asInvoker", "false")]:
        problems.append("the execution level is not asInvoker alone, without uiAccess: %s"
                        % [e.attrib for e in levels])
    systems = [e.get("Id", "").lower() for e in root.findall("compat:compatibility/compat:application/compat:supportedOS", NS)]
    if WINDOWS_10_AND_11 not in systems:
        problems.append("Windows 10 and 11 are not among the supported systems: %s" % systems)
    settings = root.find("v3:application/v3:windowsSettings", NS)
    if settings is None:
        return problems + ["no windowsSettings"]

    def text(namespace, name):
        e = settings.find("%s:%s" % (namespace, name), NS)
        return None if e is None else (e.text or "").strip()

    awareness = [v.strip() for v in (text("ws2016", "dpiAwareness") or "").split(",")]
    if awareness[:1] != ["PerMonitorV2"]:
        problems.append("dpiAwareness does not ask for PerMonitorV2 first: %s" % awareness)
    # Systems before Windows 10 1607 read dpiAware alone: per monitor there as well.
    if (text("ws2005", "dpiAware") or "").lower() != "true/pm":
        problems.append("dpiAware is not true/pm: %s" % text("ws2005", "dpiAware"))
    if (text("ws2016", "longPathAware") or "").lower() != "true":
        problems.append("longPathAware is not true: %s" % text("ws2016", "longPathAware"))
    return problems


def main():
    with open(sys.argv[1], "rb") as f:
        image = Image(f.read())
    manifest = image.resource(RT_MANIFEST, CREATEPROCESS_MANIFEST_RESOURCE_ID)
    if manifest is None:
        print("FAIL: %s has no RT_MANIFEST resource with ID 1" % sys.argv[1])
        return 1
    problems = check(manifest)
    for problem in problems:
        print("FAIL: " + problem)
    if problems:
        print(manifest.decode("utf-8", "replace"))
        return 1
    print("manifest: asInvoker, Windows 10/11, PerMonitorV2 (true/pm before), long paths")
    return 0


if __name__ == "__main__":
    sys.exit(main())
