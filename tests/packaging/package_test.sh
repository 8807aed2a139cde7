#!/usr/bin/env bash
# Builds the Debian package from a configured build folder whose programs are built (cpack
# only installs them: nothing is compiled here) and checks what a user gets from it:
#  - its files and modes, Depends computed from the shared libraries, power.env a conffile;
#  - lintian finds no error; systemd-analyze verify accepts every unit; the desktop entry is
#    valid;
#  - unpacked into a throw-away root, the coordinator from there answers /healthz and the
#    headless agent from there registers with it;
#  - as root: dpkg --root installs it into another throw-away root, where the maintainer
#    scripts make the group, enable the power daemon only on request, and remove/purge
#    take back what they did.
# Usage: package_test.sh <build-dir> <source-dir>. Exit 77 (skipped) only when a tool is
# missing; scripts/bootstrap installs them all.
set -euo pipefail

build="$(cd "$1" && pwd)"
src="$(cd "$2" && pwd)"
here="$src/tests/packaging"

skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }

for tool in cpack dpkg-deb dpkg-shlibdeps lintian systemd-analyze desktop-file-validate curl python3; do
  command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed (scripts/bootstrap installs it)"
done
for program in tarnwick-server TarnwickMacAgent PermitBroker OstrelPowerDaemon; do
  [ -x "$build/$program" ] || fail "$build/$program is not built (ninja -C $build tarn_install_programs)"
done

