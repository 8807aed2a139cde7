#!/usr/bin/env python3
"""The load generator against the bare relay and the coordinator for one second at a low
rate: every event arrives in order, and every line sent is delivered or counted as dropped.
A fault in the generator's frame reading, the relay's frames or the coordinator's ordering
shows here before it skews a benchmark table.

Usage: relay_smoke.py BUILD_DIR"""
import os, sys, tempfile, shutil

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import relay_bench  # noqa: E402


def main():
    relay_bench.use_build(sys.argv[1])
    work = tempfile.mkdtemp(prefix="tarn-relay-smoke-")
    failures = []
    try:
        for kind in ("baseline", "coordinator"):
            r = relay_bench.once(kind, work, ["relay", "--agents", "2", "--phones", "2", "--rate", "200",
                                              "--seconds", "1"])
            expected = r["expected"]
            if r["outOfOrder"] != 0:
                failures.append(f"{kind}: {r['outOfOrder']} events out of order")
            if r["delivered"] == 0:
                failures.append(f"{kind}: nothing delivered")
            if r["delivered"] + r["drops"] < expected:
                failures.append(f"{kind}: {expected} lines sent to phones, {r['delivered']} delivered and "
                                f"{r['drops']} counted as dropped")
            print(f"{kind}: {r['delivered']} of {expected} delivered, {r['drops']} dropped, "
                  f"{r['outOfOrder']} out of order")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for f in failures:
        print("FAIL " + f)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
