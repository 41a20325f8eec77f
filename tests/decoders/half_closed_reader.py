#!/usr/bin/python3
"""A feed reader that shuts its sending side at once (as nc -N does) and reads to the end.

Usage: half_closed_reader.py PORT OUT
Prints "probed" when the server kept it and looked whether it still reads (one byte of urgent
data, which a reader never finds in its stream), "eof" when the server ended the stream instead;
then writes everything read until the end to OUT.
"""
import select
import socket
import sys

port, out = int(sys.argv[1]), sys.argv[2]
s = socket.create_connection(("127.0.0.1", port))
s.shutdown(socket.SHUT_WR)
p = select.poll()
p.register(s, select.POLLPRI | select.POLLIN | select.POLLRDHUP)
events = p.poll(30000)
mask = events[0][1] if events else 0
print("probed" if mask & select.POLLPRI else "eof" if mask else "nothing", flush=True)
data = bytearray()
while True:
    chunk = s.recv(65536)
    if not chunk:
        break
    data += chunk
with open(out, "wb") as f:
    f.write(data)
