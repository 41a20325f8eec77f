#!/usr/bin/python3
# Independent BIQ1 reader, written from the published layout: 64-byte LE header, metadata,
# block-floating-point blocks.
#   biq_read.py FILE                 header fields and every decoded 16-bit I/Q value
#   biq_read.py --recording FILE...  the files of one recording (its segments, in order) as JSON:
#                                    each file's header, metadata and samples, after checking that
#                                    each is a complete, consistent file
import json, struct, sys

HEADER = '<4sHBBBBHIddqdQII'


def read_header(data):
    (magic, hdr, flags, ch, bits, fill, n, stride, rate, freq, t0, ref, dbytes, meta,
     res) = struct.unpack_from(HEADER, data, 0)
    assert magic == b'BIQ1', 'bad magic'
    return dict(header_bytes=hdr, flags=flags, channels=ch, mantissa_bits=bits, fill_rule=fill,
                block_size=n, block_stride=stride, sample_rate=rate, center_freq=freq,
                start_time_ns=t0, ref_dbm=ref, data_bytes=dbytes, meta_bytes=meta, reserved=res)


def decode(data, h, end):
    bits, n, stride = h['mantissa_bits'], h['block_size'], h['block_stride']
    plane = (bits * n + 7) // 8
    out = []
    pos = h['header_bytes'] + h['meta_bytes']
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
    return out


def single(path):
    data = open(path, 'rb').read()
    h = read_header(data)
    print('rate', repr(h['sample_rate'])); print('freq', repr(h['center_freq']))
    print('bits', h['mantissa_bits']); print('n', h['block_size']); print('stride', h['block_stride'])
    print('meta', h['meta_bytes']); print('dataBytes', h['data_bytes'])
    hdr, meta = h['header_bytes'], h['meta_bytes']
    print('metadata', data[hdr:hdr + meta].decode('utf-8').rstrip(' '))
    start = hdr + meta
    end = start + (h['data_bytes'] if h['data_bytes'] else len(data) - start)
    print('samples', ' '.join(map(str, decode(data, h, end))))


def recording(paths):
    files = []
    for path in paths:
        data = open(path, 'rb').read()
        h = read_header(data)
        assert h['header_bytes'] >= 64 and h['channels'] == 1 and h['flags'] == 0, path
        assert 2 <= h['mantissa_bits'] <= 16 and h['block_size'] % 8 == 0 and h['block_size'], path
        assert h['meta_bytes'] % 8 == 0 and h['reserved'] == 0, path
        plane = (h['mantissa_bits'] * h['block_size'] + 7) // 8
        assert h['block_stride'] >= 1 + 2 * plane, path
        hdr, meta = h['header_bytes'], h['meta_bytes']
        text = data[hdr:hdr + meta].decode('utf-8')
        start = hdr + meta
        # A closed file: the declared data is exactly what follows, in whole blocks.
        assert h['data_bytes'] == len(data) - start, (path, h['data_bytes'], len(data) - start)
        assert h['data_bytes'] % h['block_stride'] == 0, path
        h['ref_dbm'] = repr(h['ref_dbm'])  # NaN is not JSON
        files.append(dict(header=h, metadata=json.loads(text) if text.strip() else None,
                          samples=decode(data, h, len(data))))
    print(json.dumps(files))


if len(sys.argv) > 1 and sys.argv[1] == '--recording':
    recording(sys.argv[2:])
else:
    single(sys.argv[1])