work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# Waits until the command succeeds, at most $1 seconds.
wait_for() {
  local limit=$(( $1 * 10 )); shift
  for ((i = 0; i < limit; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

echo "== cpack"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack failed"; }
debs=("$work"/out/ostrel_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one ostrel_*.deb, got: ${debs[*]}"
deb="${debs[0]}"
echo "$deb"

echo "== contents and modes"
dpkg-deb --contents "$deb" >"$work/contents.txt"
awk '$2 != "root/root" { print "not root/root: " $0; bad = 1 } END { exit bad }' "$work/contents.txt" ||
  fail "files not owned by root"
# ostrel-pair joins once its program is part of the build.
awk '{ print $1, $6 }' "$work/contents.txt" | grep -v ' \./usr/bin/ostrel-pair$' | sort >"$work/actual.txt"
if grep -q ' \./usr/bin/ostrel-pair$' "$work/contents.txt"; then
  grep -q '^-rwxr-xr-x .* \./usr/bin/ostrel-pair$' "$work/contents.txt" || fail "ostrel-pair is not 0755"
fi
grep -v '^#' "$here/expected-contents.txt" | sort >"$work/expected.txt"
diff -u "$work/expected.txt" "$work/actual.txt" || fail "package contents differ from tests/packaging/expected-contents.txt"

echo "== control"
depends="$(dpkg-deb -f "$deb" Depends)"
echo "Depends: $depends"
# One library of each program, found by dpkg-shlibdeps, and the helpers the scripts use.
for dep in libc6 libstdc++6 libsystemd0 libssl3 libicu72 libboost-json1.81.0 init-system-helpers; do
  [[ ", $depends," == *", $dep "* ]] || fail "Depends lacks $dep"
done
dpkg-deb --info "$deb" conffiles >"$work/conffiles"
[ "$(cat "$work/conffiles")" = "/etc/ostrel/power.env" ] || fail "conffiles: $(cat "$work/conffiles")"
for script in postinst prerm postrm; do
  dpkg-deb --info "$deb" "$script" >"$work/$script" || fail "no $script"
  sh -n "$work/$script" || fail "$script does not parse"
done

echo "== lintian"
lintian_rc=0
lintian --tag-display-limit 0 --fail-on error "$deb" >"$work/lintian.txt" 2>&1 || lintian_rc=$?
grep -v '^running with root privileges' "$work/lintian.txt" || true
[ "$lintian_rc" -eq 0 ] || fail "lintian reports errors (exit $lintian_rc)"

echo "== unpacked"
root="$work/root"
dpkg-deb -x "$deb" "$root"
desktop-file-validate "$root/usr/share/applications/ostrel-agent.desktop" || fail "desktop entry invalid"
grep -qx 'Exec=TarnwickMacAgent' "$root/usr/share/applications/ostrel-agent.desktop" ||
  fail "the desktop entry must start the tray app itself"
grep -q 'TARNWICK_HEADLESS' "$root/usr/share/applications/ostrel-agent.desktop" &&
  fail "the desktop entry must not start the headless agent"

echo "== systemd-analyze verify"
# The units name /usr/...; their copies here name the same files in the unpacked root, so
# verify also finds out whether each ExecStart is a program the package ships.
mkdir -p "$work/units/system" "$work/units/user" "$work/runtime"
chmod 0700 "$work/runtime"
for unit in "$root"/usr/lib/systemd/system/*.service "$root"/usr/lib/systemd/user/*.service; do
  scope="$(basename "$(dirname "$unit")")"
  sed -E "s#^(Exec[A-Za-z]*=[-@:+!]*)/usr/#\\1$root/usr/#" "$unit" >"$work/units/$scope/$(basename "$unit")"
  exec_path="$(sed -n 's/^ExecStart=//p' "$unit")"
  [ -x "$root$exec_path" ] || fail "$(basename "$unit"): ExecStart $exec_path is not in the package"
done
[ -f "$work/units/system/ostrel-power.service" ] || fail "no ostrel-power.service"
[ -f "$work/units/user/tarnwick-agent.service" ] || fail "no tarnwick-agent.service"
[ -f "$work/units/user/tarnwick-server.service" ] || fail "no tarnwick-server.service"
# A setting verify ignores (a misspelt value, an unknown key) is a fault too: any output fails.
verify_out="$(systemd-analyze verify "$work"/units/system/*.service 2>&1)" ||
  fail "systemd-analyze verify (system units): $verify_out"
[ -z "$verify_out" ] || fail "systemd-analyze verify (system units): $verify_out"
verify_out="$(XDG_RUNTIME_DIR="$work/runtime" systemd-analyze --user verify "$work"/units/user/*.service 2>&1)" ||
  fail "systemd-analyze --user verify (user units): $verify_out"
[ -z "$verify_out" ] || fail "systemd-analyze --user verify (user units): $verify_out"
# The daemon reads the conffile, and its socket folder is for root and the ostrel group only.
grep -qx 'EnvironmentFile=-/etc/ostrel/power.env' "$root/usr/lib/systemd/system/ostrel-power.service" ||
  fail "ostrel-power.service does not read /etc/ostrel/power.env"
grep -qx 'd /run/ostrel 0750 root ostrel -' "$root/usr/lib/tmpfiles.d/ostrel-power.conf" ||
  fail "/run/ostrel must be 0750 root:ostrel"
grep -qx 'Environment=TARNWICK_HEADLESS=1' "$root/usr/lib/systemd/user/tarnwick-agent.service" ||
  fail "tarnwick-agent.service must run the headless agent"

echo "== the installed coordinator and headless agent"
port="$(free_port)"
token="package-test-token"
mkdir -p "$work/server" "$work/home" "$work/repo" "$work/projects"
(
  cd "$work/server"
  exec env -i PATH=/usr/bin:/bin TARNWICK_SERVER_HOST=127.0.0.1 TARNWICK_SERVER_PORT="$port" \
    TARNWICK_SHARED_TOKEN="$token" TARNWICK_COORDINATOR_STATE_PATH="$work/server/state.json" \
    "$root/usr/libexec/ostrel/tarnwick-server"
) >"$work/server.log" 2>&1 &
server=$!
pids+=("$server")
healthy() { kill -0 "$server" 2>/dev/null && curl -fsS "http://127.0.0.1:$port/healthz" >/dev/null 2>&1; }
wait_for 30 healthy || { cat "$work/server.log"; fail "the installed coordinator did not answer /healthz"; }

(
  cd "$work/home"
  exec env -i PATH=/usr/bin:/bin HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" \
    XDG_STATE_HOME="$work/home/.local/state" XDG_DATA_HOME="$work/home/.local/share" \
    TARNWICK_HEADLESS=1 TARNWICK_SERVER_URL="http://127.0.0.1:$port" TARNWICK_SHARED_TOKEN="$token" \
    TARNWICK_AGENT_ID=package-test TARNWICK_REPO_ROOT="$work/repo" \
    TARNWICK_CREATE_PROJECT_ROOT="$work/projects" \
    "$root/usr/bin/TarnwickMacAgent"
) >"$work/agent.log" 2>&1 &
agent=$!
pids+=("$agent")
registered() {
  kill -0 "$agent" 2>/dev/null &&
    curl -fsS -H "Authorization: Bearer $token" "http://127.0.0.1:$port/v1/agents" 2>/dev/null |
      grep -q '"package-test"'
}
wait_for 30 registered ||
  { tail -n 40 "$work/agent.log" "$work/server.log"; fail "the installed agent did not register"; }
kill -TERM "$agent" "$server"
wait "$agent" "$server" 2>/dev/null || true
pids=()

if [ "$(id -u)" -ne 0 ]; then
  echo "== maintainer scripts: not run (dpkg --root needs root to own the files it unpacks)"
  echo "PASS"
  exit 0
fi

echo "== maintainer scripts (dpkg --root)"
# dpkg runs the scripts outside a chroot with DPKG_ROOT set; they must change only files
# below it. Depends are not installed there.
target="$work/target"
mkdir -p "$target/var/lib/dpkg/info" "$target/var/lib/dpkg/updates" "$target/etc/ostrel" \
  "$target/home/dev/.config/ostrel"
touch "$target/var/lib/dpkg/status" "$target/var/lib/dpkg/available"
printf 'root:x:0:\n' >"$target/etc/group"
printf 'root:x:0:0:root:/root:/bin/sh\n' >"$target/etc/passwd"
echo 'TARNWICK_SHARED_TOKEN=kept' >"$target/home/dev/.config/ostrel/agent.env"
host_group="$(getent group ostrel || true)"
host_etc="$(ls -d /etc/ostrel 2>/dev/null || true)"
dpkg_root() {
  dpkg --root="$target" --log=/dev/null --force-script-chrootless --force-depends "$@" \
    >>"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg $*"; }
}
wants="$target/etc/systemd/system/multi-user.target.wants/ostrel-power.service"

dpkg_root -i "$deb"
grep -q '^ostrel:' "$target/etc/group" || fail "postinst did not create the ostrel group"
[ -L "$wants" ] && fail "postinst enabled the power daemon without being asked"
# A requested enable: the request file before configure, used up by it.
touch "$target/etc/ostrel/enable-power-daemon"
dpkg_root -i "$deb"
[ -L "$wants" ] || fail "postinst did not enable the power daemon when asked"
[ -e "$target/etc/ostrel/enable-power-daemon" ] && fail "the enable request was not used up"

echo 'OSTREL_AGENT_CODE_REQUIREMENT=uid=1000' >"$target/etc/ostrel/power.env"
mkdir -p "$target/run/ostrel"
dpkg_root -r ostrel
[ -e "$target/usr/libexec/ostrel/OstrelPowerDaemon" ] && fail "remove left the programs"
[ -L "$wants" ] && fail "remove left the power daemon enabled"
grep -qx 'OSTREL_AGENT_CODE_REQUIREMENT=uid=1000' "$target/etc/ostrel/power.env" ||
  fail "remove did not keep the administrator's power.env"
dpkg_root -P ostrel
grep -q '^ostrel:' "$target/etc/group" && fail "purge left the ostrel group"
[ -e "$target/run/ostrel" ] && fail "purge left /run/ostrel"
[ -e "$target/etc/ostrel" ] && fail "purge left /etc/ostrel"
grep -qx 'TARNWICK_SHARED_TOKEN=kept' "$target/home/dev/.config/ostrel/agent.env" ||
  fail "purge touched a user's settings"
# An administrator's own `systemctl enable` is taken back on remove as well.
dpkg_root -i "$deb"
systemctl --root="$target" enable ostrel-power.service >>"$work/dpkg.log" 2>&1
[ -L "$wants" ] || fail "systemctl --root enable made no link"
dpkg_root -P ostrel
[ -L "$wants" ] && fail "remove left the power daemon enabled by hand"

# Nothing of this reached the machine running the test.
[ "$(getent group ostrel || true)" = "$host_group" ] || fail "the maintainer scripts changed this machine's groups"
[ "$(ls -d /etc/ostrel 2>/dev/null || true)" = "$host_etc" ] || fail "the maintainer scripts changed this machine's /etc"

echo "PASS"
