#!/usr/bin/python3
# Independent reader of SIGPROC filterbank files: a header of keywords, each a little-endian
# int32 length and that many bytes, between HEADER_START and HEADER_END; each keyword's value
# typed as the SIGPROC header table says. Then float32 spectra (nbits 32), their number derived
# from the file size. Prints JSON: the header, its length, the spectra's peak channels and
# frequencies (fch1 + channel * foff) and, for small spectra, the values.
import json, struct, sys
import numpy as np

INTS = {'machine_id', 'telescope_id', 'data_type', 'nchans', 'nbits', 'nifs', 'nbeams', 'ibeam',
        'barycentric', 'pulsarcentric', 'nsamples'}
DOUBLES = {'fch1', 'foff', 'tstart', 'tsamp', 'src_raj', 'src_dej', 'az_start', 'za_start',
           'refdm', 'period'}
STRINGS = {'source_name', 'rawdatafile'}

def main(path):
    data = open(path, 'rb').read()
    pos = 0
    def string():
        nonlocal pos
        (n,) = struct.unpack_from('<i', data, pos)
        if n < 1 or n > 80 or pos + 4 + n > len(data):
            sys.exit('bad string length %d at %d' % (n, pos))
        s = data[pos + 4:pos + 4 + n].decode('utf-8')
        pos += 4 + n
        return s
    if string() != 'HEADER_START':
        sys.exit('no HEADER_START')
    header, order = {}, []
    while True:
        key = string()
        if key == 'HEADER_END':
            break
        order.append(key)
        if key in INTS:
            (header[key],) = struct.unpack_from('<i', data, pos); pos += 4
        elif key in DOUBLES:
            (header[key],) = struct.unpack_from('<d', data, pos); pos += 8
        elif key in STRINGS:
            header[key] = string()
        else:
            sys.exit('unknown keyword %r' % key)
    nchans, nbits, nifs = header['nchans'], header['nbits'], header['nifs']
    assert nbits == 32 and nifs == 1
    size = len(data) - pos
    if size % (4 * nchans):
        sys.exit('data size %d is not a whole number of spectra' % size)
    z = np.frombuffer(data[pos:], dtype='<f4').reshape(-1, nchans)
    out = {'header': header, 'keywords': order, 'header_len': pos, 'nspectra': int(z.shape[0]),
           'peaks': [int(np.argmax(s)) for s in z],
           'peak_mhz': [header['fch1'] + int(np.argmax(s)) * header['foff'] for s in z]}
    if nchans <= 16:
        out['values'] = [[float(v) for v in s] for s in z]
    print(json.dumps(out))

if __name__ == '__main__':
    main(sys.argv[1])
