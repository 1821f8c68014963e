#!/usr/bin/env python3
"""How many installed plug-ins a reset returns to a fresh instance's sound.

Runs build/bench/reset_match once per plug-in (each in a process of its own,
with a time-out, so that a plug-in that crashes or hangs costs only its own
line) and prints the counts for the reset flag and for the reset command,
among the plug-ins whose output is repeatable.

  scripts/reset_match.py [--tool PATH] [--jobs N] [--timeout S] [--table FILE]
"""

import argparse
import collections
import concurrent.futures
import os
import subprocess
import sys


def run(tool, args, timeout):
    try:
        done = subprocess.run([tool, *args], capture_output=True, text=True, timeout=timeout,
                              stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        return None
    return done.stdout if done.returncode == 0 else None


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tool", default=os.path.join(here, "..", "build", "bench", "reset_match"))
    parser.add_argument("--jobs", type=int, default=8)
    parser.add_argument("--timeout", type=float, default=60.0)
    parser.add_argument("--table", help="write one line per plug-in here")
    options = parser.parse_args()

    modules = [line.split("\t", 1) for line in (run(options.tool, ["modules"], 60) or "").splitlines()]
    plugins = []
    with concurrent.futures.ThreadPoolExecutor(options.jobs) as pool:
        listed = pool.map(lambda m: (m, run(options.tool, ["list", m[0], m[1]], options.timeout) or ""), modules)
        for (format_name, module), out in listed:
            for line in out.splitlines():
                uid = line.split("\t", 1)[0]
                if uid:
                    plugins.append((format_name, module, uid))
        results = list(pool.map(
            lambda p: (p, (run(options.tool, ["one", *p], options.timeout) or "error error").split()), plugins))

    counts = collections.Counter()
    lines = []
    for (format_name, module, uid), verdicts in results:
        flag, command = (verdicts + ["error", "error"])[:2]
        counts[("flag", flag)] += 1
        counts[("reset", command)] += 1
        lines.append(f"{format_name}\t{uid}\t{flag}\t{command}")
    if options.table:
        with open(options.table, "w", encoding="utf-8") as table:
            table.write("\n".join(sorted(lines)) + "\n")
    repeatable = len(results) - counts[("flag", "unrepeatable")] - counts[("flag", "error")]
    print(f"{len(results)} plug-ins, {repeatable} repeatable, "
          f"{counts[('flag', 'unrepeatable')]} not, {counts[('flag', 'error')]} failed")
    for how in ("flag", "reset"):
        print(f"{how:>5}: {counts[(how, 'match')]} match a fresh instance, {counts[(how, 'differ')]} differ")
    return 0


if __name__ == "__main__":
    sys.exit(main())
