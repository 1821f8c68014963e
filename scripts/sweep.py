#!/usr/bin/python3
"""Runs every installed plug-in through the bridge and reports the ones that fail.

Usage: sweep.py [BRIDGE] [--jobs N] [--filter SUBSTRING] [--install] [--json FILE]
                [--log FILE] [--qt-offscreen] [--scan-force]

Starts the bridge (default build/kelp-plugin-bridge) with a cache folder of its
own, says hello as a page of the development origin, scans, and puts each
plug-in of the list through the steps a page takes: load it (48 kHz, 128
frames, 2 channels), 100 blocks of audio (noise, with a note-on in the first
block for an instrument), setParam on its first two parameters, getState, a
second load of it with setState of that state, prepare of the first at 96 kHz
with a few blocks there, unload both. Several plug-ins run at once (--jobs),
each on its own connection.

Prints each plug-in that failed with its first failing step and the error,
the findings that are not failures (blocks with NaN or infinite samples,
parameters that a state round trip did not carry), the modules the scan could
not read, "N passed, M failed" per format and overall, and which namespaces
(user, mount, network) the plug-ins' hosts ran in apart from the sweep. The exit status is
0 whatever the plug-ins did: it is 1 only when the bridge could not be started
or did not survive the sweep (a broker that died is the worst finding), and
64 for a usage error.

--install first installs the Debian plug-in packages of PACKAGES below (those
apt knows; the others are named and left out), with apt-get, as root or
through sudo.
"""
import argparse
import asyncio
import json
import math
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import time

import websockets

# Debian's plug-in packages the sweep covers with --install.
PACKAGES = [
    "lsp-plugins-lv2", "calf-plugins", "x42-plugins", "swh-lv2", "guitarix-lv2",
    "invada-studio-plugins-lv2", "fomp", "mda-lv2", "dragonfly-reverb-lv2", "amsynth",
    "so-synth-lv2", "setbfree", "zynaddsubfx-lv2", "rubberband-lv2", "ardour-lv2-plugins",
    "abgate", "blop-lv2", "avldrums.lv2", "ir.lv2", "lv2vocoder", "vocproc",
    "dpf-plugins-lv2", "drumkv1-lv2", "padthv1-lv2", "samplv1-lv2", "synthv1-lv2",
    "lv2-examples", "zam-plugins",
]

ORIGIN = "http://localhost:5173"  # admitted by --dev
RATE = 48000
FRAMES = 128
CHANNELS = 2
BLOCKS = 100
BLOCKS_96K = 10
IN_FLIGHT = 8

# Seconds each step may take; the bridge's own time-outs (docs/protocol.md
# section 12) plus room, so a step fails here only when the bridge did not
# answer in its own time.
TIMEOUT = {
    "scan": 1800, "load": 90, "audio": 60, "params": 15, "setParam": 15, "getState": 40,
    "load2": 90, "setState": 40, "prepare": 15, "audio96k": 30, "unload": 10,
}


class StepFailed(Exception):
    def __init__(self, step, error):
        super().__init__("%s: %s" % (step, error))
        self.step = step
        self.error = error


class BridgeGone(Exception):
    pass


def frame(instance, seq, position, samples, events=()):
    flags = 0x1 if events else 0
    head = struct.pack("<4sHHIIHHIqII", b"KPB1", 1, 1, instance, seq, CHANNELS, flags, FRAMES, position,
                       len(events), 0)
    body = struct.pack("<%df" % len(samples), *samples)
    tail = b"".join(struct.pack("<IBBBB", *e) for e in events)
    return head + body + tail


def noise(rng):
    return [rng.uniform(-0.5, 0.5) for _ in range(FRAMES * CHANNELS)]


