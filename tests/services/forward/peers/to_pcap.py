# Wraps the datagrams the UDP receiver kept into a pcap file (raw IPv4 link type) as they would
# have been captured on loopback, so that a packet dissector can read the stream.
import struct, sys

src, out, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
def checksum(b):
    s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    s = (s >> 16) + (s & 0xFFFF)
    return ~(s + (s >> 16)) & 0xFFFF
with open(src, "rb") as f, open(out, "wb") as o:
    o.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 101))
    while True:
        n = f.read(4)
        if len(n) < 4:
            break
        d = f.read(struct.unpack("<I", n)[0])
        udp = struct.pack("!HHHH", 40000, port, 8 + len(d), 0) + d
        ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, 17, 0, bytes([127, 0, 0, 1]), bytes([127, 0, 0, 1]))
        ip = ip[:10] + struct.pack("!H", checksum(ip)) + ip[12:]
        pkt = ip + udp
        o.write(struct.pack("<IIII", 0, 0, len(pkt), len(pkt)) + pkt)
