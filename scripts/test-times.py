#!/usr/bin/env python3
"""Where a run's time went.

  test-times.py tests FILE [N]    the N longest test entries of a run
                                  (scripts/timed.sh): wall, processor time and
                                  the share of the wall time spent waiting
  test-times.py build LOG [N]     the N heaviest steps of a ninja build and
                                  the build's processor-seconds (.ninja_log)
"""
import sys


def tests(path, n):
    rows = []
    with open(path) as f:
        for line in f:
            parts = line.split(" ", 3)
            if len(parts) < 4 or not parts[0].replace(".", "").isdigit():
                continue  # "Command exited with non-zero status" and the like
            wall, user, system = (float(p) for p in parts[:3])
            rows.append((wall, user + system, parts[3].strip()))
    rows.sort(reverse=True)
    total_wall = sum(r[0] for r in rows)
    total_cpu = sum(r[1] for r in rows)
    print(f"{len(rows)} entries: {total_wall:.0f} s of wall time, {total_cpu:.0f} processor-seconds")
    print(f"{'wall s':>7} {'cpu s':>7} {'waiting':>7}  entry")
    for wall, cpu, name in rows[:n]:
        waiting = max(0.0, 1 - cpu / wall) if wall > 0 else 0.0
        if len(name) > 100:
            name = name[:97] + "..."
        print(f"{wall:7.1f} {cpu:7.1f} {waiting:7.0%}  {name}")


def build(path, n):
    # ninja logs every run; the last line of an output is its latest build
    steps = {}
    with open(path) as f:
        for line in f:
            if line.startswith("#"):
                continue
            start, end, _, output, _ = line.rstrip("\n").split("\t")
            steps[output] = (int(end) - int(start)) / 1000
    total = sum(steps.values())
    print(f"{len(steps)} steps, {total:.0f} s summed over them (processor-seconds where each step had a core)")
    kinds = {}
    for output, seconds in steps.items():
        if output.endswith(".o"):
            kind = "tests" if output.startswith("tests/") else "fuzz" if output.startswith("fuzz/") else "libraries"
            kind = "compile " + kind
        elif output.endswith(".pch"):
            kind = "precompiled headers"
        elif output.endswith(".a"):
            kind = "archive"
        else:
            kind = "link and other"
        kinds[kind] = kinds.get(kind, 0) + seconds
    for kind, seconds in sorted(kinds.items(), key=lambda k: -k[1]):
        print(f"  {kind:22} {seconds:7.0f} s")
    for output, seconds in sorted(steps.items(), key=lambda s: -s[1])[:n]:
        print(f"{seconds:7.1f}  {output}")


if __name__ == "__main__":
    if len(sys.argv) < 3 or sys.argv[1] not in ("tests", "build"):
        sys.exit(__doc__)
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 20
    (tests if sys.argv[1] == "tests" else build)(sys.argv[2], count)
