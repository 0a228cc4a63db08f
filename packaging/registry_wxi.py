#!/usr/bin/env python3
"""Turns the registration rows (registry.rows) into WiX RegistryValue elements for one view.

    registry_wxi.py ROWS VIEW machine|user OUTPUT.wxi [all|classes|libraries]

machine: the rows as they are, under HKEY_LOCAL_MACHINE (what /RegServer writes); user: the rows
that /RegServerPerUser writes, under HKEY_CURRENT_USER (see user_rows). classes: only the rows of
the classes, their ProgIDs and AppIDs; libraries: only those of the type libraries and interfaces;
all (the default): both.
The output goes inside a component of morvaneCom.wxs: one row is the component's key path (the
first; for user, the first below a key that 64-bit Windows redirects, which is the view's own),
and every top key the rows touch gets a row that removes it, with what lies below, on uninstall.
"""
import sys
from xml.sax.saxutils import quoteattr

CLASSES = "Software\\Classes\\"
# Keys whose second level belongs to the product; any other top key (a ProgID) belongs whole.
KEYS_BY_IDENTIFIER = {"clsid", "typelib", "interface", "appid"}
# Below HKEY_CURRENT_USER\Software\Classes as below HKLM's, 64-bit Windows keeps these in each
# view ("Registry Keys Affected by WOW64"); the rest of the classes is one key for both.
REDIRECTED_KEYS = {"clsid", "interface"}
ROOTS = {"machine": "HKLM", "user": "HKCU"}
LIBRARY_KEYS = {"typelib", "interface"}
PARTS = {"all": lambda key: True,
         "classes": lambda key: first_part(key) not in LIBRARY_KEYS,
         "libraries": lambda key: first_part(key) in LIBRARY_KEYS}
# What the rows' placeholders are in the Windows Installer's formatted text: the server's File
# and the Kelvora folder that holds its folder, both declared in morvaneCom.wxs.
PLACEHOLDERS = {"{exe}": "[#ServerExe]", "{folder}": "[KelvoraFolder]morvaneCom"}


def read_rows(path):
    rows = []
    with open(path, encoding="utf-8") as lines:
        for number, line in enumerate(lines, 1):
            line = line.rstrip("\n")
            if not line.strip() or line.startswith("#"):
                continue
            fields = line.split("\t")
            if len(fields) != 4 or fields[0] not in ("32", "64"):
                sys.exit(f"{path}:{number}: expected VIEW<TAB>KEY<TAB>NAME<TAB>DATA")
            rows.append(fields)
    return rows


def formatted(data):
    """Literal text as the installer's formatted text, with the placeholders substituted."""
    text = data.replace("[", "\x00").replace("]", "\x01")
    text = text.replace("\x00", "[\\[]").replace("\x01", "[\\]]")
    for placeholder, value in PLACEHOLDERS.items():
        text = text.replace(placeholder, value)
    # A leading # would make the value a number; ## keeps it a string.
    return "#" + text if text.startswith("#") else text


def first_part(key):
    return key.split("\\")[0].lower()


def user_rows(rows, view):
    """The rows /RegServerPerUser writes in a view: those of /RegServer, less
    - the AppID and the classes' AppID values: COM reads an AppID from HKLM alone ("RunAs");
    - in the 64-bit view, ProxyStubClsid: there the server writes its library's and interfaces'
      keys itself, and those hold ProxyStubClsid32 only; ProxyStubClsid comes from the platform's
      RegisterTypeLibForUser, which writes the 32-bit server's own view (/RegServer's rows have it
      in both views because Wine's RegisterTypeLib writes both)."""
    kept = []
    for row in rows:
        _, key, name, _ = row
        if first_part(key) == "appid" or (first_part(key) == "clsid" and name.lower() == "appid"):
            continue
        if view == "64" and key.lower().endswith("\\proxystubclsid"):
            continue
        kept.append(row)
    return kept


def key_path_index(rows, scope):
    if scope == "user":
        for index, (_, key, _, _) in enumerate(rows):
            if first_part(key) in REDIRECTED_KEYS:
                return index
    return 0


def top_key(key):
    parts = key.split("\\")
    depth = 2 if parts[0].lower() in KEYS_BY_IDENTIFIER else 1
    return "\\".join(parts[:depth])


def binary(data):
    """hex:BYTES as the Registry table's binary value, or None for any other data."""
    if not data.startswith("hex:"):
        return None
    digits = data[len("hex:"):]
    bytes.fromhex(digits)  # refuses anything that is not whole bytes in hexadecimal
    # wixl 0.101 copies a binary Value into the table as it is, so the "#x" prefix that marks
    # binary data there ("Registry Table", Value) is written here.
    return "#x" + digits.upper()


def element(root, key, name, value, key_path=False, value_type="string"):
    attributes = [f'Root="{root}"', f"Key={quoteattr(CLASSES + key)}"]
    if name is not None:
        attributes.append(f"Name={quoteattr(name)}")
    attributes += [f'Type="{value_type}"', f"Value={quoteattr(value)}"]
    if key_path:
        attributes.append('KeyPath="yes"')
    return "  <RegistryValue " + " ".join(attributes) + "/>"


def main():
    if len(sys.argv) not in (5, 6) or sys.argv[3] not in ROOTS or \
            (len(sys.argv) == 6 and sys.argv[5] not in PARTS):
        sys.exit(__doc__)
    rows_path, view, scope, output_path = sys.argv[1:5]
    in_part = PARTS[sys.argv[5] if len(sys.argv) == 6 else "all"]
    root = ROOTS[scope]
    rows = [row for row in read_rows(rows_path) if row[0] == view and in_part(row[1])]
    if scope == "user":
        rows = user_rows(rows, view)
    if not rows:
        sys.exit(f"{rows_path}: no rows for view {view} in {output_path}")
    key_path = key_path_index(rows, scope)
    lines = ['<?xml version="1.0" encoding="utf-8"?>',
             f"<!-- Generated from {rows_path.rsplit('/', 1)[-1]}: do not edit. -->",
             '<Include xmlns="http://schemas.microsoft.com/wix/2006/wi">']
    for index, (_, key, name, data) in enumerate(rows):
        name = None if name == "@" else name
        hex_value = binary(data)
        if hex_value is not None:
            lines.append(element(root, key, name, hex_value, index == key_path, value_type="binary"))
        else:
            lines.append(element(root, key, name, formatted(data), index == key_path))
    # Name "-" with no value: the key and its subkeys go when the component is uninstalled.
    for key in dict.fromkeys(top_key(row[1]) for row in rows):
        lines.append(element(root, key, "-", ""))
    lines.append("</Include>")
    with open(output_path, "w", encoding="utf-8") as output:
        output.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
