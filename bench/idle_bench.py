#!/usr/bin/env python3
"""What the coordinator and the agent cost while nothing happens, beside references measured in
the same run.

Usage: idle_bench.py BUILD_DIR [GOALS_FILE]
Rows:
  idle wake-ups/s: one agent (the real one, headless) and one phone connected to the
      coordinator, nothing running; every thread's voluntary context switches (the times it
      went to sleep and was woken) over the idle window; the coordinator with its default loop threads and with
      one (as the desktop app starts it), each with its own agent and phone. References in
      the same window: `sleep infinity` and the bare relay holding one agent and one phone.
  memory per idle phone WebSocket: resident memory of the server with 1,000 idle phones
      following one task, less the same server before they connected, per phone; the
      coordinator beside the bare relay.
Environment: BENCH_REPEAT (3) runs of each; IDLE_SECONDS (90: one whole turn of the 30 s
heartbeats and the 45 s pings) the idle window; IDLE_SETTLE (35)
the time before the first window, past the first heartbeat; IDLE_PHONES (1000). The idle
windows follow one another on one set of processes; figures are medians with the spread
beside them."""
import glob, json, os, shutil, signal, statistics, subprocess, sys, tempfile, time, urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import relay_bench as rb  # noqa: E402  (the servers and the load generator, as the relay rows start them)

repeat = int(os.environ.get("BENCH_REPEAT", "3"))
window = float(os.environ.get("IDLE_SECONDS", "90"))
many = int(os.environ.get("IDLE_PHONES", "1000"))
# Start-up work (first writes, the first heartbeat 30 s after connecting, when the power
# readings move over to it) is over before the first window opens.
settle = float(os.environ.get("IDLE_SETTLE", "35"))


def wakeups(pid):
    """Voluntary context switches of every thread of the process so far: the wake-ups.
    Involuntary ones are the machine's other load taking the core, not the process waking."""
    total = 0
    for status in glob.glob(f"/proc/{pid}/task/*/status"):
        try:
            with open(status) as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        total += int(line.split()[1])
        except OSError:
            pass  # a thread that ended meanwhile
    return total


def get_json(base, path):
    req = urllib.request.Request(base + path, headers={"Authorization": "Bearer " + rb.token})
    with urllib.request.urlopen(req, timeout=5) as r:
        return json.load(r)


