#!/usr/bin/env python3
"""The product's keys in a `reg export` of HKLM\\Software\\Classes, for comparing registrations.

    package_registry.py keys IDL_DIR EXPORT.reg     one line per key and per value, sorted
    package_registry.py progids IDL_DIR EXPORT.reg  the ProgIDs of its classes
    package_registry.py appids IDL_DIR EXPORT.reg   the AppID keys of its classes (AppID\...)
    package_registry.py identifiers IDL_DIR         the classes, libraries and interfaces found
    package_registry.py rows IDL_DIR EXPORT.reg HKLM|HKCU
        the product's keys and values under that root's Software\\Classes (the export may hold
        more), named below it and without the view: one line per key and per value, sorted
    package_registry.py overlay LOWER UPPER
        two such lists as one: a value of UPPER replaces LOWER's of the same key and name
    package_registry.py changes IDL_DIR BEFORE.reg AFTER.reg
        every key outside the product's that AFTER adds (+), drops (-) or holds other values in
        (~), one a line

The product is identified by what its IDL files declare (every .idl below component/): the CLSID,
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
# The classes roots of an export: of a whole hive, the 32-bit view of HKLM's also under
# Software\Wow6432Node\Classes.
CLASSES_ROOTS = {
    "HKLM": ("hkey_local_machine\\software\\classes\\",
             "hkey_local_machine\\software\\wow6432node\\classes\\"),
    "HKCU": ("hkey_current_user\\software\\classes\\",),
}
APPID_VALUE = re.compile(r'"appid"="(\{[0-9a-f-]{36}\})"')


def declarations(idl_dir):
    found = []
    for path in sorted(glob.glob(os.path.join(idl_dir, "**", "*.idl"), recursive=True)):
        with open(path, encoding="utf-8") as idl:
            for match in DECLARATION.finditer(idl.read()):
                kind, name = match.group(3), match.group(4)
                creatable = not re.search(r"\bnoncreatable\b", match.group(1))
                found.append((kind, name, "{" + match.group(2).upper() + "}", creatable))
    if not found:
        sys.exit(f"no declarations found in {idl_dir}/**/*.idl")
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


def view_free(key, roots=(ROOT,)):
    """The key below a classes root, lower-cased, with the 32-bit view's node taken away."""
    lowered = key.lower()
    root = next((root for root in roots if lowered.startswith(root)), None)
    if root is None:
        return None
    relative = lowered[len(root):]
    if relative.startswith("wow6432node\\"):
        relative = relative[len("wow6432node\\"):]
    return relative


def product_keys(idl_dir, export_path, roots=(ROOT,)):
    keys = read_export(export_path)

    def relative_of(key):
        return view_free(key, roots)

    owned = {(IDENTIFIED_KEYS[kind], guid.lower()) for kind, _, guid, _ in declarations(idl_dir)}
    classes = {guid for kind, guid in owned if kind == "clsid"}

    def top(key):
        relative = relative_of(key)
        if relative is None:
            return None
        parts = relative.split("\\")
        return tuple(parts[:2]) if len(parts) >= 2 else None

    # ProgIDs: top-level keys whose CLSID key names one of the classes.
    progids = set()
    for key, values in keys.items():
        relative = relative_of(key)
        if relative and relative.count("\\") == 1 and relative.endswith("\\clsid"):
            if any(v.lower() in (f'@="{c}"' for c in classes) for v in values):
                progids.add(relative.split("\\")[0])
    # AppIDs: those the class keys name in their AppID value, with the executables mapped to them.
    named = set()
    for key, values in keys.items():
        relative = relative_of(key)
        if relative and relative.count("\\") == 1 and top(key) in owned and top(key)[0] == "clsid":
            named.update(match.group(1) for match in map(APPID_VALUE.fullmatch, map(str.lower, values))
                         if match)
    present = {relative_of(key) for key in keys}
    appids = {"appid\\" + guid for guid in named} & present
    for key, values in keys.items():
        relative = relative_of(key)
        if relative and relative.count("\\") == 1 and relative.startswith("appid\\"):
            matches = (APPID_VALUE.fullmatch(value.lower()) for value in values)
            if any(match and match.group(1) in named for match in matches):
                appids.add(relative)
    lines = []
    for key, values in keys.items():
        relative = relative_of(key)
        if relative is None:
            continue
        if (top(key) in owned or relative.split("\\")[0] in progids
                or "\\".join(relative.split("\\")[:2]) in appids):
            lines.append(f"[{key.lower()}]")
            lines.extend(f"[{key.lower()}]\t{value}" for value in values)
    return sorted(lines), sorted(progids), sorted(appids)


