#!/usr/bin/env python3
"""Turns the registration rows (registry.rows) into WiX RegistryValue elements for one view.

    registry_wxi.py ROWS VIEW OUTPUT.wxi

The output goes inside a component of morvaneCom.wxs: the first row is the component's key path,
and every top key the rows touch gets a row that removes it, with what lies below, on uninstall.
"""
import sys
from xml.sax.saxutils import quoteattr

CLASSES = "Software\\Classes\\"
# Keys whose second level belongs to the product; any other top key (a ProgID) belongs whole.
KEYS_BY_IDENTIFIER = {"clsid", "typelib", "interface", "appid"}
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


def element(key, name, value, key_path=False, value_type="string"):
    attributes = ['Root="HKLM"', f"Key={quoteattr(CLASSES + key)}"]
    if name is not None:
        attributes.append(f"Name={quoteattr(name)}")
    attributes += [f'Type="{value_type}"', f"Value={quoteattr(value)}"]
    if key_path:
        attributes.append('KeyPath="yes"')
    return "  <RegistryValue " + " ".join(attributes) + "/>"


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    rows_path, view, output_path = sys.argv[1:]
    rows = [row for row in read_rows(rows_path) if row[0] == view]
    if not rows:
        sys.exit(f"{rows_path}: no rows for view {view}")
    lines = ['<?xml version="1.0" encoding="utf-8"?>',
             f"<!-- Generated from {rows_path.rsplit('/', 1)[-1]}: do not edit. -->",
             '<Include xmlns="http://schemas.microsoft.com/wix/2006/wi">']
    for index, (_, key, name, data) in enumerate(rows):
        name = None if name == "@" else name
        hex_value = binary(data)
        if hex_value is not None:
            lines.append(element(key, name, hex_value, index == 0, value_type="binary"))
        else:
            lines.append(element(key, name, formatted(data), index == 0))
    # Name "-" with no value: the key and its subkeys go when the component is uninstalled.
    for key in dict.fromkeys(top_key(row[1]) for row in rows):
        lines.append(element(key, "-", ""))
    lines.append("</Include>")
    with open(output_path, "w", encoding="utf-8") as output:
        output.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
