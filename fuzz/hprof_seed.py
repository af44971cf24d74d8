#!/usr/bin/env python3
"""Cuts a real JVM's HPROF dump down to a fuzz seed of a few dozen KB:
the header, a sample of the names and classes, and a sample of each kind
of heap record (classes, roots, instances, arrays), lengths rewritten.

  fuzz/hprof_seed.py DUMP.hprof OUT_PREFIX

writes OUT_PREFIX.hprof and OUT_PREFIX.hprof.gz (gzip members of 4 KB, as
the JVM's -gz option writes them, in 1 MB blocks)."""
import gzip
import struct
import sys

SIZES = {2: None, 4: 1, 5: 2, 6: 4, 7: 8, 8: 1, 9: 2, 10: 4, 11: 8}


def main(src, prefix):
    data = open(src, 'rb').read()
    nul = data.index(b'\0')
    ids = struct.unpack('>I', data[nul + 1:nul + 5])[0]
    SIZES[2] = ids
    out = bytearray(data[:nul + 13])
    pos = nul + 13
    names = loads = 0
    sub_kept = {}
    while pos < len(data):
        tag = data[pos]
        length = struct.unpack('>I', data[pos + 5:pos + 9])[0]
        body = data[pos + 9:pos + 9 + length]
        pos += 9 + length
        if tag == 0x01:
            names += 1
            if names % 40 and names > 200:
                continue
        elif tag == 0x02:
            loads += 1
            if loads % 20 and loads > 100:
                continue
        elif tag in (0x0C, 0x1C):
            body = cut_segment(body, ids, sub_kept)
        out += bytes([tag]) + data[pos - 9 - length + 1:pos - length - 4] + struct.pack('>I', len(body)) + body
    open(prefix + '.hprof', 'wb').write(out)
    with open(prefix + '.hprof.gz', 'wb') as z:
        for at in range(0, len(out), 4096):
            z.write(gzip.compress(bytes(out[at:at + 4096])))


def sub_length(b, p, ids):
    tag = b[p]
    q = p + 1
    fixed = {0x01: 2 * ids, 0x02: ids + 8, 0x03: ids + 8, 0x04: ids + 4, 0x05: ids, 0x06: ids + 4,
             0x07: ids, 0x08: ids + 8, 0xFF: ids}
    if tag in fixed:
        return 1 + fixed[tag]
    if tag == 0x20:
        q += 7 * ids + 8
        n = struct.unpack('>H', b[q:q + 2])[0]
        q += 2
        for _ in range(n):
            q += 2
            q += 1 + SIZES[b[q]]
        n = struct.unpack('>H', b[q:q + 2])[0]
        q += 2
        for _ in range(n):
            q += ids
            q += 1 + SIZES[b[q]]
        n = struct.unpack('>H', b[q:q + 2])[0]
        q += 2 + n * (ids + 1)
        return q - p
    if tag == 0x21:
        n = struct.unpack('>I', b[q + 2 * ids + 4:q + 2 * ids + 8])[0]
        return 1 + 2 * ids + 8 + n
    if tag == 0x22:
        n = struct.unpack('>I', b[q + ids + 4:q + ids + 8])[0]
        return 1 + 2 * ids + 8 + n * ids
    if tag == 0x23:
        n = struct.unpack('>I', b[q + ids + 4:q + ids + 8])[0]
        return 1 + ids + 9 + n * SIZES[b[q + ids + 8]]
    raise ValueError('heap record tag 0x%02x' % tag)


def cut_segment(body, ids, kept):
    out = bytearray()
    p = 0
    while p < len(body):
        tag = body[p]
        n = sub_length(body, p, ids)
        seen = kept.get(tag, 0)
        kept[tag] = seen + 1
        # The first of each kind, then one in many; no large arrays.
        if (seen < 40 or seen % 997 == 0) and n < 2048:
            out += body[p:p + n]
        p += n
    return bytes(out)


if __name__ == '__main__':
    main(sys.argv[1], sys.argv[2])
