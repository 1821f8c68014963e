"""A WebSocket peer nobody here wrote (Python's websockets), for broker tests.

Usage: ws_peer.py PORT ORIGIN STEPS_JSON
STEPS_JSON is a list of steps, run in order after connecting:
  ["text", s]      send s as a text message
  ["binary", hex]  send the bytes as a binary message
  ["recv"]         wait for one message
  ["until_close"]  receive until the bridge closes the connection
Prints one JSON line per thing seen: {"text": s}, {"binary": hex}, and at the
end {"close": code, "reason": r, "seconds": since connect} when it closed.
"""
import asyncio
import json
import sys
import time

import websockets


def out(obj):
    print(json.dumps(obj), flush=True)


def show(message):
    if isinstance(message, bytes):
        out({"binary": message.hex()})
    else:
        out({"text": message})


async def main():
    port, origin, steps = int(sys.argv[1]), sys.argv[2], json.loads(sys.argv[3])
    uri = "ws://127.0.0.1:%d/v1" % port
    async with websockets.connect(uri, subprotocols=["kelp-plugin-bridge.v1"], origin=origin,
                                  max_size=None, ping_interval=None, open_timeout=10) as ws:
        start = time.monotonic()
        try:
            for step in steps:
                if step[0] == "text":
                    await ws.send(step[1])
                elif step[0] == "binary":
                    await ws.send(bytes.fromhex(step[1]))
                elif step[0] == "recv":
                    show(await asyncio.wait_for(ws.recv(), 30))
                elif step[0] == "until_close":
                    while True:
                        show(await asyncio.wait_for(ws.recv(), 30))
        except websockets.ConnectionClosed:
            out({"close": ws.close_code, "reason": ws.close_reason,
                 "seconds": time.monotonic() - start})


asyncio.run(main())