class Phones:
    """loadgen phones: holds its phones until stopped."""

    def __init__(self, server, count, task=None):
        args = [rb.loadgen, "phones", "--url", server.base, "--token", rb.token, "--phones", str(count),
                "--server-pid", str(server.proc.pid)]
        if task:
            args += ["--task", task]
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError(f"loadgen phones against the {server.kind} ended early")
        self.result = json.loads(line)

    def stop(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class Agent:
    """The real agent, headless, in a home of its own."""

    def __init__(self, server, work):
        self.id = "bench-idle-agent"
        self.home = tempfile.mkdtemp(prefix="tarn-bench-agent-", dir=work)
        project = os.path.join(self.home, "project")
        os.makedirs(project)
        env = dict(os.environ, HOME=self.home, XDG_CONFIG_HOME=os.path.join(self.home, ".config"),
                   XDG_STATE_HOME=os.path.join(self.home, ".local/state"), TARNWICK_HEADLESS="1",
                   TARNWICK_SERVER_URL=server.base, TARNWICK_AGENT_ID=self.id, TARNWICK_SHARED_TOKEN=rb.token,
                   TARNWICK_PROJECTS=project, TARNWICK_CREATE_PROJECT_ROOT=os.path.join(self.home, "projects"))
        self.log = open(os.path.join(self.home, "agent.log"), "w")
        self.proc = subprocess.Popen([os.path.join(rb.build, "TarnwickMacAgent")], cwd=self.home, env=env,
                                     stdout=self.log, stderr=self.log)
        deadline = time.monotonic() + 30
        try:
            while not self.registered(server):
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("the agent did not register")
                time.sleep(0.05)
        except BaseException:
            self.stop()  # not yet in the caller's list of what to stop
            raise

    def registered(self, server):
        for a in get_json(server.base, "/v1/agents").get("agents", []):
            if a.get("agentId") == self.id and "projects" in (a.get("capabilities") or {}):
                return True
        return False

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


def idle_windows(work, state):
    """Wake-ups per second of each process over `repeat` idle windows, one after another."""
    started = []
    try:
        sleeper = subprocess.Popen(["sleep", "infinity"])
        started.append(sleeper)
        bare = rb.Server("baseline", work)
        started.append(bare)
        bare_phone = Phones(bare, 1)
        started.append(bare_phone)
        pids = {"sleep": sleeper.pid, "bare": bare.proc.pid}
        # The coordinator with its default loop threads, and with one as the desktop app starts it.
        for key, env in (("coordinator", None), ("coordinator1", {"TARNWICK_SERVER_THREADS": "1"})):
            coord = rb.Server("coordinator", work, state, extra_env=env)
            started.append(coord)
            agent = Agent(coord, work)
            started.append(agent)
            tasks = get_json(coord.base, "/v1/tasks?agentId=bench-old")  # the seeded task
            tasks = tasks.get("tasks", tasks) if isinstance(tasks, dict) else tasks
            phone = Phones(coord, 1, tasks[0]["taskId"])
            started.append(phone)
            pids[key] = coord.proc.pid
            pids["agent" if key == "coordinator" else "agent1"] = agent.proc.pid
        time.sleep(settle)
        runs = []
        for _ in range(repeat):
            before = {k: wakeups(p) for k, p in pids.items()}
            t0 = time.monotonic()
            time.sleep(window)
            seconds = time.monotonic() - t0
            runs.append({k: (wakeups(p) - before[k]) / seconds for k, p in pids.items()})
        return runs
    finally:
        for s in reversed(started):
            if isinstance(s, subprocess.Popen):
                s.kill()
                s.wait()
            else:
                s.stop()


def memory_once(kind, work):
    """KiB of resident memory per idle phone."""
    server = rb.Server(kind, work)
    try:
        phones = Phones(server, many)
        try:
            r = phones.result
            return (r["serverRssAfterMB"] - r["serverRssBeforeMB"]) * 1024 / many
        finally:
            phones.stop()
    finally:
        server.stop()


def spread(values, fmt):
    return f" ({fmt.format(min(values))}-{fmt.format(max(values))})" if len(values) > 1 else ""


def main():
    work = tempfile.mkdtemp(prefix="tarn-bench-idle-")
    rows = []
    try:
        state = os.path.join(work, "state.json")
        subprocess.run([rb.loadgen, "seed", state, "1", "20"], check=True)
        idle = idle_windows(work, state)
        med = {k: statistics.median(r[k] for r in idle) for k in idle[0]}
        refs = f"sleep {med['sleep']:.3f}, bare relay {med['bare']:.3f}"
        threads = os.environ.get("TARNWICK_SERVER_THREADS") or str(min(8, max(2, os.cpu_count() or 2)))
        for who, label in (("coordinator", f"coordinator ({threads} loop threads)"),
                           ("coordinator1", "coordinator (1 loop thread, as the desktop app)"), ("agent", "agent")):
            values = [r[who] for r in idle]
            ok = med[who] <= 0.1
            rows.append((f"idle wake-ups/s {label}", f"{med[who]:.3f}{spread(values, '{:.3f}')}", refs,
                         ("met" if ok else "NOT met") + " (<=0.1/s)"))
        coord = [memory_once("coordinator", work) for _ in range(repeat)]
        bare = [memory_once("baseline", work) for _ in range(repeat)]
        c, b = statistics.median(coord), statistics.median(bare)
        ratio = c / b if b > 0 else float("inf")
        rows.append((f"memory per idle phone WebSocket ({many})", f"{c:.1f} KiB{spread(coord, '{:.1f}')}",
                     f"bare relay {b:.1f} KiB{spread(bare, '{:.1f}')}, ratio {ratio:.2f}",
                     ("met" if ratio <= 1.3 else "NOT met") + " (<=1.3x bare)"))
    finally:
        shutil.rmtree(work, ignore_errors=True)

    head = ("scenario", "figure", "reference", "goal")
    widths = [max(len(r[i]) for r in rows + [head]) for i in range(len(head))]
    for r in [head] + rows:
        print("  ".join(v.ljust(w) for v, w in zip(r, widths)).rstrip())
    print(f"(median of {repeat} runs, lowest-highest in brackets; {repeat} idle windows of {window:.0f} s in a row "
          f"after {settle:.0f} s to settle; wake-ups are the voluntary context switches of all "
          f"threads; the phones send no pings of their own)")
    if len(sys.argv) > 2:
        with open(sys.argv[2], "a") as g:
            for r in rows:
                verdict, _, goal = r[3].partition(" (")
                g.write(f"{verdict:8} {r[0]}: {goal.rstrip(')')}; {r[1].split(' (')[0]} ({r[2]})\n")


if __name__ == "__main__":
    rb.use_build(sys.argv[1] if len(sys.argv) > 1 else "build")
    main()
