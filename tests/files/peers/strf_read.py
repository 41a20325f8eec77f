#!/usr/bin/python3
# Independent reader of strf spectrogram files, as the strf tools read them: files
# <prefix>_000000.bin, _000001.bin, ... read until the first missing one; each file a sequence of
# records, a 256-byte ASCII header (a C string, NUL-padded) followed by NCHAN float32 values.
# Prints JSON: per file, per record the header fields, the MJD of UTC_START, the peak channel and
# (for small spectra) the values.
import json, os, re, sys
import numpy as np

HEADER = re.compile(r'HEADER\nUTC_START    (\S+)\nFREQ         (\S+) Hz\nBW           (\S+) Hz\n'
                    r'LENGTH       (\S+) s\nNCHAN        (\d+)\nNSUB         (\d+)\nEND\n')

def nfd2mjd(nfd):
    date, time = nfd.split('T')
    y, m, d = (int(x) for x in date.split('-'))
    hh, mm, ss = time.split(':')
    if m < 3:
        y -= 1; m += 12
    a = y // 100
    b = 2 - a + a // 4
    mjd = int(365.25 * (y + 4716)) + int(30.6001 * (m + 1)) + d + b - 1524.5 - 2400000.5
    return mjd + int(hh) / 24.0 + int(mm) / 1440.0 + float(ss) / 86400.0

def main(directory, prefix):
    files = []
    i = 0
    while True:
        name = '%s_%06d.bin' % (prefix, i)
        path = os.path.join(directory, name)
        if not os.path.exists(path):
            break
        data = open(path, 'rb').read()
        records, pos = [], 0
        while pos < len(data):
            raw = data[pos:pos + 256]
            if len(raw) < 256:
                sys.exit('%s: truncated header at %d' % (name, pos))
            text = raw.split(b'\0', 1)[0]
            if raw[len(text):] != b'\0' * (256 - len(text)):
                sys.exit('%s: header not NUL-padded at %d' % (name, pos))
            m = HEADER.fullmatch(text.decode('ascii'))
            if not m:
                sys.exit('%s: bad header at %d: %r' % (name, pos, text))
            nchan = int(m.group(5))
            end = pos + 256 + 4 * nchan
            if end > len(data):
                sys.exit('%s: truncated spectrum at %d' % (name, pos))
            z = np.frombuffer(data[pos + 256:end], dtype='<f4')
            rec = {'utc': m.group(1), 'mjd': nfd2mjd(m.group(1)), 'freq': float(m.group(2)),
                   'bw': float(m.group(3)), 'length': float(m.group(4)), 'nchan': nchan,
                   'nsub': int(m.group(6)), 'peak': int(np.argmax(z))}
            if nchan <= 16:
                rec['values'] = [float(v) for v in z]
            records.append(rec)
            pos = end
        files.append({'name': name, 'records': records})
        i += 1
    print(json.dumps({'files': files}))

if __name__ == '__main__':
    main(sys.argv[1], sys.argv[2])
