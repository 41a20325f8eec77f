#!/usr/bin/python3
# Independent reader of R&S .wv waveform files, written from the public description of the
# format: a sequence of {NAME: value} tags in ASCII; binary tags read {NAME-<length>: #<bytes>}
# where <length> counts the '#' and the bytes that follow; the WAVEFORM tag holds interleaved
# little-endian int16 I, Q and closes the file with '}'.
#
# usage: wv_read.py FILE [SAMPLES_OUT]
# Prints one JSON object: the text tags, the binary tags' declared lengths, the sample count,
# and the level offsets recomputed from the samples. Writes the raw sample bytes to SAMPLES_OUT.
# Exits non-zero with a message when the file does not follow the layout.
import json, math, struct, sys


def fail(msg):
    print('wv_read: ' + msg, file=sys.stderr)
    sys.exit(1)


def read_tags(data):
    tags, binary, pos = {}, {}, 0
    samples = None
    while pos < len(data):
        if data[pos:pos + 1] != b'{':
            fail('expected { at %d' % pos)
        colon = data.find(b':', pos)
        if colon < 0:
            fail('tag without colon at %d' % pos)
        name = data[pos + 1:colon].decode('ascii')
        if name.startswith('WAVEFORM-') or name.startswith('CONTROL LIST WIDTH4-'):
            length = int(name.split('-', 1)[1].strip())
            if data[colon + 1:colon + 3] != b' #':
                fail('binary tag %s without ": #"' % name)
            body = data[colon + 3:colon + 2 + length]
            if len(body) != length - 1:
                fail('binary tag %s shorter than its length' % name)
            end = colon + 2 + length
            if data[end:end + 1] != b'}':
                fail('binary tag %s not closed by }' % name)
            key = name.split('-', 1)[0]
            binary[key] = {'length': length, 'start': colon + 3}
            if key == 'WAVEFORM':
                samples = body
            pos = end + 1
        else:
            close = data.find(b'}', colon)
            if close < 0:
                fail('tag %s not closed' % name)
            tags[name] = data[colon + 1:close].decode('ascii').lstrip(' ')
            pos = close + 1
    return tags, binary, samples


def level_offsets(samples):
    n = len(samples) // 4
    if n == 0:
        return 0.0, 0.0
    values = struct.unpack('<%dh' % (2 * n), samples)
    peak, total = 0, 0
    for k in range(n):
        e = values[2 * k] ** 2 + values[2 * k + 1] ** 2
        peak = max(peak, e)
        total += e
    if peak == 0:
        return 0.0, 0.0
    rms = -20 * math.log10(math.sqrt(total / n) / 32767)
    pk = -20 * math.log10(math.sqrt(peak) / 32767)
    return rms, pk


def main():
    data = open(sys.argv[1], 'rb').read()
    if not data.startswith(b'{TYPE:'):
        fail('no TYPE tag first')
    tags, binary, samples = read_tags(data)
    if samples is None:
        fail('no WAVEFORM tag')
    if len(samples) % 4:
        fail('WAVEFORM data is not whole I/Q pairs')
    header = data[:binary['WAVEFORM']['start']]
    try:
        header.decode('ascii')
    except UnicodeDecodeError:
        fail('header is not ASCII')
    rms, peak = level_offsets(samples)
    level = [float(v) for v in tags.get('LEVEL OFFS', '0, 0').split(',')]
    print(json.dumps({
        'tags': tags,
        'waveformLength': binary['WAVEFORM']['length'],
        'dataStart': binary['WAVEFORM']['start'],
        'sampleCount': len(samples) // 4,
        'levelOffs': level,
        'computedRmsOffset': rms,
        'computedPeakOffset': peak,
    }))
    if len(sys.argv) > 2:
        open(sys.argv[2], 'wb').write(samples)


main()
