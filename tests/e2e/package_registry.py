#!/usr/bin/env python3
"""The product's keys in a `reg export` of HKLM\\Software\\Classes, for comparing registrations.

    package_registry.py keys IDL_DIR EXPORT.reg     one line per key and per value, sorted
    package_registry.py progids IDL_DIR EXPORT.reg  the ProgIDs of its classes
    package_registry.py appids IDL_DIR EXPORT.reg   the AppID keys of its classes (AppID\...)
    package_registry.py identifiers IDL_DIR         the classes, libraries and interfaces found

The product is identified by what its IDL files declare (every component/*.idl): the CLSID,
TypeLib and Interface keys of its coclasses, libraries and interfaces, in either registry view
(a 64-bit prefix keeps the 32-bit view under Wow6432Node), every ProgID whose CLSID is one of
its classes, every AppID one of its classes names and the executables' keys mapped to such an
AppID. Key names compare case-insensitively, as the registry does; values exactly.
"""
import glob
import os
import re
import sys

DECLARATION = re.compile(
    r"\[([^\[\]]*?\buuid\(\s*([0-9A-Fa-f-]{36})\s*\)[^\[\]]*)\]\s*"
    r"(library|coclass|interface|dispinterface)\s+(\w+)")
IDENTIFIED_KEYS = {"coclass": "clsid", "library": "typelib",
                   "interface": "interface", "dispinterface": "interface"}
ROOT = "hkey_local_machine\\software\\classes\\"
APPID_VALUE = re.compile(r'"appid"="(\{[0-9a-f-]{36}\})"')


def declarations(idl_dir):
    found = []
    for path in sorted(glob.glob(os.path.join(idl_dir, "*.idl"))):
        with open(path, encoding="utf-8") as idl:
            for match in DECLARATION.finditer(idl.read()):
                kind, name = match.group(3), match.group(4)
                creatable = not re.search(r"\bnoncreatable\b", match.group(1))
                found.append((kind, name, "{" + match.group(2).upper() + "}", creatable))
    if not found:
        sys.exit(f"no declarations found in {idl_dir}/*.idl")
    return found


def read_export(path):
    """{key: [value line, ...]} of a .reg file (UTF-16, as reg export writes it)."""
    with open(path, "rb") as raw:
        text = raw.read().decode("utf-16").replace("\r", "")
    keys, key = {}, None
    pending = ""
    for line in text.split("\n"):
        if pending:
            line, pending = pending + line.lstrip(), ""
        if line.endswith("\\") and key is not None and not line.startswith("["):
            pending = line[:-1]  # a hex value continued on the next line
            continue
        if line.startswith("[") and line.endswith("]"):
            key = line[1:-1]
            keys.setdefault(key, [])
        elif line and key is not None and (line.startswith("@") or line.startswith('"')):
            keys[key].append(line)
    return keys


def view_free(key):
    """The key below the classes root, lower-cased, with the 32-bit view's node taken away."""
    lowered = key.lower()
    if not lowered.startswith(ROOT):
        return None
    relative = lowered[len(ROOT):]
    if relative.startswith("wow6432node\\"):
        relative = relative[len("wow6432node\\"):]
    return relative


def product_keys(idl_dir, export_path):
    keys = read_export(export_path)
    owned = {(IDENTIFIED_KEYS[kind], guid.lower()) for kind, _, guid, _ in declarations(idl_dir)}
    classes = {guid for kind, guid in owned if kind == "clsid"}

    def top(key):
        relative = view_free(key)
        if relative is None:
            return None
        parts = relative.split("\\")
        return tuple(parts[:2]) if len(parts) >= 2 else None

    # ProgIDs: top-level keys whose CLSID key names one of the classes.
    progids = set()
    for key, values in keys.items():
        relative = view_free(key)
        if relative and relative.count("\\") == 1 and relative.endswith("\\clsid"):
            if any(v.lower() in (f'@="{c}"' for c in classes) for v in values):
                progids.add(relative.split("\\")[0])
    # AppIDs: those the class keys name in their AppID value, with the executables mapped to them.
    named = set()
    for key, values in keys.items():
        relative = view_free(key)
        if relative and relative.count("\\") == 1 and top(key) in owned and top(key)[0] == "clsid":
            named.update(match.group(1) for match in map(APPID_VALUE.fullmatch, map(str.lower, values))
                         if match)
    present = {view_free(key) for key in keys}
    appids = {"appid\\" + guid for guid in named} & present
    for key, values in keys.items():
        relative = view_free(key)
        if relative and relative.count("\\") == 1 and relative.startswith("appid\\"):
            matches = (APPID_VALUE.fullmatch(value.lower()) for value in values)
            if any(match and match.group(1) in named for match in matches):
                appids.add(relative)
    lines = []
    for key, values in keys.items():
        relative = view_free(key)
        if relative is None:
            continue
        if (top(key) in owned or relative.split("\\")[0] in progids
                or "\\".join(relative.split("\\")[:2]) in appids):
            lines.append(f"[{key.lower()}]")
            lines.extend(f"[{key.lower()}]\t{value}" for value in values)
    return sorted(lines), sorted(progids), sorted(appids)


def main():
    if len(sys.argv) == 4 and sys.argv[1] in ("keys", "progids", "appids"):
        found = dict(zip(("keys", "progids", "appids"), product_keys(sys.argv[2], sys.argv[3])))
        print("".join(line + "\n" for line in found[sys.argv[1]]), end="")
    elif len(sys.argv) == 3 and sys.argv[1] == "identifiers":
        # A class that clients cannot create (one a member returns) has no key of its own.
        for kind, name, guid, creatable in declarations(sys.argv[2]):
            if kind != "coclass" or creatable:
                print(f"{IDENTIFIED_KEYS[kind]}\t{guid}\t{name}")
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
