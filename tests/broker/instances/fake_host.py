"""A scripted stand-in for the bridge's host child, for the child link tests.

Speaks the pipe framing on stdin/stdout: a uint32 little-endian length L
(kind byte plus payload), the kind byte (1 JSON, 2 audio), the payload.

argv[1] picks how it starts:
  echo          send ready, then serve requests (below)
  ignore-quit   like echo, but "quit" is ignored
  never-ready   never send ready, never read
  exit-early    exit with status 3 before ready

Requests it serves after ready (by "cmd"):
  quit            exit 0 (unless ignore-quit)
  crash           die by SIGSEGV
  exit            exit with "code"
  damage          write a length prefix of 0, then sleep
  deaf            never read again (the process stays)
  hangup          close standard input, reply, exit 0 after "ms" milliseconds
  hold            stop reading for "ms" milliseconds, then reply
  late            reply after "ms" milliseconds, then send {"event":"afterLate"}
  event           send {"event":"paramChanged",...}, a payload that is not
                  JSON, an event nested 100,000 levels deep, a reply to an id
                  nobody asked for, then the reply
  swallow         reply, then send back the next "answer" audio messages,
                  take the following "blocks" ones without answering (for
                  ever when "blocks" is -1), then die by SIGSEGV
  anything else   reply {"echo": request, "id": id, "ok": true}
Audio messages are sent back unchanged (unless swallowed).
"""
import json
import os
import signal
import struct
import sys
import time


def send(kind, payload):
    data = struct.pack("<IB", len(payload) + 1, kind) + payload
    view = memoryview(data)
    while view:
        n = os.write(1, view)
        view = view[n:]


def send_json(value):
    send(1, json.dumps(value, separators=(",", ":"), sort_keys=True).encode())


def messages():
    buf = b""
    while True:
        while len(buf) >= 5:
            (length,) = struct.unpack_from("<I", buf)
            if len(buf) < 4 + length:
                break
            kind = buf[4]
            payload = buf[5 : 4 + length]
            buf = buf[4 + length :]
            yield kind, payload
        chunk = os.read(0, 65536)
        if not chunk:
            return
        buf += chunk


def sleep_forever():
    while True:
        time.sleep(3600)


def main():
    mode = sys.argv[1] if len(sys.argv) > 1 else "echo"
    if mode == "never-ready":
        sleep_forever()
    if mode == "exit-early":
        os._exit(3)
    send_json({"event": "ready", "protocol": 1})
    answer = None  # audio messages still to send back before swallowing; None: all
    swallow = 0
    for kind, payload in messages():
        if kind == 2:
            if answer is None or answer > 0:
                send(2, payload)
                if answer is not None:
                    answer -= 1
                    if answer == 0 and swallow == 0:
                        os.kill(os.getpid(), signal.SIGSEGV)
                continue
            if swallow > 0:
                swallow -= 1
                if swallow == 0:
                    os.kill(os.getpid(), signal.SIGSEGV)
            continue
        request = json.loads(payload)
        cmd = request.get("cmd", "")
        rid = request.get("id")
        if cmd == "quit":
            if mode == "ignore-quit":
                continue
            os._exit(0)
        elif cmd == "crash":
            os.kill(os.getpid(), signal.SIGSEGV)
            sleep_forever()
        elif cmd == "exit":
            os._exit(int(request.get("code", 0)))
        elif cmd == "damage":
            send_json({"event": "beforeDamage"})
            os.write(1, struct.pack("<IB", 0, 1))
            sleep_forever()
        elif cmd == "deaf":
            sleep_forever()
        elif cmd == "hold":
            time.sleep(request.get("ms", 0) / 1000.0)
            send_json({"id": rid, "ok": True})
        elif cmd == "late":
            time.sleep(request.get("ms", 0) / 1000.0)
            send_json({"id": rid, "ok": True, "late": True})
            send_json({"event": "afterLate"})
        elif cmd == "swallow":
            answer = int(request.get("answer", 0))
            swallow = int(request.get("blocks", 0))
            send_json({"id": rid, "ok": True})
            if answer == 0 and swallow == 0:
                os.kill(os.getpid(), signal.SIGSEGV)
        elif cmd == "hangup":
            os.close(0)
            send_json({"id": rid, "ok": True})
            time.sleep(request.get("ms", 0) / 1000.0)
            os._exit(0)
        elif cmd == "event":
            send_json({"event": "paramChanged", "param": 7, "value": 0.25})
            send(1, b"this is not json")
            send(1, b'{"event":"deep","x":' + b"[" * 100000 + b"]" * 100000 + b"}")
            send_json({"id": 999999, "ok": True, "stray": True})
            send_json({"id": rid, "ok": True})
        else:
            send_json({"echo": request, "id": rid, "ok": True})


if __name__ == "__main__":
    main()
