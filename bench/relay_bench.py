#!/usr/bin/env python3
"""The coordinator at its limit: agent output relayed to phones, task creation and restart,
each beside the bare relay (build/bare_relay) measured in the same run where one applies.

Usage: relay_bench.py BUILD_DIR [GOALS_FILE]
Each goal row's verdict is also appended to GOALS_FILE when given.
Environment: BENCH_REPEAT (3) runs of each scenario; figures are their median with the
spread (lowest to highest) beside it, ratios come from the medians. Every run starts a fresh
coordinator with persistence on; the stored-task rows start it on a generated state file."""
import json, os, shutil, signal, statistics, subprocess, sys, tempfile, time, urllib.request

build = os.path.abspath("build")
repeat = int(os.environ.get("BENCH_REPEAT", "3"))
token = "bench-token"
loadgen = os.path.join(build, "loadgen")


def use_build(path):
    global build, loadgen
    build = os.path.abspath(path)
    loadgen = os.path.join(build, "loadgen")


def free_port():
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def healthy(base):
    try:
        with urllib.request.urlopen(base + "/healthz", timeout=1) as r:
            return r.status == 200
    except OSError:
        return False


def status_mb(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    return 0.0


class Server:
    """A coordinator (persistence on, state in its own directory) or the bare relay."""

    def __init__(self, kind, work, state_file=None, tls=False, extra_env=None):
        self.kind = kind
        self.pin = None
        self.dir = tempfile.mkdtemp(prefix=f"tarn-bench-{kind}-", dir=work)
        if kind == "coordinator":
            self.port = free_port()
            state = os.path.join(self.dir, "state.json")
            if state_file:
                shutil.copy(state_file, state)
            env = dict(os.environ, TARNWICK_SERVER_HOST="127.0.0.1", TARNWICK_SERVER_PORT=str(self.port),
                       TARNWICK_SHARED_TOKEN=token, TARNWICK_COORDINATOR_STATE_PATH=state, TZ="UTC",
                       TARNWICK_TLS="auto" if tls else "off", **(extra_env or {}))
            self.log = open(os.path.join(self.dir, "server.log"), "w")
            self.started = time.monotonic()
            self.proc = subprocess.Popen([os.path.join(build, "tarnwick-server")], cwd=self.dir, env=env,
                                         stdout=self.log, stderr=self.log)
        else:
            self.log = None
            self.started = time.monotonic()
            self.proc = subprocess.Popen([os.path.join(build, "bare_relay"), "0"], cwd=self.dir,
                                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            self.port = int(self.proc.stdout.readline().split()[1])
        self.base = f"http://127.0.0.1:{self.port}"
        deadline = time.monotonic() + 60
        while not healthy(self.base):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"{kind} did not come up")
            time.sleep(0.005)
        self.ready_seconds = time.monotonic() - self.started
        if tls:
            # Plain HTTP and TLS share the port; the loadgen pins the certificate it is told.
            with urllib.request.urlopen(self.base + "/v1/tls", timeout=5) as r:
                self.pin = json.load(r)["certSHA256"]
            self.base = f"https://127.0.0.1:{self.port}"

    def run(self, *args):
        pin = ["--pin", self.pin] if self.pin else []
        out = subprocess.run([loadgen, *args, "--url", self.base, "--token", token, "--server-pid", str(self.proc.pid),
                              *pin], capture_output=True, text=True, timeout=300)
        if out.returncode != 0:
            raise RuntimeError(f"loadgen {' '.join(args)} against the {self.kind}: {out.stderr.strip()}")
        return json.loads(out.stdout)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        if self.log:
            self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def once(kind, work, args, state_file=None, tls=False):
    server = Server(kind, work, state_file, tls)
    try:
        return server.run(*args)
    finally:
        server.stop()


def repeated(kind, work, args, state_file=None, tls=False):
    return [once(kind, work, args, state_file, tls) for _ in range(repeat)]


def med(runs, key):
    return statistics.median(r[key] for r in runs)


def spread(runs, key, fmt="{:,.0f}"):
    values = [r[key] for r in runs]
    if len(values) < 2:
        return ""
    return f" ({fmt.format(min(values))}-{fmt.format(max(values))})"


def mark(ok):
    return "met" if ok else "NOT met"


def main():
    work = tempfile.mkdtemp(prefix="tarn-bench-relay-")
    rows, notes = [], []
    try:
        big = os.path.join(work, "state-1000.json")
        small = os.path.join(work, "state-1.json")
        subprocess.run([loadgen, "seed", big, "1000", "200"], check=True)
        subprocess.run([loadgen, "seed", small, "1", "200"], check=True)
        big_mb = os.path.getsize(big) / 1e6

        relay = [
            ("1 agent x 1 phone, max rate", ["--agents", "1", "--phones", "1", "--seconds", "2"], None),
            ("10 x 10, max rate", ["--agents", "10", "--phones", "10", "--seconds", "2"], None),
            ("10 x 10, 1,000 lines/s per agent", ["--agents", "10", "--phones", "10", "--rate", "1000",
                                                  "--seconds", "3"], None),
            ("10 x 10, 500 lines/s per agent", ["--agents", "10", "--phones", "10", "--rate", "500",
                                                "--seconds", "3"], None),
            ("10 x 10, 1,000 lines/s, 1,000 stored", ["--agents", "10", "--phones", "10", "--rate", "1000",
                                                       "--seconds", "3"], big),
        ]
        base_by_args, plain_by_args, cpu_rows = {}, {}, []
        for name, args, state in relay:
            coord = repeated("coordinator", work, ["relay", *args], state)
            plain_by_args.setdefault(tuple(args), coord)
            key = tuple(args)
            if key not in base_by_args:  # the bare relay stores nothing: stored tasks change nothing there
                base_by_args[key] = repeated("baseline", work, ["relay", *args])
            base = base_by_args[key]
            c, b = med(coord, "deliveredPerSecond"), med(base, "deliveredPerSecond")
            ratio = c / b if b else 0
            goal = "-"
            if "max rate" in name:
                goal = mark(ratio >= 0.8) + " (>=0.8 of bare)"
                cpu_rows.append((name, coord, base))
            else:
                offered = med(coord, "sentPerSecond")
                asked = 10 * float(args[args.index("--rate") + 1])

                def carried(runs):
                    sustained = med(runs, "deliveredPerSecond") >= 0.95 * 10 * asked
                    growing = med(runs, "lastSecondP50Ms") > 2 * med(runs, "firstSecondP50Ms") + 10
                    return sustained and med(runs, "p99Ms") < 50 and not growing

                # The bare relay's verdict on the same goal tells whether this machine can carry it.
                verdicts = f"p99<50ms, no growing lag; bare relay: {mark(carried(base))}"
                if asked == 10_000:
                    goal = f"{mark(carried(coord))} ({verdicts})"
                elif asked == 5_000 and state is None:
                    # Under a CPU shared with the generator: flat lag and a p99 near the bare relay's.
                    flat = med(coord, "lastSecondP50Ms") <= 2 * med(coord, "firstSecondP50Ms") + 10
                    near = med(coord, "p99Ms") <= 2 * med(base, "p99Ms")
                    goal = (f"{mark(flat and near)} (flat lag, p99 <=2x bare's; "
                            f"coordinator: {mark(carried(coord))}, {verdicts})")
                else:  # a load this machine may carry: the same test, no goal of its own
                    goal = f"- (coordinator: {mark(carried(coord))}, {verdicts})"
                notes.append(f"{name}: agents sent {offered:,.0f} lines/s of the {asked:,.0f} asked "
                             f"(bare relay: {med(base, 'sentPerSecond'):,.0f}); lag first/last second "
                             f"p50 {med(coord, 'firstSecondP50Ms'):.0f}/{med(coord, 'lastSecondP50Ms'):.0f} ms"
                             f" (bare {med(base, 'firstSecondP50Ms'):.0f}/{med(base, 'lastSecondP50Ms'):.0f} ms)")
            ooo = sum(r["outOfOrder"] for r in coord + base)
            if ooo:
                notes.append(f"{name}: {ooo} events out of order")
            rows.append((f"relay {name}",
                         f"{c:,.0f}/s{spread(coord, 'deliveredPerSecond')}",
                         f"{b:,.0f}/s{spread(base, 'deliveredPerSecond')}",
                         f"{ratio:.2f}",
                         f"{med(coord, 'p50Ms'):.0f}/{med(coord, 'p99Ms'):.0f} ms "
                         f"(bare {med(base, 'p50Ms'):.0f}/{med(base, 'p99Ms'):.0f})",
                         f"{med(coord, 'drops'):,.0f} (bare {med(base, 'drops'):,.0f})",
                         f"{med(coord, 'serverCpu') * 100:.0f}% (bare {med(base, 'serverCpu') * 100:.0f}%)",
                         f"{med(coord, 'serverPeakMB'):.0f} MB",
                         f"{med(coord, 'generatorCpu') * 100:.0f}%",
                         goal))

        # CPU per delivered event: the coordinator's CPU-seconds per million events delivered to
        # phones beside the bare relay's, same run.
        def per_million(runs):
            return statistics.median(r["serverCpu"] / r["deliveredPerSecond"] * 1e6 for r in runs
                                     if r["deliveredPerSecond"])

        for name, coord, base in cpu_rows:
            c, b = per_million(coord), per_million(base)
            ratio = c / b if b else 0
            rows.append((f"CPU per delivered event, {name}", f"{c:.1f} CPU-s/M", f"{b:.1f} CPU-s/M",
                         f"{ratio:.2f}", "-", "-",
                         f"{med(coord, 'serverCpu') * 100:.0f}% (bare {med(base, 'serverCpu') * 100:.0f}%)",
                         "-", f"{med(coord, 'generatorCpu') * 100:.0f}%",
                         mark(ratio <= 1.1) + " (<=1.1x bare)"))

        # The same relay over TLS (wss:// with the self-made certificate pinned) beside plain
        # text, both from this run.
        for name, args, _ in relay[:2]:
            tls = repeated("coordinator", work, ["relay", *args], None, tls=True)
            plain = plain_by_args[tuple(args)]
            t, p = med(tls, "deliveredPerSecond"), med(plain, "deliveredPerSecond")
            ratio = t / p if p else 0
            rows.append((f"relay over TLS, {name}",
                         f"{t:,.0f}/s{spread(tls, 'deliveredPerSecond')}",
                         f"plain {p:,.0f}/s", f"{ratio:.2f}",
                         f"{med(tls, 'p50Ms'):.0f}/{med(tls, 'p99Ms'):.0f} ms "
                         f"(plain {med(plain, 'p50Ms'):.0f}/{med(plain, 'p99Ms'):.0f})",
                         f"{med(tls, 'drops'):,.0f}",
                         f"{med(tls, 'serverCpu') * 100:.0f}% (plain {med(plain, 'serverCpu') * 100:.0f}%)",
                         f"{med(tls, 'serverPeakMB'):.0f} MB",
                         f"{med(tls, 'generatorCpu') * 100:.0f}%",
                         mark(ratio >= 0.7) + " (>=0.7 of plain)"))
        for resume in (1, 0):
            shakes = repeated("coordinator", work, ["handshakes", "--seconds", "2", "--resume", str(resume)],
                              None, tls=True)
            rows.append((f"TLS handshakes, resumption {'on' if resume else 'off'}",
                         f"{med(shakes, 'handshakesPerSecond'):,.0f}/s{spread(shakes, 'handshakesPerSecond')}",
                         "-", "-", f"{med(shakes, 'resumed'):,.0f} of {med(shakes, 'handshakes'):,.0f} resumed",
                         "-", f"{med(shakes, 'serverCpu') * 100:.0f}%", "-", "-", "-"))

        # Each create is acknowledged only once durable, so a client waits out one group sync of
        # the journal (about 4 ms on this disk) per request: throughput needs requests in flight.
        create_args = ["creates", "--clients", "32", "--seconds", "2", "--quiet", "2.5", "--rate", "1000"]
        base_create = repeated("baseline", work, create_args)
        bare_quiet, bare_during = med(base_create, "quietP99Ms"), med(base_create, "duringP99Ms")
        for stored, state in ((1, small), (1000, big)):
            coord = repeated("coordinator", work, create_args, state)
            c, b = med(coord, "createsPerSecond"), med(base_create, "createsPerSecond")
            quiet, during = med(coord, "quietP99Ms"), med(coord, "duringP99Ms")
            goal = "-"
            if stored == 1000:
                ok = c >= 2000 and during <= 10 and during <= 2 * bare_during
                goal = f"{mark(ok)} (>=2,000/s, stream p99 during creates <=10 ms and <=2x bare's)"
            failed = sum(r["failed"] for r in coord)
            if failed:
                notes.append(f"creates with {stored} stored: {failed} requests failed")
            rows.append((f"task creates, {stored:,} stored (32 clients)",
                         f"{c:,.0f}/s{spread(coord, 'createsPerSecond')}",
                         f"{b:,.0f}/s", f"{c / b if b else 0:.2f}",
                         f"stream p99 {quiet:.1f} -> {during:.1f} ms, max {med(coord, 'duringMaxMs'):.0f} "
                         f"(bare {bare_quiet:.1f} -> {bare_during:.1f})",
                         f"{med(coord, 'drops'):,.0f}",
                         f"{med(coord, 'serverCpu') * 100:.0f}%",
                         f"{med(coord, 'serverPeakMB'):.0f} MB", "-", goal))

        restarts = []
        for _ in range(repeat):
            server = Server("coordinator", work, big)
            restarts.append({"seconds": server.ready_seconds, "rss": status_mb(server.proc.pid, "VmRSS")})
            server.stop()
        secs, rss = med(restarts, "seconds"), med(restarts, "rss")
        rows.append((f"restart, 1,000 stored x 200 events ({big_mb:.0f} MB file)",
                     f"{secs:.2f} s{spread(restarts, 'seconds', '{:.2f}')}", "-", "-", "-", "-", "-",
                     f"{rss:.0f} MB", "-",
                     mark(secs < 1 and rss < 2 * big_mb) + " (<1 s, RSS <2x file)"))
    finally:
        shutil.rmtree(work, ignore_errors=True)

    head = ("scenario", "coordinator", "bare relay", "ratio", "p50/p99", "drops", "server CPU", "peak RSS",
            "gen CPU", "goal")
    widths = [max(len(str(r[i])) for r in rows + [head]) for i in range(len(head))]
    for r in [head] + rows:
        print("  ".join(str(v).ljust(w) if i in (0, 4, 9) else str(v).rjust(w)
                        for i, (v, w) in enumerate(zip(r, widths))).rstrip())
    print(f"(median of {repeat} runs, lowest-highest in brackets; CPU in % of one core; relay figures are "
          f"events delivered to phones per second; drops counted from sequence gaps)")
    for n in notes:
        print("  " + n)
    if len(sys.argv) > 2:
        with open(sys.argv[2], "a") as g:
            for r in rows:
                if not r[9].startswith("-"):
                    verdict, _, goal = r[9].partition(" (")
                    g.write(f"{verdict:8} {r[0]}: {goal.rstrip(')')}; coordinator {r[1].split(' (')[0]}, "
                            f"ratio {r[3]}, {r[4]}\n")


if __name__ == "__main__":
    use_build(sys.argv[1] if len(sys.argv) > 1 else "build")
    main()
