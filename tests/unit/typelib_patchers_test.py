#!/usr/bin/env python3
"""The type libraries' post-build patchers change only what they are for.

typelib_patchers_test.py IDL_DIR WIDL [WIDL_FLAGS...]

Builds each library with widl into a scratch directory, runs the patchers over it in the build's
order, and after each patcher reads every function record again: its help string (the text, not
only its offset) and every other byte of the record must be as widl wrote it, except the fields
that patcher rewrites (a Double parameter's default-value slot, a result parameter's name). The
library's and every type's help string must stay too. The runner's library must describe its
library, each type and each member in the first place, or there would be nothing to keep.
Exits with 0 when every check passed, 1 otherwise.

The reader here is the test's own, not the patchers': a mistake in their walk of the file must
not hide itself.
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))
DOUBLE_DEFAULTS = os.path.join(SOURCE, "component", "runner", "double_defaults.py")
UNNAME_RESULTS = os.path.join(SOURCE, "component", "unname_results.py")

# Each library, with the patchers the build runs over it, in its order.
LIBRARIES = [
    ("morvaneCom.idl", [UNNAME_RESULTS], False),
    (os.path.join("runner", "morvaneRunner.idl"), [DOUBLE_DEFAULTS, UNNAME_RESULTS], True),
]

HEADER_SIZE = 0x54
HELP_DLL_FLAG = 0x100
LIBRARY_HELP_STRING = 0x24
SEGMENT_ENTRY = 16
TYPEINFO_SEGMENT, NAME_SEGMENT, STRING_SEGMENT = 0, 7, 8
TYPE_NAME, TYPE_HELP_STRING = 0x34, 0x3C
FIXED_RECORD = 0x18  # up to the optional fields, of which the help string is the second
HELP_STRING_FIELD = 0x1C
FUNCTION_HAS_DEFAULTS = 0x1000
PARAMETER = 12
DOUBLE_TYPE = 0x80050005
PARAMFLAG_FRETVAL = 0x8


def text_at(data, segment, offset, name_table):
    """A name (after its 12-byte introduction) or a string (after its 16-bit length)."""
    if offset < 0:
        return None
    start = segment + offset
    if name_table:
        length = data[start + 8]
        return data[start + 12:start + 12 + length].decode("latin-1")
    length, = struct.unpack_from("<H", data, start)
    return data[start + 2:start + 2 + length].decode("latin-1")


class Library:
    def __init__(self, data):
        self.data = data
        magic, = struct.unpack_from("<i", data, 0)
        if magic != 0x5446534D:
            raise ValueError("not an MSFT type library")
        varflags, = struct.unpack_from("<i", data, 0x14)
        count, = struct.unpack_from("<i", data, 0x20)
        at = HEADER_SIZE + (4 if varflags & HELP_DLL_FLAG else 0)
        self.typeinfo_offsets = struct.unpack_from("<%di" % count, data, at)
        directory = at + 4 * count

        def segment(index):
            return struct.unpack_from("<i", data, directory + SEGMENT_ENTRY * index)[0]
        self.typeinfos, self.names, self.strings = (
            segment(TYPEINFO_SEGMENT), segment(NAME_SEGMENT), segment(STRING_SEGMENT))

    def string(self, offset):
        return text_at(self.data, self.strings, offset, name_table=False)

    def name(self, offset):
        return text_at(self.data, self.names, offset, name_table=True)

    def help_string(self):
        return self.string(struct.unpack_from("<i", self.data, LIBRARY_HELP_STRING)[0])

    def types(self):
        """(name, help string, [function records]) of each type, in order."""
        for typeinfo in self.typeinfo_offsets:
            base = self.typeinfos + typeinfo
            _, members_at = struct.unpack_from("<2i", self.data, base)
            function_count = struct.unpack_from("<i", self.data, base + 0x18)[0] & 0xFFFF
            name = self.name(struct.unpack_from("<i", self.data, base + TYPE_NAME)[0])
            help_string = self.string(struct.unpack_from("<i", self.data, base + TYPE_HELP_STRING)[0])
            records = []
            record = members_at + 4  # after the length of the member data
            for _ in range(function_count if members_at >= 0 else 0):
                size = struct.unpack_from("<i", self.data, record)[0] & 0xFFFF
                records.append(self.function(record, size))
                record += size
            yield name, help_string, records

    def function(self, record, size):
        data = self.data
        flags, = struct.unpack_from("<i", data, record + 0x10)
        arguments, = struct.unpack_from("<h", data, record + 0x14)
        parameters = size - PARAMETER * arguments
        defaults = parameters - 4 * arguments if flags & FUNCTION_HAS_DEFAULTS else parameters
        help_offset = (struct.unpack_from("<i", data, record + HELP_STRING_FIELD)[0]
                       if defaults - FIXED_RECORD >= 8 else -1)
        # The fields a patcher may rewrite, as offsets in the record.
        default_slots, result_names = [], []
        for index in range(arguments):
            at = parameters + PARAMETER * index
            descriptor, _, parameter_flags = struct.unpack_from("<Iii", data, record + at)
            if defaults != parameters and descriptor == DOUBLE_TYPE:
                default_slots.append(defaults + 4 * index)
            if parameter_flags & PARAMFLAG_FRETVAL:
                result_names.append(at + 4)
        return {
            "bytes": bytes(data[record:record + size]),
            "help": self.string(help_offset),
            "rewritable": {DOUBLE_DEFAULTS: default_slots, UNNAME_RESULTS: result_names},
        }


def masked(record, fields):
    """The record's bytes with the given 4-byte fields blanked out."""
    data = bytearray(record["bytes"])
    for at in fields:
        data[at:at + 4] = b"\xff" * 4
    return bytes(data)


