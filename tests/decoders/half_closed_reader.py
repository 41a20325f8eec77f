#!/usr/bin/python3
"""A feed reader that shuts its sending side at once (as nc -N does) and reads to the end, with
urgent data in line (SO_OOBINLINE), so that nothing but the feed's own bytes may reach it.

Usage: half_closed_reader.py PORT OUT
Prints "kept" when, for two seconds after shutting its sending side (the feed's accept thread
sees that end at once), the feed neither ended its stream ("eof") nor sent a byte ("byte": the
test sends no frame meanwhile, so it is not the feed's); then writes everything read until the
end to OUT.
"""
import select
import socket
import sys

port, out = int(sys.argv[1]), sys.argv[2]
s = socket.create_connection(("127.0.0.1", port))
s.setsockopt(socket.SOL_SOCKET, socket.SO_OOBINLINE, 1)
s.shutdown(socket.SHUT_WR)
p = select.poll()
p.register(s, select.POLLPRI | select.POLLIN | select.POLLRDHUP)
data = bytearray()
events = p.poll(2000)
mask = events[0][1] if events else 0
if mask & (select.POLLIN | select.POLLPRI):
    chunk = s.recv(65536)
    data += chunk
    print("byte" if chunk else "eof", flush=True)
else:
    print("eof" if mask else "kept", flush=True)
while True:
    chunk = s.recv(65536)
    if not chunk:
        break
    data += chunk
with open(out, "wb") as f:
    f.write(data)
