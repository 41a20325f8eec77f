# Receives VITA-49 datagrams on 127.0.0.1 (port printed on the first line) until it has the
# number of data packets asked for, then writes every datagram, length-prefixed, to a file.
# With "progress" as a third argument it prints the data packet count after each one, so a
# test can wait for a packet to have arrived.
import socket, struct, sys, time

want, out = int(sys.argv[1]), sys.argv[2]
progress = len(sys.argv) > 3 and sys.argv[3] == "progress"
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1], flush=True)
s.settimeout(0.2)
got, data, deadline = [], 0, time.time() + 20
while data < want and time.time() < deadline:
    try:
        d = s.recv(65536)
    except socket.timeout:
        continue
    got.append(d)
    if d[0] >> 4 == 1:
        data += 1
        if progress:
            print(data, flush=True)
with open(out, "wb") as f:
    for d in got:
        f.write(struct.pack("<I", len(d)) + d)
sys.exit(0 if data >= want else 3)
