#!/usr/bin/env python3
"""The browser client's first load: bytes sent gzip-compressed for every file the build
embedded in the coordinator (source maps left out; a browser fetches them only with its
developer tools open), against the 300 KB budget.

Reads the list scripts/embed-web-assets writes beside the generated source.
Usage: bench/web_first_load.py BUILD_DIR [GOALS_FILE]
"""
import pathlib
import sys

BUDGET = 300 * 1000


def main():
    build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build")
    goals = sys.argv[2] if len(sys.argv) > 2 else None
    report = build / "generated" / "web_assets.txt"
    if not report.is_file():
        print(f"web client first load: no {report} (build tarnwick-server first)")
        return 0
    files = []
    total = 0
    for line in report.read_text().splitlines():
        parts = line.split()
        if parts and parts[0] == "total-gzip":
            total = int(parts[1])
        elif len(parts) == 3:
            files.append((parts[0], int(parts[1]), int(parts[2])))
    if not files:
        print("web client first load: no browser client built (no web/)")
        return 0
    print(f"{'web client file':44} {'bytes':>10} {'sent (gzip)':>12}")
    for path, raw, sent in files:
        if not path.endswith(".map"):
            print(f"{path:44} {raw:>10,} {sent:>12,}")
    raw_total = sum(raw for path, raw, _ in files if not path.endswith(".map"))
    print(f"{'first load, all files':44} {raw_total:>10,} {total:>12,}   budget {BUDGET:,}")
    if goals:
        met = "met" if total <= BUDGET else "NOT met"
        with open(goals, "a") as g:
            g.write(f"{met:8} web client first load (gzip) within 300 KB: {total / 1000:.1f} KB\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