class Connection:
    """One WebSocket session: replies matched by id, frames and events sorted by instance."""

    def __init__(self, ws):
        self.ws = ws
        self.next_id = 0
        self.replies = {}
        self.frames = {}
        self.events = {}
        self.closed = None
        self.reader = asyncio.ensure_future(self._read())

    async def _read(self):
        try:
            async for m in self.ws:
                if isinstance(m, bytes):
                    if len(m) >= 40:
                        instance = struct.unpack_from("<I", m, 8)[0]
                        self.frames.setdefault(instance, asyncio.Queue()).put_nowait(m)
                    continue
                msg = json.loads(m)
                if msg.get("type") == "reply" and msg.get("id") in self.replies:
                    future = self.replies.pop(msg["id"])
                    if not future.done():
                        future.set_result(msg)
                elif msg.get("type") == "event" and "instance" in msg:
                    self.events.setdefault(msg["instance"], []).append(msg)
        except websockets.ConnectionClosed as e:
            self.closed = "the connection closed (%s %s)" % (e.code, e.reason)
        finally:
            self.closed = self.closed or "the connection closed"
            for future in self.replies.values():
                if not future.done():
                    future.set_exception(BridgeGone(self.closed))
            for queue in self.frames.values():
                queue.put_nowait(None)

    async def call(self, step, cmd, timeout=None):
        if self.closed:
            raise BridgeGone(self.closed)
        self.next_id += 1
        cmd["id"] = self.next_id
        future = asyncio.get_running_loop().create_future()
        self.replies[self.next_id] = future
        await self.ws.send(json.dumps(cmd))
        try:
            reply = await asyncio.wait_for(future, timeout or TIMEOUT[step])
        except asyncio.TimeoutError:
            self.replies.pop(cmd["id"], None)
            raise StepFailed(step, "no reply within %d s" % (timeout or TIMEOUT[step]))
        if not reply.get("ok"):
            raise StepFailed(step, "%s [%s]" % (reply.get("error", "failed without an error"), reply.get("code", "")))
        return reply

    def frame_queue(self, instance):
        return self.frames.setdefault(instance, asyncio.Queue())

    def process_error(self, instance, seq):
        for event in self.events.get(instance, []):
            if event.get("event") == "processError" and event.get("seq") == seq:
                return event.get("error", "")
        return None

    def crashed(self, instance):
        for event in self.events.get(instance, []):
            if event.get("event") == "crashed":
                return event.get("error") or event.get("reason") or json.dumps(event)
        return None


async def stream(conn, instance, step, blocks, first_seq, rng, note):
    """Sends blocks with up to IN_FLIGHT waiting; returns the number of answers with samples not finite."""
    queue = conn.frame_queue(instance)
    deadline = time.monotonic() + TIMEOUT[step]
    sent = received = 0
    bad = 0
    while received < blocks:
        while sent < blocks and sent - received < IN_FLIGHT:
            events = [(0, 1, 0, 60, 100)] if note and sent == 0 else []
            seq = first_seq + sent
            await conn.ws.send(frame(instance, seq, sent * FRAMES, noise(rng) if not note else [0.0] * (FRAMES * CHANNELS),
                                     events))
            sent += 1
        left = deadline - time.monotonic()
        if left <= 0:
            raise StepFailed(step, "%d of %d blocks answered within %d s" % (received, blocks, TIMEOUT[step]))
        try:
            m = await asyncio.wait_for(queue.get(), left)
        except asyncio.TimeoutError:
            raise StepFailed(step, "%d of %d blocks answered within %d s" % (received, blocks, TIMEOUT[step]))
        if m is None:
            raise BridgeGone(conn.closed)
        _, _, kind, _, seq, channels, _, frames = struct.unpack_from("<4sHHIIHHI", m)
        if kind == 3:
            await asyncio.sleep(0)  # the processError event follows its error frame
            why = None
            for _ in range(50):
                why = conn.process_error(instance, seq) or conn.crashed(instance)
                if why:
                    break
                await asyncio.sleep(0.02)
            raise StepFailed(step, "block %d came back as an error frame: %s" % (seq, why or "no reason given"))
        if kind != 2 or seq != first_seq + received or channels != CHANNELS or frames != FRAMES:
            raise StepFailed(step, "block %d answered with kind %d seq %d channels %d frames %d" %
                             (first_seq + received, kind, seq, channels, frames))
        samples = struct.unpack_from("<%df" % (channels * frames), m, 40)
        if not all(math.isfinite(s) for s in samples):
            bad += 1
        received += 1
    return bad


# The namespaces the first host that loaded was in, against ours: whether
# plug-ins ran with a home and a network of their own.
CONFINEMENT = {}


