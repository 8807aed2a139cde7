#!/usr/bin/env python3
"""Lines per second from a task's process to the coordinator's task log file, through the
agent, beside `cat` of the same lines into a file on this machine (the limit).

Usage: agent_pipeline.py BUILD_DIR [LINES [GOALS_FILE]]
Prints one table row; the agent's and the coordinator's CPU time per line is read from /proc,
and the row's verdict is also appended to GOALS_FILE when given."""
import json, os, shutil, signal, subprocess, sys, tempfile, time, urllib.request

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
lines = int(sys.argv[2]) if len(sys.argv) > 2 else 200_000
goals = sys.argv[3] if len(sys.argv) > 3 else None
token = "bench-token"
tick = os.sysconf("SC_CLK_TCK")


def free_port():
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime and stime, fields 14 and 15 of the whole line.
    return (int(fields[11]) + int(fields[12])) / tick


def request(method, url, body=None):
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(url, data=data, method=method,
                                 headers={"Authorization": f"Bearer {token}", "Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=30) as r:
        return json.loads(r.read() or b"{}")


def wait_for(cond, limit=30.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(0.02)
    return False


def count_lines(path):
    try:
        with open(path, "rb") as f:
            return f.read().count(b"\n")
    except FileNotFoundError:
        return 0


def main():
    work = tempfile.mkdtemp(prefix="tarn-bench-agent-")
    procs = []
    try:
        source = os.path.join(work, "lines.txt")
        with open(source, "w") as f:
            for i in range(1, lines + 1):
                f.write(f"line {i:08d} of the benchmark output, about sixty bytes long\n")

        # The limit: the same lines copied into a file.
        target = os.path.join(work, "copy.txt")
        t0 = time.monotonic()
        subprocess.run(f"cat {source} > {target}", shell=True, check=True)
        cat_rate = lines / (time.monotonic() - t0)

        port = free_port()
        base = f"http://127.0.0.1:{port}"
        env = dict(os.environ, TARNWICK_SERVER_HOST="127.0.0.1", TARNWICK_SERVER_PORT=str(port),
                   TARNWICK_SHARED_TOKEN=token, TARNWICK_COORDINATOR_STATE_PATH=os.path.join(work, "state.json"))
        log = open(os.path.join(work, "server.log"), "w")
        server = subprocess.Popen([os.path.join(build, "tarnwick-server")], cwd=work, env=env, stdout=log, stderr=log)
        procs.append(server)
        home = os.path.join(work, "home")
        os.makedirs(home)
        agent_env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                         XDG_STATE_HOME=os.path.join(home, ".local/state"), TARNWICK_HEADLESS="1",
                         TARNWICK_SERVER_URL=base, TARNWICK_SHARED_TOKEN=token, TARNWICK_AGENT_ID="bench",
                         TARNWICK_PROJECTS=work, TARNWICK_CREATE_PROJECT_ROOT=os.path.join(home, "projects"))
        agent = subprocess.Popen([os.path.join(build, "TarnwickMacAgent")], cwd=home, env=agent_env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(agent)

        def registered():
            try:
                agents = request("GET", base + "/v1/agents")["agents"]
            except OSError:
                return False
            return any(a["agentId"] == "bench" and "projects" in a.get("capabilities", {}) for a in agents)

        if not wait_for(registered):
            sys.exit("agent did not register")

        agent_cpu0 = cpu_seconds(agent.pid)
        server_cpu0 = cpu_seconds(server.pid)
        # TARN_BENCH_PERF=agent|server:FILE records a profile of that process while the lines flow.
        if os.environ.get("TARN_BENCH_PERF"):
            who, out = os.environ["TARN_BENCH_PERF"].split(":", 1)
            target = agent if who == "agent" else server
            procs.append(subprocess.Popen(["perf", "record", "-g", "-o", out, "-p", str(target.pid)],
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        t0 = time.monotonic()
        task = request("POST", base + "/v1/tasks/build",
                       {"agentId": "bench", "projectPath": work, "action": "shell", "command": f"cat {source}"})
        log_path = os.path.join(work, "logs", "tasks", task["taskId"] + ".log")
        # The file also holds status lines; the output lines are those that name the benchmark.
        def all_lines_in():
            try:
                with open(log_path, "rb") as f:
                    return f.read().count(b"of the benchmark output") >= lines
            except FileNotFoundError:
                return False
        if not wait_for(all_lines_in, limit=600):
            sys.exit("task log did not receive every line")
        elapsed = time.monotonic() - t0
        agent_cpu = cpu_seconds(agent.pid) - agent_cpu0
        server_cpu = cpu_seconds(server.pid) - server_cpu0
        rate = lines / elapsed
        agent_us, server_us = agent_cpu / lines * 1e6, server_cpu / lines * 1e6
        ok = agent_us <= 5 and server_us <= 10
        goal = ("met" if ok else "NOT met") + " (CPU per line: agent <=5 us, coordinator <=10 us)"
        print(f"{'agent output pipeline':44} {'lines/s':>11} {'cat lines/s':>12} {'ratio':>6} "
              f"{'agent CPU/line':>15} {'coordinator CPU/line':>21}  goal")
        print(f"{f'{lines:,} lines: process to task log':44} {rate:11,.0f} {cat_rate:12,.0f} {rate / cat_rate:6.3f} "
              f"{agent_us:12.1f} us {server_us:18.1f} us  {goal}")
        if goals:
            with open(goals, "a") as g:
                verdict, _, what = goal.partition(" (")
                g.write(f"{verdict:8} agent output pipeline: {what.rstrip(')')}; agent {agent_us:.1f} us, "
                        f"coordinator {server_us:.1f} us per line\n")
    finally:
        for p in reversed(procs):
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
