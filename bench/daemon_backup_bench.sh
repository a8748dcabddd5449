#!/usr/bin/env bash
# The per-line cost of a daemon backup: one backup whose client writes 1,000,000 progress lines,
# started through the daemon's RunBackup (progress notifications on, a recording notification
# server on a private bus, the real notify-send) and timed from the call to the run's end,
# against `korvane-cli backup` of the same profile and client in the same run. Goal: at most
# 1.3x. It guards the per-line path: no process and no settings read per line.
#
#   bench/daemon_backup_bench.sh [build dir] [rounds]
#
# Build it in Release first (cmake -B build-release -DCMAKE_BUILD_TYPE=Release). Everything it
# makes, the bus included, lives in a temporary directory and ends with it.
set -euo pipefail

build=${1:-build-release}
rounds=${2:-3}
daemon=$(realpath "$build/bin/korvane-daemon")
cli=$(realpath "$build/bin/korvane-cli")
root=$(realpath "$(dirname "$0")/..")
for tool in dbus-daemon gdbus sqlite3 notify-send bc /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "daemon_backup_bench: $tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
export XDG_RUNTIME_DIR="$work/run" KORVANE_TEST_SECRETS_DIR="$work/keyring"
export PATH="$root/tests/standins:/usr/bin:/bin" LANGUAGE=en KORVANE_LOG=error KORVANE_NO_UPDATE_NOTICE=1
export KORVANE_PBS_CLIENT="$root/tests/standins/proxmox-backup-client" KORVANE_STANDIN_DATASTORE="$work/datastore"
export KORVANE_STANDIN_PROGRESS_LINES=1000000
unset XDG_STATE_HOME DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY
mkdir -p "$HOME" "$work/docs"
mkdir -m 700 "$XDG_RUNTIME_DIR"
echo "some data" >"$work/docs/file.txt"
db="$XDG_DATA_HOME/korvane/korvane.db"

dbus-daemon --session --nofork --print-address=3 3>"$work/address" &
pids+=($!)
for _ in $(seq 1 100); do [ -s "$work/address" ] && break; sleep 0.05; done
DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$work/address")
export DBUS_SESSION_BUS_ADDRESS

/usr/bin/python3 "$root/bench/notification_recorder.py" "$DBUS_SESSION_BUS_ADDRESS" >"$work/recorder.out" &
recorder=$!
pids+=($recorder)
for _ in $(seq 1 100); do grep -q ready "$work/recorder.out" 2>/dev/null && break; sleep 0.05; done

"$daemon" >"$work/daemon.log" 2>&1 &
pids+=($!)
call() {
  gdbus call --session --dest qz.brumewick.korvane.daemon --object-path /qz/brumewick/korvane/daemon \
    --method "qz.brumewick.korvane.daemon.$1" "${@:2}"
}
for _ in $(seq 1 100); do call ListProfiles >/dev/null 2>&1 && break; sleep 0.05; done
profile='{"name":"Bench","enabled":true,"repository":"backup@pbs@pbs.lan!korvane=5f2b8c1e-7d4a-4e9b-a3c6-0123456789ab@store1","backup_id":"bench","paths":["'"$work/docs"'"],"excludes":[],"schedule":{"type":"daily","time":"09:00"}}'
call CreateProfile "$profile" >/dev/null

now() { date +%s%N; }
last_status() { sqlite3 -cmd ".timeout 5000" "$db" "SELECT status FROM runs ORDER BY id DESC LIMIT 1"; }

daemon_total=0 cli_total=0
for round in $(seq 1 "$rounds"); do
  start=$(now)
  call RunBackup 1 >/dev/null
  while [ "$(last_status)" = running ]; do sleep 0.02; done
  while call ListStatuses | grep -q '\\"backup_in_progress\\":true'; do sleep 0.02; done
  daemon_ns=$(($(now) - start))
  [ "$(last_status)" = success ] || { echo "daemon_backup_bench: the daemon's run ended $(last_status)" >&2; exit 1; }

  start=$(now)
  "$cli" backup Bench >/dev/null
  cli_ns=$(($(now) - start))

  daemon_total=$((daemon_total + daemon_ns))
  cli_total=$((cli_total + cli_ns))
  printf 'round %d: RunBackup %.2f s, korvane-cli backup %.2f s\n' "$round" \
    "$(bc -l <<<"$daemon_ns / 1000000000")" "$(bc -l <<<"$cli_ns / 1000000000")"
done

kill -TERM "$recorder"
wait "$recorder" || true
printf 'mean: RunBackup %.2f s, korvane-cli backup %.2f s, ratio %.2f (goal: at most 1.3); notifications: %s\n' \
  "$(bc -l <<<"$daemon_total / $rounds / 1000000000")" "$(bc -l <<<"$cli_total / $rounds / 1000000000")" \
  "$(bc -l <<<"$daemon_total / $cli_total")" "$(tail -n 1 "$work/recorder.out")"
