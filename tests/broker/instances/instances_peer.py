"""A bridge client on Python's websockets, for the instance tests.

Usage: instances_peer.py PORT ORIGIN TOKEN GAIN_UID
Says hello, scans, loads the gain plug-in, streams 400 stereo blocks of 128
frames with up to 8 in flight and checks each processed block (unity gain,
then half after a parameter change), unloads. Prints {"blocks": N} with the
number of blocks that came back right; exits 1 on the first wrong thing.
"""
import asyncio
import json
import math
import struct
import sys

import websockets

FRAMES = 128


def frame(instance, seq, samples):
    header = struct.pack("<4sHHIIHHIqII", b"KPB1", 1, 1, instance, seq, 2, 0, FRAMES, seq * FRAMES, 0, 0)
    return header + struct.pack("<%df" % len(samples), *samples)


def block(seq):
    left = [0.5 * math.sin(2 * math.pi * 441 * (seq * FRAMES + i) / 48000) for i in range(FRAMES)]
    return left + [-s for s in left]


def fail(text):
    print(json.dumps({"error": text}), flush=True)
    sys.exit(1)


async def main():
    port, origin, token, uid = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    async with websockets.connect("ws://127.0.0.1:%d/v1" % port, subprotocols=["kelp-plugin-bridge.v1"],
                                  origin=origin, max_size=None, ping_interval=None, open_timeout=10) as ws:
        await ws.send(json.dumps({"type": "hello", "protocol": 1, "token": token}))
        if not json.loads(await ws.recv()).get("ok"):
            fail("hello refused")
        next_id = [0]

        async def call(cmd):
            next_id[0] += 1
            cmd["id"] = next_id[0]
            await ws.send(json.dumps(cmd))
            while True:
                m = await asyncio.wait_for(ws.recv(), 60)
                if isinstance(m, str):
                    m = json.loads(m)
                    if m.get("type") == "reply" and m.get("id") == next_id[0]:
                        return m

        if not (await call({"cmd": "scan"})).get("ok"):
            fail("scan failed")
        loaded = await call({"cmd": "load", "plugin": {"format": "vst3", "uid": uid}, "maxBlock": FRAMES})
        if not loaded.get("ok"):
            fail("load failed: %r" % loaded)
        instance = loaded["instance"]

        good = 0
        for phase, factor in ((0, 1.0), (1, 0.5)):
            if phase == 1:
                r = await call({"cmd": "setParam", "instance": instance, "param": 1, "value": 0.25})
                if not r.get("ok"):
                    fail("setParam failed: %r" % r)
            first = phase * 200
            sent = first
            received = first
            while received < first + 200:
                while sent < first + 200 and sent - received < 8:
                    await ws.send(frame(instance, sent, block(sent)))
                    sent += 1
                m = await asyncio.wait_for(ws.recv(), 30)
                if isinstance(m, str):
                    continue
                magic, _, kind, inst, seq, channels, _, frames = struct.unpack_from("<4sHHIIHHI", m)
                if magic != b"KPB1" or kind != 2 or inst != instance or seq != received or channels != 2:
                    fail("unexpected frame kind %d seq %d (wanted %d)" % (kind, seq, received))
                out = struct.unpack_from("<%df" % (2 * frames), m, 40)
                want = block(seq)
                if any(abs(o - w * factor) > 1e-5 for o, w in zip(out, want)):
                    fail("block %d has the wrong samples" % seq)
                good += 1
                received += 1
        if not (await call({"cmd": "unload", "instance": instance})).get("ok"):
            fail("unload failed")
        print(json.dumps({"blocks": good}), flush=True)


asyncio.run(main())
