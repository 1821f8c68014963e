"""A WebSocket peer written by others (Python's websockets library) that
exercises a bridge listener: run as  python3 ws_python_peer.py PORT ORIGIN
SUBPROTOCOL FOREIGN_ORIGIN. Prints one line per check and exits 0 only if all
of them passed."""

import asyncio
import os
import sys

import websockets
import websockets.exceptions


def check(name, ok, detail=""):
    print(("ok " if ok else "FAIL ") + name + ((": " + detail) if detail and not ok else ""), flush=True)
    return ok


async def main(port, origin, subprotocol, foreign):
    uri = "ws://127.0.0.1:%d/v1" % port
    passed = True
    async with websockets.connect(uri, origin=origin, subprotocols=[subprotocol],
                                  max_size=8 * 1024 * 1024, compression=None,
                                  open_timeout=10, close_timeout=10) as ws:
        passed &= check("subprotocol", ws.subprotocol == subprotocol, repr(ws.subprotocol))

        await ws.send("hello bridge")
        reply = await asyncio.wait_for(ws.recv(), 10)
        passed &= check("text echo", reply == "hello bridge", repr(reply))

        small = bytes(range(256)) * 4 + b"\x00" * 40
        await ws.send(small)
        reply = await asyncio.wait_for(ws.recv(), 10)
        passed &= check("binary echo", reply == small)

        big = os.urandom(2 * 1024 * 1024)
        await ws.send(big)
        reply = await asyncio.wait_for(ws.recv(), 20)
        passed &= check("2 MiB binary echo", isinstance(reply, bytes) and reply == big)

        # An iterable is sent as one message in several frames.
        await ws.send(["frag", "mented ", "text"])
        reply = await asyncio.wait_for(ws.recv(), 10)
        passed &= check("fragmented text echo", reply == "fragmented text", repr(reply))

        await ws.send([b"\x01\x02", b"\x03"])
        reply = await asyncio.wait_for(ws.recv(), 10)
        passed &= check("fragmented binary echo", reply == b"\x01\x02\x03", repr(reply))

        pong = await ws.ping(b"kelp-ping")
        await asyncio.wait_for(pong, 10)
        passed &= check("ping answered", True)

        await ws.close(1000, "done")
        passed &= check("closing handshake", ws.close_code == 1000, repr(ws.close_code))

    # The server may also end a session itself with its own code and reason.
    async with websockets.connect(uri, origin=origin, subprotocols=[subprotocol],
                                  open_timeout=10, close_timeout=10) as ws:
        await ws.send("close-me")
        try:
            await asyncio.wait_for(ws.recv(), 10)
            passed &= check("server close", False, "got a message instead")
        except websockets.exceptions.ConnectionClosed as closed:
            passed &= check("server close", closed.rcvd is not None and closed.rcvd.code == 4003
                            and closed.rcvd.reason == "go away", repr(closed.rcvd))

    # The subprotocol matches without regard to case, and the answer must name
    # the client's own spelling: websockets refuses any other.
    shouted = subprotocol.upper()
    try:
        async with websockets.connect(uri, origin=origin, subprotocols=[shouted],
                                      open_timeout=10, close_timeout=10) as ws:
            passed &= check("subprotocol answered as offered", ws.subprotocol == shouted, repr(ws.subprotocol))
    except websockets.exceptions.InvalidHandshake as refused:
        passed &= check("subprotocol answered as offered", False, repr(refused))

    try:
        async with websockets.connect(uri, origin=foreign, subprotocols=[subprotocol], open_timeout=10):
            passed &= check("foreign origin refused", False, "connection was admitted")
    except websockets.exceptions.InvalidStatusCode as refused:
        passed &= check("foreign origin refused", refused.status_code == 403, str(refused.status_code))

    return passed


if __name__ == "__main__":
    ok = asyncio.run(main(int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]))
    sys.exit(0 if ok else 1)
