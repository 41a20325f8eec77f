# A libzmq SUB socket that subscribes to everything, receives the number of messages asked for
# and writes them, each as its frame count, then every frame length-prefixed, to a file.
# With "progress" as a fourth argument it prints the message count after each one, so a test
# can feed no faster than it reads.
import struct, sys, zmq

port, want, out = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
progress = len(sys.argv) > 4 and sys.argv[4] == "progress"
ctx = zmq.Context()
s = ctx.socket(zmq.SUB)
s.setsockopt(zmq.SUBSCRIBE, b"")
s.setsockopt(zmq.RCVTIMEO, 20000)
s.setsockopt(zmq.LINGER, 0)
s.connect("tcp://127.0.0.1:%d" % port)
print("connected", flush=True)
msgs = []
try:
    while len(msgs) < want:
        msgs.append(s.recv_multipart())
        if progress:
            print(len(msgs), flush=True)
except zmq.Again:
    pass
with open(out, "wb") as f:
    for m in msgs:
        f.write(struct.pack("<I", len(m)))
        for frame in m:
            f.write(struct.pack("<I", len(frame)) + frame)
s.close()
ctx.term()
sys.exit(0 if len(msgs) >= want else 3)
