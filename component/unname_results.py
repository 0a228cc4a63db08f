#!/usr/bin/env python3
"""Leaves the [out, retval] parameters of a type library unnamed, in place.

widl names every parameter (an unnamed one becomes "a"); the result parameter of each member
is meant to carry no name, as clients see it. In the library file a parameter's name is an
offset into the name table, and -1 means none.
"""
import struct
import sys

PARAMFLAG_FRETVAL = 0x8
TKIND_DISPATCH = 4
TKIND_INTERFACE = 3
HEADER_SIZE = 0x54
HELP_DLL_FLAG = 0x100
SEGMENTS = 15


def result_parameter_names(data):
    """Yields the file offsets of the name fields of every [out, retval] parameter."""
    magic, _, _, _, _, varflags, _, _, typeinfo_count = struct.unpack_from("<9i", data, 0)
    if magic != 0x5446534D:
        raise ValueError("not an MSFT type library")
    offset = HEADER_SIZE + (4 if varflags & HELP_DLL_FLAG else 0)
    typeinfo_offsets = struct.unpack_from("<%di" % typeinfo_count, data, offset)
    offset += 4 * typeinfo_count
    typeinfo_table = struct.unpack_from("<i", data, offset)[0]  # first of the SEGMENTS entries
    for typeinfo in typeinfo_offsets:
        base = typeinfo_table + typeinfo
        typekind, functions_at = struct.unpack_from("<2i", data, base)
        function_count = struct.unpack_from("<i", data, base + 0x18)[0] & 0xFFFF
        if typekind & 0xF not in (TKIND_DISPATCH, TKIND_INTERFACE) or functions_at < 0:
            continue
        record = functions_at + 4  # after the length of the function data
        for _ in range(function_count):
            info = struct.unpack_from("<i", data, record)[0]
            argument_count = struct.unpack_from("<h", data, record + 0x14)[0]
            record_size = info & 0xFFFF
            parameters = record + record_size - 12 * argument_count
            for index in range(argument_count):
                _, name, flags = struct.unpack_from("<3i", data, parameters + 12 * index)
                if flags & PARAMFLAG_FRETVAL and name != -1:
                    yield parameters + 12 * index + 4
            record += record_size


def main(path):
    with open(path, "rb") as library:
        data = bytearray(library.read())
    for name_field in list(result_parameter_names(data)):
        struct.pack_into("<i", data, name_field, -1)
    with open(path, "wb") as library:
        library.write(data)


if __name__ == "__main__":
    main(sys.argv[1])
