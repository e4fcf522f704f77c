#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Writes the seed corpora of the SMM fuzz targets: Fuzz/corpus-hob/ (HOB lists, without the
end HOB the target appends) and Fuzz/corpus-s3/ (control byte, write count, widths, table)."""
import os
import struct
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
HEAP_HOB_GUID = uuid.UUID("D97D161A-16CD-4ADA-B9F6-AEC3F9FCCC2C").bytes_le
OTHER_GUID = uuid.UUID("12345678-0001-0002-0102-030405060708").bytes_le


def hob(hob_type, body):
    length = 8 + len(body)
    pad = (-length) % 8
    return struct.pack("<HHI", hob_type, length + pad, 0) + body + bytes(pad)


def heap(handle, payload, kind=8, collect=1, signature=b"HEAP", size=None):
    header = signature + struct.pack("<II", handle, len(payload) if size is None else size)
    header += bytes([kind, collect, 0, 0])
    return hob(4, HEAP_HOB_GUID + header + payload)


def write(directory, name, data):
    with open(os.path.join(HERE, directory, name), "wb") as f:
        f.write(data)


HOB_SEEDS = {
    "empty": b"",
    "one-buffer": heap(1, b"first"),
    "debug-channel": heap(0xA014, struct.pack("<I", 0xDB1099CC) + bytes(12)),
    "mixed": hob(1, bytes(8)) + hob(4, OTHER_GUID + b"not a heap")
    + heap(1, b"first") + heap(2, b"left", collect=0) + heap(3, b"HEAX", signature=b"HEAX")
    + heap(1, b"second", kind=3) + heap(5, b"") + heap(0xA014, struct.pack("<I", 0x12345678)),
    "size-past-hob": heap(7, b"abcd", size=0x100) + heap(8, b"ok"),
    "short-hob": heap(9, b"x") + struct.pack("<HHI", 4, 4, 0),
    # The target leaves 1 KiB of SMRAM free: the second block cannot be allocated.
    "smram-full": heap(1, bytes(600)) + heap(2, bytes(600), kind=3) + heap(3, b"after"),
}


def table(records=0, table_size=0x4000, next_offset=None, signature=b"QS3T", guard=0x01558844):
    next_offset = 48 + 24 * records if next_offset is None else next_offset
    t = bytearray(table_size + 4)
    t[0:8] = signature + struct.pack("<I", 1)
    t[32:48] = struct.pack("<QQ", table_size, next_offset)
    for i in range(records):
        at = 48 + 24 * i
        t[at:at + 24] = struct.pack("<HHIQQ", 3, 0, 2, 0xE0000000 + 4 * i, i)
    struct.pack_into("<I", t, table_size, guard)
    return bytes(t)


def s3(control, widths, image):
    return bytes([control, len(widths)]) + bytes(widths) + image


S3_SEEDS = {
    "full-size": s3(1, [1, 2, 3, 4], table(records=2)),
    "small": s3(1, [2, 3, 4, 1, 2, 3], table(table_size=0x80)),
    "nearly-full": s3(1, [3, 3, 3], table(table_size=48 + 24 * 2 + 2)),
    "unlocked": s3(0, [1, 2, 3, 4, 5, 0], table(table_size=0x100)),
    "closed": s3(3, [3, 3], table(table_size=0x80)),
    "bad-signature": s3(1, [3], table(table_size=0x80, signature=b"QS3X")),
    "bad-guard": s3(1, [3], table(table_size=0x80, guard=0x01558845)),
    "next-past-end": s3(1, [3], table(table_size=0x80, next_offset=0x7F)),
    "created-here": s3(5, [3, 3], b""),
    "no-comm-buffer": s3(9, [3, 3, 3, 3], table(table_size=0x80)),
    "no-communication": s3(0x11, [3, 3, 3, 3], table(table_size=0x80)),
    "private-outside-smram": s3(0x21, [3, 3], table(table_size=0x80)),
    "table-outside-smram": s3(0x41, [3, 3], table(table_size=0x80)),
}


def writer(field, every, value, base):
    """A table whose byte 8 and bytes 16-23 drive the writer of control bit 7."""
    t = bytearray(base)
    t[8] = every
    t[16:24] = struct.pack("<Q", value)
    return bytes(t)


# Another writer at work (control bit 7): the field in the top bits of byte 1.
for name, field, every, value in [("writer-next-offset", 0, 0, 0x7FFFFFF0), ("writer-table-size", 1, 2, 0xFFFFFFFFFFFFFFF0),
                                  ("writer-signature", 2, 3, 0), ("writer-guard", 3, 1, 0), ("writer-table", 4, 4, 0)]:
    S3_SEEDS[name] = bytes([0x81, (field << 5) | 4]) + bytes([3, 3, 3, 3]) + writer(field, every, value, table(table_size=0x80))

for name, data in HOB_SEEDS.items():
    write("corpus-hob", name, data)
for name, data in S3_SEEDS.items():
    write("corpus-s3", name, data)
