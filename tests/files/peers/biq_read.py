#!/usr/bin/python3
# Independent BIQ1 reader: prints the header fields and every decoded 16-bit I/Q value.
# Follows the published layout: 64-byte LE header, metadata, block-floating-point blocks.
import struct, sys

def main(path):
    data = open(path, 'rb').read()
    (magic, hdr, flags, ch, bits, fill, n, stride, rate, freq, t0, ref, dbytes, meta,
     res) = struct.unpack_from('<4sHBBBBHIddqdQII', data, 0)
    assert magic == b'BIQ1'
    print('rate', repr(rate)); print('freq', repr(freq)); print('bits', bits)
    print('n', n); print('stride', stride); print('meta', meta); print('dataBytes', dbytes)
    print('metadata', data[hdr:hdr + meta].decode('utf-8').rstrip(' '))
    start = hdr + meta
    plane = (bits * n + 7) // 8
    out = []
    end = start + (dbytes if dbytes else len(data) - start)
    pos = start
    while pos + 1 + 2 * plane <= end:
        e = struct.unpack_from('<b', data, pos)[0]
        planes = [int.from_bytes(data[pos + 1 + p * plane: pos + 1 + (p + 1) * plane], 'little')
                  for p in range(2)]
        for k in range(n):
            for p in planes:
                m = (p >> (k * bits)) & ((1 << bits) - 1)
                if m >= 1 << (bits - 1):
                    m -= 1 << bits
                if e == -128:
                    v = 0
                else:
                    x = m * 2.0 ** e * 32768  # exact in binary64
                    v = int(abs(x) + 0.5) * (1 if x >= 0 else -1)
                    v = max(-32768, min(32767, v))
                out.append(v)
        pos += stride
    print('samples', ' '.join(map(str, out)))

main(sys.argv[1])
