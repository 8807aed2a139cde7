#!/usr/bin/env bash
# The desktop app, installed (DESTDIR, prefix /usr) into a throw-away root, finds the
# coordinator installed beside it through its program search: its log names
# <root>/usr/libexec/ostrel/tarnwick-server and no other copy (none in the build folder,
# on PATH or in /usr/local).
# Usage: desktop_agent_test.sh <build-dir>. Exit 77 (skipped) while the agent is built
# without its desktop mode.
set -euo pipefail

build="$(cd "$1" && pwd)"
fail() { echo "FAIL: $*" >&2; exit 1; }
for program in tarnwick-server TarnwickMacAgent PermitBroker; do
  [ -x "$build/$program" ] || fail "$build/$program is not built (ninja -C $build tarn_install_programs)"
done

work="$(mktemp -d)"
agent=""
cleanup() {
  if [ -n "$agent" ]; then
    kill -TERM "$agent" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$agent" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$agent" 2>/dev/null || true
  fi
  # A coordinator the agent started and did not stop: only ours, found by its path.
  for exe in /proc/[0-9]*/exe; do
    if [ "$(readlink "$exe" 2>/dev/null)" = "$work/root/usr/libexec/ostrel/tarnwick-server" ]; then
      pid="${exe#/proc/}"; kill -KILL "${pid%/exe}" 2>/dev/null || true
    fi
  done
  rm -rf "$work"
}
trap cleanup EXIT

root="$work/root"
DESTDIR="$root" cmake --install "$build" --prefix /usr >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; fail "cmake --install into $root"; }
[ -x "$root/usr/libexec/ostrel/tarnwick-server" ] || fail "no tarnwick-server in $root/usr/libexec/ostrel"

home="$work/home"
mkdir -p "$home" "$work/runtime" "$work/cwd"
chmod 0700 "$work/runtime"
port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
log="$home/.local/state/ostrel/Ostrel.log"
(
  cd "$work/cwd"
  exec env -i PATH=/usr/bin:/bin HOME="$home" XDG_CONFIG_HOME="$home/.config" \
    XDG_STATE_HOME="$home/.local/state" XDG_DATA_HOME="$home/.local/share" \
    XDG_RUNTIME_DIR="$work/runtime" QT_QPA_PLATFORM=offscreen TARNWICK_SERVER_PORT="$port" \
    TARNWICK_CREATE_PROJECT_ROOT="$work/projects" \
    "$root/usr/bin/TarnwickMacAgent"
) >"$work/agent.out" 2>&1 &
agent=$!

want="LocalServerRuntime.start binary=$root/usr/libexec/ostrel/tarnwick-server"
for _ in $(seq 1 300); do
  if [ -f "$log" ] && grep -q "LocalServerRuntime.start binary=" "$log"; then break; fi
  kill -0 "$agent" 2>/dev/null || break
  sleep 0.1
done

if ! kill -0 "$agent" 2>/dev/null; then
  status=0
  wait "$agent" || status=$?
  agent=""
  if [ "$status" -eq 2 ] && grep -q "only the headless mode is available" "$work/agent.out"; then
    echo "SKIPPED: this TarnwickMacAgent has no desktop mode yet: $(cat "$work/agent.out")"
    exit 77
  fi
  if ! { [ -f "$log" ] && grep -q "LocalServerRuntime.start binary=" "$log"; }; then
    cat "$work/agent.out"
    fail "the desktop agent ended (status $status) before starting a coordinator"
  fi
fi

[ -f "$log" ] || { cat "$work/agent.out"; fail "no log at $log"; }
line="$(grep "LocalServerRuntime.start binary=" "$log" | head -n 1 || true)"
[ -n "$line" ] || { cat "$work/agent.out"; fail "the agent logged no LocalServerRuntime.start binary= within 30 s"; }
[[ "$line" == *"$want "* || "$line" == *"$want" ]] || fail "the agent started another coordinator: $line"
echo "PASS: $line"
