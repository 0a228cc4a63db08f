#!/usr/bin/env python3
"""Writes the default value 0 of every optional Double parameter of a type library, in place.

widl cannot write a Double default value ("can't write value of type 5 yet"): it sets the
parameter's has-default flag and leaves the value's offset at -1, which readers take for a
value packed into the offset itself, of type 31, and garbage. Every Double parameter with a
default in this project's libraries defaults to 0, so that is the value written here: a VT_R8
0.0 appended to the custom-data segment, where widl puts its string defaults too, and the
parameter's default-value slot pointed at it. The data after that segment moves down, so the
segment directory and the type infos' absolute offsets of their member data move with it.
"""
import struct
import sys

HEADER_SIZE = 0x54
HELP_DLL_FLAG = 0x100
SEGMENTS = 15
SEGMENT_ENTRY = 16
CUSTOM_DATA_SEGMENT = 11
PARAMFLAG_FHASDEFAULT = 0x20
FUNCTION_HAS_DEFAULTS = 0x1000
VT_R8 = 5
DOUBLE_TYPE = 0x80000000 | (VT_R8 << 16) | VT_R8  # a base type, packed into the descriptor
NO_VALUE = -1
ZERO_DOUBLE = struct.pack("<Hd", VT_R8, 0.0) + b"\0\0"  # padded to a multiple of 4


def layout(data):
    """The offsets of the segment directory and of the type infos' member-data fields."""
    magic, _, _, _, _, varflags, _, _, typeinfo_count = struct.unpack_from("<9i", data, 0)
    if magic != 0x5446534D:
        raise ValueError("not an MSFT type library")
    offset = HEADER_SIZE + (4 if varflags & HELP_DLL_FLAG else 0)
    typeinfo_offsets = struct.unpack_from("<%di" % typeinfo_count, data, offset)
    directory = offset + 4 * typeinfo_count
    typeinfo_table = struct.unpack_from("<i", data, directory)[0]
    member_data_fields = [typeinfo_table + typeinfo + 4 for typeinfo in typeinfo_offsets]
    return directory, member_data_fields


def missing_double_defaults(data, member_data_fields):
    """Yields the file offsets of the default-value slots that widl left empty for a Double."""
    for field in member_data_fields:
        functions_at = struct.unpack_from("<i", data, field)[0]
        function_count = struct.unpack_from("<i", data, field - 4 + 0x18)[0] & 0xFFFF
        if functions_at < 0 or functions_at >= len(data):
            continue
        record = functions_at + 4  # after the length of the function data
        for _ in range(function_count):
            info, = struct.unpack_from("<i", data, record)
            flags, = struct.unpack_from("<i", data, record + 0x10)
            argument_count, = struct.unpack_from("<h", data, record + 0x14)
            record_size = info & 0xFFFF
            parameters = record + record_size - 12 * argument_count
            defaults = parameters - 4 * argument_count
            for index in range(argument_count if flags & FUNCTION_HAS_DEFAULTS else 0):
                type_descriptor, _, parameter_flags = struct.unpack_from(
                    "<Iii", data, parameters + 12 * index)
                slot = defaults + 4 * index
                if (parameter_flags & PARAMFLAG_FHASDEFAULT and type_descriptor == DOUBLE_TYPE
                        and struct.unpack_from("<i", data, slot)[0] == NO_VALUE):
                    yield slot
            record += record_size


def main(path):
    with open(path, "rb") as library:
        data = bytearray(library.read())
    directory, member_data_fields = layout(data)
    slots = list(missing_double_defaults(data, member_data_fields))
    if not slots:
        return
    entry = directory + SEGMENT_ENTRY * CUSTOM_DATA_SEGMENT
    segment_offset, segment_length = struct.unpack_from("<2i", data, entry)
    if segment_offset < 0:
        raise ValueError("no custom-data segment to put the value in")
    value_offset = segment_length
    insert_at = segment_offset + segment_length
    shift = len(ZERO_DOUBLE)
    # Offsets are fixed before the bytes move; every slot lies after the insertion point.
    for slot in slots:
        struct.pack_into("<i", data, slot, value_offset)
    for index in range(SEGMENTS):
        at = directory + SEGMENT_ENTRY * index
        offset, = struct.unpack_from("<i", data, at)
        if offset >= insert_at:
            struct.pack_into("<i", data, at, offset + shift)
    struct.pack_into("<i", data, entry + 4, segment_length + shift)
    for field in member_data_fields:
        offset, = struct.unpack_from("<i", data, field)
        if offset >= insert_at:
            struct.pack_into("<i", data, field, offset + shift)
    data[insert_at:insert_at] = ZERO_DOUBLE
    with open(path, "wb") as library:
        library.write(data)


if __name__ == "__main__":
    main(sys.argv[1])