def namespaces_of(pid):
    found = {}
    for ns in ("user", "mnt", "net"):
        try:
            found[ns] = os.readlink("/proc/%d/ns/%s" % (pid, ns)) != os.readlink("/proc/self/ns/%s" % ns)
        except OSError:
            found[ns] = None
    return found


def params_differ(before, after):
    values = {p["id"]: p.get("value") for p in after}
    differ = []
    for p in before:
        v = values.get(p["id"])
        if v is None or abs(v - p.get("value", 0)) > 1e-4:
            differ.append(p.get("name") or str(p["id"]))
    return differ


async def sweep_one(conn, plugin, result):
    rng = random.Random(plugin["uid"])
    ref = {"format": plugin["format"], "uid": plugin["uid"]}
    note = plugin.get("category") == "instrument"
    loaded = []
    step = "load"
    try:
        first = await conn.call("load", {"cmd": "load", "plugin": ref, "sampleRate": RATE, "maxBlock": FRAMES,
                                         "channels": CHANNELS})
        a = first["instance"]
        loaded.append(a)
        if not CONFINEMENT and first.get("pid"):
            CONFINEMENT.update(namespaces_of(first["pid"]))
        step = "audio"
        result["nonFiniteBlocks"] += await stream(conn, a, "audio", BLOCKS, 0, rng, note)
        step = "params"
        params = (await conn.call("params", {"cmd": "params", "instance": a}))["params"]
        step = "setParam"
        for p, value in zip(params[:2], (0.75, 0.25)):
            if abs(p.get("value", 0) - value) < 1e-3:
                value = 0.5
            await conn.call("setParam", {"cmd": "setParam", "instance": a, "param": p["id"], "value": value})
        step = "getState"
        state = (await conn.call("getState", {"cmd": "getState", "instance": a}))["state"]
        before = (await conn.call("params", {"cmd": "params", "instance": a}))["params"]
        step = "load2"
        second = await conn.call("load2", {"cmd": "load", "plugin": ref, "sampleRate": RATE, "maxBlock": FRAMES,
                                           "channels": CHANNELS})
        b = second["instance"]
        loaded.append(b)
        step = "setState"
        await conn.call("setState", {"cmd": "setState", "instance": b, "state": state})
        after = (await conn.call("params", {"cmd": "params", "instance": b}))["params"]
        result["stateDiffers"] = params_differ(before, after)
        step = "prepare"
        await conn.call("prepare", {"cmd": "prepare", "instance": a, "sampleRate": 96000, "maxBlock": FRAMES,
                                    "channels": CHANNELS})
        step = "audio96k"
        result["nonFiniteBlocks"] += await stream(conn, a, "audio96k", BLOCKS_96K, BLOCKS, rng, False)
    except StepFailed as e:
        result["step"], result["error"] = e.step, e.error
    except BridgeGone as e:
        result["step"], result["error"] = step, str(e)
    for instance in loaded:
        crash = conn.crashed(instance)
        if crash and result["step"] and "crash" not in result:
            result["crash"] = crash
        try:
            await conn.call("unload", {"cmd": "unload", "instance": instance})
        except StepFailed as e:
            if not result["step"]:
                result["step"], result["error"] = e.step, e.error
        except BridgeGone as e:
            if not result["step"]:
                result["step"], result["error"] = "unload", str(e)


async def open_session(port, token):
    ws = await websockets.connect("ws://127.0.0.1:%d/v1" % port, subprotocols=["kelp-plugin-bridge.v1"],
                                  origin=ORIGIN, max_size=None, ping_interval=None, open_timeout=10,
                                  close_timeout=5)
    await ws.send(json.dumps({"type": "hello", "protocol": 1, "token": token}))
    hello = json.loads(await asyncio.wait_for(ws.recv(), 10))
    if not hello.get("ok"):
        raise BridgeGone("hello refused: %r" % hello)
    return Connection(ws), hello


