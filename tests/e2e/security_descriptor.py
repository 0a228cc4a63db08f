#!/usr/bin/env python3
"""A self-relative security descriptor, given as hex (as reg query prints a REG_BINARY), as SDDL.

    security_descriptor.py HEX

Decoded here from the documented layout ([MS-DTYP] "SECURITY_DESCRIPTOR", "ACL", "ACE_HEADER",
"ACCESS_ALLOWED_ACE", "SID"), not by the platform that wrote it, so that a test compares what a
registration stored with the SDDL it meant. Prints owner, group and DACL in SDDL (well-known SIDs by
their aliases, access masks in hexadecimal); exits 1 with the reason when the bytes are not one
valid self-relative descriptor and nothing more.
"""
import struct
import sys

SE_DACL_PRESENT = 0x0004
SE_SACL_PRESENT = 0x0010
SE_DACL_AUTO_INHERITED = 0x0400
SE_DACL_PROTECTED = 0x1000
SE_SELF_RELATIVE = 0x8000
ACE_TYPES = {0: "A", 1: "D"}  # ACCESS_ALLOWED_ACE_TYPE, ACCESS_DENIED_ACE_TYPE
ACE_FLAGS = [(0x01, "OI"), (0x02, "CI"), (0x04, "NP"), (0x08, "IO"), (0x10, "ID")]
ALIASES = {
    "S-1-1-0": "WD", "S-1-5-2": "NU", "S-1-5-4": "IU", "S-1-5-6": "SU", "S-1-5-7": "AN",
    "S-1-5-11": "AU", "S-1-5-18": "SY", "S-1-5-19": "LS", "S-1-5-20": "NS",
    "S-1-5-32-544": "BA", "S-1-5-32-545": "BU", "S-1-5-32-546": "BG",
}


class Invalid(Exception):
    pass


def sid_at(data, offset):
    """(SDDL text, end offset) of the SID at offset."""
    if offset + 8 > len(data):
        raise Invalid(f"SID at {offset} runs past the end")
    revision, count = data[offset], data[offset + 1]
    if revision != 1 or count > 15:
        raise Invalid(f"SID at {offset}: revision {revision}, {count} subauthorities")
    end = offset + 8 + 4 * count
    if end > len(data):
        raise Invalid(f"SID at {offset} runs past the end")
    authority = int.from_bytes(data[offset + 2:offset + 8], "big")
    subs = struct.unpack_from(f"<{count}I", data, offset + 8)
    text = "S-1-" + str(authority) + "".join(f"-{sub}" for sub in subs)
    return ALIASES.get(text, text), end


def acl_at(data, offset):
    """(SDDL ACE list, end offset) of the ACL at offset."""
    if offset + 8 > len(data):
        raise Invalid(f"ACL at {offset} runs past the end")
    revision, _, size, count, _ = struct.unpack_from("<BBHHH", data, offset)
    if revision not in (2, 4) or offset + size > len(data):
        raise Invalid(f"ACL at {offset}: revision {revision}, size {size}")
    aces, position = [], offset + 8
    for _ in range(count):
        if position + 8 > offset + size:
            raise Invalid(f"ACE at {position} runs past its ACL")
        ace_type, flags, ace_size, mask = struct.unpack_from("<BBHI", data, position)
        if ace_type not in ACE_TYPES:
            raise Invalid(f"ACE at {position}: type {ace_type}")
        sid, sid_end = sid_at(data, position + 8)
        if sid_end != position + ace_size or position + ace_size > offset + size:
            raise Invalid(f"ACE at {position}: size {ace_size} does not fit its SID")
        flag_text = "".join(name for bit, name in ACE_FLAGS if flags & bit)
        if flags & ~sum(bit for bit, _ in ACE_FLAGS):
            flag_text += f"0x{flags:x}"
        aces.append(f"({ACE_TYPES[ace_type]};{flag_text};0x{mask:x};;;{sid})")
        position += ace_size
    if position != offset + size:
        raise Invalid(f"ACL at {offset}: {offset + size - position} bytes after its ACEs")
    return "".join(aces), offset + size


def sddl(data):
    if len(data) < 20:
        raise Invalid(f"{len(data)} bytes: shorter than a descriptor's header")
    revision, _, control, owner, group, sacl, dacl = struct.unpack_from("<BBHIIII", data, 0)
    if revision != 1:
        raise Invalid(f"revision {revision}")
    if not control & SE_SELF_RELATIVE:
        raise Invalid("not self-relative")
    text, ends = "", [20]
    if owner:
        sid, end = sid_at(data, owner)
        text += "O:" + sid
        ends.append(end)
    if group:
        sid, end = sid_at(data, group)
        text += "G:" + sid
        ends.append(end)
    if control & SE_DACL_PRESENT:
        text += "D:" + ("P" if control & SE_DACL_PROTECTED else "")
        text += "AI" if control & SE_DACL_AUTO_INHERITED else ""
        if dacl:
            aces, end = acl_at(data, dacl)
            text += aces
            ends.append(end)
        else:
            text += "NO_ACCESS_CONTROL"  # a null DACL: everyone may do everything
    if control & SE_SACL_PRESENT:
        text += "S:"
        if sacl:
            aces, end = acl_at(data, sacl)
            text += aces
            ends.append(end)
    if max(ends) != len(data):
        raise Invalid(f"{len(data)} bytes, but the descriptor ends at {max(ends)}")
    return text


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    try:
        data = bytes.fromhex(sys.argv[1])
        print(sddl(data))
    except (ValueError, Invalid) as error:
        print(f"not a valid self-relative security descriptor: {error}")
        sys.exit(1)


if __name__ == "__main__":
    main()
