"""An independent MessagePack implementation reading our frames and writing
frames in its own (compact) style, for the codec's cross-check test.

  crosscheck.py decode FILE   print one line per frame of FILE
  crosscheck.py encode DIR    write DIR/server.bin and DIR/client.bin
"""
import json
import struct
import sys

import msgpack


def render(v):
    if v is None:
        return "nil"
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, int):
        return str(v)
    if isinstance(v, str):
        return json.dumps(v)
    if isinstance(v, bytes):
        return "b:" + v.hex()
    if isinstance(v, dict):  # keeps the order in which the keys were written
        return "{" + ",".join(render(k) + ":" + render(x) for k, x in v.items()) + "}"
    if isinstance(v, (list, tuple)):
        return "[" + ",".join(render(x) for x in v) + "]"
    raise TypeError(type(v))


def decode(path):
    data = open(path, "rb").read()
    pos = 0
    while pos < len(data):
        (n,) = struct.unpack(">I", data[pos:pos + 4])
        body = data[pos + 4:pos + 4 + n]
        if len(body) != n:
            raise SystemExit("truncated frame")
        # unpackb refuses trailing bytes: the length must cover exactly one value
        print(render(msgpack.unpackb(body, raw=False, strict_map_key=False)))
        pos += 4 + n


def frame(obj):
    body = msgpack.packb(obj, use_bin_type=True)
    return struct.pack(">I", len(body)) + body


def encode(folder):
    many = {"k%02d" % i: i for i in range(20)}  # forces a map 16
    many["reason"] = "no"
    server = [
        {"t": "TunnelOk", "c": {"slug": "s", "bound": "h:1", "tid": 5, "x": {"n": [1, 2.5, None, True]}}},
        {"t": "TunnelOk", "c": [7, "a:2", "slug"]},
        {"t": "NewTcpConn", "c": {"conn": 2**64 - 1, "tid": -1, "peer": "p"}},
        {"t": "TcpData", "c": {"conn": 3, "data": bytes(i % 251 for i in range(70000))}},
        {"t": "UdpData", "c": {"tid": 1, "peer": "x" * 300, "data": "hi"}},
        {"t": "Ping", "c": {"anything": [1, {"a": b"b"}]}},
        {"t": "HelloDeny", "c": many},
        {"t": "HelloOk", "c": {"e": msgpack.ExtType(5, b"abc"), "version": 1}},
        {"t": "TunnelDeny", "c": {"tid": 9, "reason": b"bin reason"}},
        {"t": "TcpClose", "c": {"conn": None}},
    ]
    client = [
        {"t": "Hello", "c": {"version": 1, "secret": None, "name": "pc"}},
        {"t": "OpenTunnel", "c": [3, "Udp", 27015]},
        {"t": "TcpData", "c": {"data": b"", "conn": 300}},
        {"t": "Pong"},
    ]
    with open(folder + "/server.bin", "wb") as f:
        f.write(b"".join(frame(m) for m in server))
    with open(folder + "/client.bin", "wb") as f:
        f.write(b"".join(frame(m) for m in client))


if __name__ == "__main__":
    {"decode": decode, "encode": encode}[sys.argv[1]](sys.argv[2])