async def run(args, port, token, broker):
    conn, hello = await open_session(port, token)
    print("bridge %s, formats %s, editors %s" % (hello.get("version"), ",".join(hello.get("formats", [])),
                                                  hello.get("editors")), flush=True)
    started = time.monotonic()
    scan = await conn.call("scan", {"cmd": "scan", "force": bool(args.scan_force)})
    plugins = [p for p in scan["plugins"]
               if not args.filter or any(args.filter.lower() in str(p.get(k, "")).lower()
                                         for k in ("uid", "name", "path", "vendor"))]
    print("scan: %d plug-ins, %d modules failed, %.0f s; sweeping %d with %d at once" %
          (len(scan["plugins"]), len(scan["failures"]), time.monotonic() - started, len(plugins), args.jobs),
          flush=True)
    await conn.ws.close()

    results = []
    todo = list(plugins)
    done = [0]

    async def worker():
        c = None
        try:
            while todo:
                if c is None or c.closed:
                    # A session the bridge closed (a plug-in's doing, such as a flood of frames) costs
                    # that plug-in its result only; the next one gets a new session.
                    c, _ = await open_session(port, token)
                plugin = todo.pop(0)
                result = {"format": plugin["format"], "uid": plugin["uid"], "name": plugin.get("name", ""),
                          "step": None, "error": None, "nonFiniteBlocks": 0, "stateDiffers": []}
                t0 = time.monotonic()
                await sweep_one(c, plugin, result)
                result["seconds"] = round(time.monotonic() - t0, 2)
                results.append(result)
                done[0] += 1
                if broker.poll() is not None:
                    raise BridgeGone("the bridge exited with status %s" % broker.returncode)
                print("[%d/%d] %s %s: %s (%.1f s)" % (done[0], len(plugins), result["format"], result["uid"],
                                                      "ok" if not result["step"] else "FAILED at " + result["step"],
                                                      result["seconds"]), flush=True)
        finally:
            if c is not None:
                await c.ws.close()

    try:
        await asyncio.gather(*(worker() for _ in range(min(args.jobs, max(1, len(plugins))))))
    except (BridgeGone, OSError, websockets.WebSocketException) as e:
        # What was swept is still reported; main() says the bridge died.
        print("\nsweep: stopped after %d of %d plug-ins: %s" % (len(results), len(plugins), e), flush=True)
    return scan, results, time.monotonic() - started


def report(scan, results, seconds):
    failed = [r for r in results if r["step"]]
    if failed:
        print("\nFailures:")
        rows = [(r["format"], r["uid"], r["step"], (r["error"] or "") + (" (crashed: %s)" % r["crash"]
                                                                          if r.get("crash") else ""))
                for r in sorted(failed, key=lambda r: (r["format"], r["step"], r["error"] or "", r["uid"]))]
        width = [max(len(row[i]) for row in rows + [("format", "plug-in", "step", "")]) for i in range(3)]
        print("%-*s  %-*s  %-*s  %s" % (width[0], "format", width[1], "plug-in", width[2], "step", "error"))
        for row in rows:
            print("%-*s  %-*s  %-*s  %s" % (width[0], row[0], width[1], row[1], width[2], row[2], row[3]))
    findings = [r for r in results if r["nonFiniteBlocks"] or r["stateDiffers"]]
    if findings:
        print("\nFindings (not failures):")
        for r in findings:
            if r["nonFiniteBlocks"]:
                print("%s %s: %d blocks with NaN or infinite samples" % (r["format"], r["uid"], r["nonFiniteBlocks"]))
            if r["stateDiffers"]:
                print("%s %s: parameters not carried by the saved state: %s" %
                      (r["format"], r["uid"], ", ".join(r["stateDiffers"][:8]) +
                       (", …" if len(r["stateDiffers"]) > 8 else "")))
    if scan["failures"]:
        print("\nModules the scan could not read:")
        for f in scan["failures"]:
            print("%s: %s" % (f.get("path"), f.get("error")))
    print()
    for fmt in sorted({r["format"] for r in results}):
        mine = [r for r in results if r["format"] == fmt]
        bad = sum(1 for r in mine if r["step"])
        print("%s: %d passed, %d failed" % (fmt, len(mine) - bad, bad))
    print("overall: %d passed, %d failed (%.0f s)" % (len(results) - len(failed), len(failed), seconds))
    if CONFINEMENT:
        own = [ns for ns, apart in CONFINEMENT.items() if apart]
        shared = [ns for ns, apart in CONFINEMENT.items() if apart is False]
        print("plug-ins ran in namespaces of their own: %s%s" % (", ".join(own) or "none",
                                                                  "; shared with the sweep: " + ", ".join(shared)
                                                                  if shared else ""))