def rows(idl_dir, export_path, root):
    """The product's keys and values below the root's classes, whatever the view."""
    roots = CLASSES_ROOTS[root]
    lines = set()
    for line in product_keys(idl_dir, export_path, roots)[0]:
        key, _, value = line.partition("\t")
        relative = "[" + view_free(key[1:-1], roots) + "]"
        lines.add(relative + ("\t" + value if value else ""))
    return sorted(lines)


def value_name(line):
    """(key, value name) of a rows line, with None as the name of a key's own line."""
    key, _, value = line.partition("\t")
    if not value:
        return key, None
    name = "@" if value.startswith("@") else value[:value.index('"=') + 1].lower()
    return key, name


def overlay(lower_path, upper_path):
    merged = {}
    for path in (lower_path, upper_path):
        with open(path, encoding="utf-8") as lines:
            for line in lines.read().splitlines():
                merged[value_name(line)] = line
    return sorted(merged.values())


def changes(idl_dir, before_path, after_path):
    roots = CLASSES_ROOTS["HKLM"] + CLASSES_ROOTS["HKCU"]
    product = {line.partition("\t")[0][1:-1]
               for path in (before_path, after_path)
               for line in product_keys(idl_dir, path, roots)[0]}
    before, after = read_export(before_path), read_export(after_path)
    before = {key: values for key, values in before.items() if key.lower() not in product}
    after = {key: values for key, values in after.items() if key.lower() not in product}
    lowered_before = {key.lower(): sorted(values) for key, values in before.items()}
    lowered_after = {key.lower(): sorted(values) for key, values in after.items()}
    found = [f"+[{key}]" for key in after if key.lower() not in lowered_before]
    found += [f"-[{key}]" for key in before if key.lower() not in lowered_after]
    found += [f"~[{key}]" for key in after if key.lower() in lowered_before
              and lowered_before[key.lower()] != lowered_after[key.lower()]]
    return sorted(found, key=lambda line: line[1:].lower())


def main():
    if len(sys.argv) == 4 and sys.argv[1] in ("keys", "progids", "appids"):
        found = dict(zip(("keys", "progids", "appids"), product_keys(sys.argv[2], sys.argv[3])))
        print("".join(line + "\n" for line in found[sys.argv[1]]), end="")
    elif len(sys.argv) == 5 and sys.argv[1] == "rows" and sys.argv[4] in CLASSES_ROOTS:
        print("".join(line + "\n" for line in rows(*sys.argv[2:5])), end="")
    elif len(sys.argv) == 4 and sys.argv[1] == "overlay":
        print("".join(line + "\n" for line in overlay(*sys.argv[2:4])), end="")
    elif len(sys.argv) == 5 and sys.argv[1] == "changes":
        print("".join(line + "\n" for line in changes(*sys.argv[2:5])), end="")
    elif len(sys.argv) == 3 and sys.argv[1] == "identifiers":
        # A class that clients cannot create (one a member returns) has no key of its own.
        for kind, name, guid, creatable in declarations(sys.argv[2]):
            if kind != "coclass" or creatable:
                print(f"{IDENTIFIED_KEYS[kind]}\t{guid}\t{name}")
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