class Checks:
    def __init__(self):
        self.failures = 0

    def fail(self, text):
        self.failures += 1
        print("FAILED: " + text)

    def described(self, library, what):
        """The library, each type and each member have a help string of their own."""
        if not library.help_string():
            self.fail(what + ": the library has no help string")
        members = 0
        for name, help_string, records in library.types():
            if not help_string or help_string == name:
                self.fail("%s: type %s has no help string of its own" % (what, name))
            for index, record in enumerate(records):
                members += 1
                if not record["help"]:
                    self.fail("%s: member %d of %s has no help string" % (what, index, name))
        if members == 0:
            self.fail(what + ": no members read")

    def kept(self, before, after, patcher, what):
        """What the patcher must keep: every help string, every byte it is not there to change."""
        stage = "%s after %s" % (what, os.path.basename(patcher))
        if before.help_string() != after.help_string():
            self.fail("%s: the library's help string %r became %r"
                      % (stage, before.help_string(), after.help_string()))
        old_types, new_types = list(before.types()), list(after.types())
        if len(old_types) != len(new_types):
            return self.fail("%s: %d types became %d" % (stage, len(old_types), len(new_types)))
        for (name, old_help, old_records), (_, new_help, new_records) in zip(old_types, new_types):
            if old_help != new_help:
                self.fail("%s: the help string of %s, %r, became %r" % (stage, name, old_help, new_help))
            if len(old_records) != len(new_records):
                self.fail("%s: %s's %d members became %d"
                          % (stage, name, len(old_records), len(new_records)))
                continue
            for index, (old, new) in enumerate(zip(old_records, new_records)):
                member = "%s: member %d of %s" % (stage, index, name)
                if old["help"] != new["help"]:
                    self.fail("%s: its help string %r became %r" % (member, old["help"], new["help"]))
                fields = old["rewritable"][patcher]
                if masked(old, fields) != masked(new, fields):
                    self.fail(member + ": bytes it is not there to change have changed")


def main(idl_dir, widl):
    checks = Checks()
    scratch = tempfile.mkdtemp(prefix="typelib_patchers.")
    try:
        for idl, patchers, described in LIBRARIES:
            what = os.path.basename(idl)
            library_file = os.path.join(scratch, what + ".tlb")
            subprocess.run(widl + ["-t", "-o", library_file, os.path.join(idl_dir, idl)],
                           check=True, stderr=subprocess.DEVNULL)
            with open(library_file, "rb") as written:
                before = Library(written.read())
            if described:
                checks.described(before, what)
            for patcher in patchers:
                subprocess.run([sys.executable, patcher, library_file], check=True)
                with open(library_file, "rb") as patched:
                    after = Library(patched.read())
                checks.kept(before, after, patcher, what)
                before = after
    finally:
        shutil.rmtree(scratch)
    if checks.failures:
        print("%d check(s) failed" % checks.failures)
        return 1
    print("ALL CHECKS PASSED")
    return 0


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.stderr.write(__doc__.splitlines()[2] + "\n")
        sys.exit(2)
    sys.exit(main(sys.argv[1], sys.argv[2:]))