def install():
    def candidate(name):
        out = subprocess.run(["apt-cache", "policy", name], capture_output=True, text=True).stdout
        for line in out.splitlines():
            if line.strip().startswith("Candidate:"):
                return line.split(":", 1)[1].strip() != "(none)"
        return False

    sudo = [] if os.geteuid() == 0 else ["sudo"]
    known = [p for p in PACKAGES if candidate(p)]
    if len(known) < len(PACKAGES):
        subprocess.run(sudo + ["apt-get", "update"], check=True)
        known = [p for p in PACKAGES if candidate(p)]
    missing = [p for p in PACKAGES if p not in known]
    if missing:
        print("not in apt, left out: %s" % " ".join(missing), flush=True)
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(sudo + ["apt-get", "install", "-y", "--no-install-recommends"] + known, check=True, env=env)


def main():
    parser = argparse.ArgumentParser(description="Runs every installed plug-in through the bridge.")
    parser.add_argument("bridge", nargs="?", default="build/kelp-plugin-bridge")
    parser.add_argument("--jobs", type=int, default=8, help="plug-ins swept at once (default 8)")
    parser.add_argument("--filter", help="only plug-ins whose uid, name, path or vendor holds this text")
    parser.add_argument("--install", action="store_true", help="install the Debian plug-in packages first")
    parser.add_argument("--json", help="also write every plug-in's result to this file")
    parser.add_argument("--log", help="keep the bridge's standard error in this file")
    parser.add_argument("--qt-offscreen", action="store_true",
                        help="run the bridge with QT_QPA_PLATFORM=offscreen (Qt plug-ins without a display)")
    parser.add_argument("--scan-force", action="store_true", help="scan every module again")
    args = parser.parse_args()
    if args.jobs < 1:
        parser.error("--jobs must be at least 1")
    if args.install:
        install()
    if not os.access(args.bridge, os.X_OK):
        print("sweep: %s is not a program; build the bridge first" % args.bridge, file=sys.stderr)
        return 1

    scratch = tempfile.mkdtemp(prefix="kelp-sweep-")
    env = dict(os.environ, KELP_BRIDGE_CACHE_DIR=os.path.join(scratch, "cache"))
    env.pop("KELP_BRIDGE_TOKEN", None)
    if args.qt_offscreen:
        env["QT_QPA_PLATFORM"] = "offscreen"
    log_path = args.log or os.path.join(scratch, "bridge.log")
    log = open(log_path, "wb")
    broker = subprocess.Popen([args.bridge, "--dev"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log,
                              env=env)
    status = 0
    try:
        line = broker.stdout.readline()
        try:
            announcement = json.loads(line)
        except ValueError:
            announcement = {}
        if announcement.get("event") != "listening":
            print("sweep: the bridge did not start: %s" % (line.decode(errors="replace").strip() or
                                                           "no announcement"), file=sys.stderr)
            return 1
        try:
            scan, results, seconds = asyncio.run(run(args, announcement["port"], announcement["token"], broker))
        except (BridgeGone, StepFailed, OSError, websockets.WebSocketException) as e:
            print("\nsweep: the sweep could not go on: %s" % e, file=sys.stderr)
            scan, results, seconds, status = None, [], 0, 1
        if scan is not None:
            report(scan, results, seconds)
        if args.json:
            with open(args.json, "w") as out:
                json.dump({"scanFailures": scan["failures"] if scan else [], "results": results}, out, indent=1)
        alive = broker.poll() is None
        print("bridge: %s" % ("still running at the end" if alive else
                              "DIED during the sweep (exit status %s)" % broker.returncode))
        if not alive:
            status = 1
        else:
            broker.stdin.close()
            try:
                code = broker.wait(30)
                if code != 0:
                    print("bridge: stopped with exit status %d" % code)
                    status = 1
            except subprocess.TimeoutExpired:
                print("bridge: did not stop within 30 s of its standard input closing")
                status = 1
        if status and not args.log:
            with open(log_path, "rb") as f:
                tail = f.read()[-4000:].decode(errors="replace")
            print("bridge log, last lines:\n" + tail, file=sys.stderr)
    finally:
        if broker.poll() is None:
            broker.kill()
            broker.wait()
        log.close()
        shutil.rmtree(scratch, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
