#!/usr/bin/python3
# A VITA-49 sender on loopback, as an outside program would send: IF data packets (big-endian
# header, stream id and class id, little-endian int16 I/Q payload) and context packets carrying
# RF frequency, gain and sample rate in the standard's fixed-point fields.
#
# usage: vrt_send.py PORT PACKETS SAMPLES_PER_PACKET
# Sends from one socket: one data packet, the context (145 MHz, 2.4 MS/s, 12.5 dB), three
# context values no receiver sends (500 MS/s, 0 S/s, -5 MHz), then the rest of the data. A second
# socket then sends a data packet and a context of 1 GHz, which the listener must ignore.
# Sample n of the stream is I = (7n mod 65536) - 32768, Q = (13n + 5 mod 65536) - 32768.
import socket, struct, sys, time

port, packets, per = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
dest = ('127.0.0.1', port)


def data_packet(count, first, stream=0):
    words = 4 + per
    head = struct.pack('>IIII', (1 << 28) | ((count & 0xF) << 16) | words, stream, 0, 0)
    body = b''.join(struct.pack('<hh', (7 * n) % 65536 - 32768, (13 * n + 5) % 65536 - 32768)
                    for n in range(first, first + per))
    return head + body


def context(freq=None, rate=None, gain=None, stream=0):
    cif, fields = 0, b''
    if freq is not None:
        cif |= 1 << 27
        fields += struct.pack('>q', int(round(freq * 1048576)))
    if gain is not None:
        cif |= 1 << 23
        fields += struct.pack('>hH', int(round(gain * 128)), 0)
    if rate is not None:
        cif |= 1 << 21
        fields += struct.pack('>q', int(round(rate * 1048576)))
    words = 3 + len(fields) // 4
    return struct.pack('>III', (4 << 28) | words, stream, cif) + fields


a = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
a.sendto(data_packet(0, 0), dest)
time.sleep(0.05)
a.sendto(context(freq=145e6, rate=2.4e6, gain=12.5), dest)
for bad in (context(rate=500e6), context(rate=0.0), context(freq=-5e6)):
    a.sendto(bad, dest)
for i in range(1, packets):
    a.sendto(data_packet(i, i * per), dest)
    if i % 8 == 0:
        time.sleep(0.002)
b = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
b.sendto(data_packet(0, 0), dest)
b.sendto(context(freq=1e9), dest)
time.sleep(0.05)
