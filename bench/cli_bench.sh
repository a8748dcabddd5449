#!/usr/bin/env bash
# Whole-process cost of korvane-cli's listings.
#
# Over stores of 10, 100 and 1,000 profiles (1,000 runs and 10 system events per profile): each
# command against the sqlite3 shell running the same statements on the same file, with the mean
# wall time of both, their ratio (goal: at most 1.5) and the peak resident memory of one run of each.
#
# Over 1, 10 and 100 profiles: `list --json` and `status --json` against the floor that one
# secret lookup per profile sets, a shell loop of as many `secret-tool lookup` calls as there are
# profiles with the attributes korvane-cli asks with, timed in the same run (goal: at most 1.2x
# the floor at one profile, at most 0.5x at 100). Once with the repository's secret-tool
# stand-in first on PATH, once with the real secret-tool against gnome-keyring on a session bus
# of our own, a token stored for every profile.
#
#   bench/cli_bench.sh [path/to/korvane-cli] [rounds]
#
# Build it in Release first (cmake -B build-release -DCMAKE_BUILD_TYPE=Release). Everything it
# makes, the bus and the keyring included, lives in a temporary directory and ends with it.
set -euo pipefail

program=${1:-build-release/bin/korvane-cli}
rounds=${2:-10}
program=$(realpath "$program")
standin=$(realpath "$(dirname "$0")/../tests/standins/secret-tool")
for tool in sqlite3 /usr/bin/time bc dbus-daemon dbus-send gnome-keyring-daemon /usr/bin/secret-tool; do
  command -v "$tool" >/dev/null || { echo "cli_bench: $tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done

work=$(mktemp -d)
bus_pid="" keyring_pid=""
cleanup() {
  if [ -n "$keyring_pid" ]; then
    kill "$keyring_pid" 2>/dev/null || true
    wait "$keyring_pid" 2>/dev/null || true
  fi
  if [ -n "$bus_pid" ]; then  # forked away from us: no wait, only a bounded watch
    kill "$bus_pid" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$bus_pid" 2>/dev/null || break; sleep 0.05; done
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# Nothing of the caller's home or session: no display to autolaunch a bus on, no runtime
# directory holding the session's bus or keyring sockets.
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_RUNTIME_DIR="$work/run"
export PATH=/usr/bin:/bin LANGUAGE=en KORVANE_LOG=error KORVANE_NO_UPDATE_NOTICE=1
unset XDG_STATE_HOME DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY GNOME_KEYRING_CONTROL
unset KORVANE_TEST_SECRETS_DIR KORVANE_TEST_SECRET_TOOL_LOG KORVANE_TEST_SECRET_TOOL_FAIL
mkdir -p "$HOME"
mkdir -m 700 "$XDG_RUNTIME_DIR"

# Each store size has a data directory of its own; use_store makes it the program's.
use_store() {
  export XDG_DATA_HOME="$work/data-$1"
  db="$XDG_DATA_HOME/korvane/korvane.db"
}

# A store of $1 profiles in the shape of the 1,000-profile one. The program itself lays out the
# schema; the rows go in by plain SQL in one transaction.
make_store() {
  local n=$1 fill_start
  use_store "$n"
  "$program" list >/dev/null
  [ -f "$db" ] || { echo "cli_bench: $program made no store at $db" >&2; exit 1; }
  fill_start=$(date +%s%N)
  sqlite3 "$db" <<SQL
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $n)
INSERT INTO profiles (name, repository, backup_id, schedule_json, created_at, updated_at)
SELECT 'Profile ' || i, '{"user":"backup@pbs","host":"pbs.lan","token":"","datastore":"store1"}', 'pc' || i, '{"type":"daily"}',
       '2020-09-13T12:26:40+00:00', '2020-09-13T12:26:40+00:00' FROM n;
-- Runs of every profile spread over the whole history, one in ten failed.
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < $((n * 1000 - 1)))
INSERT INTO runs (profile_id, started_at, finished_at, status, error_message, bytes_uploaded, snapshot_id)
SELECT i % $n + 1,
       strftime('%Y-%m-%dT%H:%M:%S+00:00', 1600000000 + i * 60, 'unixepoch'),
       strftime('%Y-%m-%dT%H:%M:%S+00:00', 1600000000 + i * 60 + 45, 'unixepoch'),
       CASE WHEN i % 10 = 3 THEN 'failed' ELSE 'success' END,
       CASE WHEN i % 10 = 3 THEN 'permission denied' END,
       (i % 977) * 4096,
       CASE WHEN i % 10 = 3 THEN NULL ELSE strftime('%Y-%m-%dT%H:%M:%SZ', 1600000000 + i * 60, 'unixepoch') END
FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < $((n * 10 - 1)))
INSERT INTO system_events (kind, display_name, status, message, occurred_at)
SELECT 'pbs_client_install', 'Proxmox Backup Client', 'success', NULL,
       strftime('%Y-%m-%dT%H:%M:%S+00:00', 1600000000 + i * 6000 + 7, 'unixepoch') FROM n;
COMMIT;
SQL
  local profiles="$n profiles"
  [ "$n" = 1 ] && profiles="1 profile"
  echo "fixture: $profiles, $((n * 1000)) runs, $((n * 10)) events in $(( ($(date +%s%N) - fill_start) / 1000000 )) ms"
}

# Mean wall milliseconds of `rounds` runs of the command given as arguments, after one warm-up
# that must succeed.
mean_ms() {
  "$@" >/dev/null || { echo "cli_bench: failed: $*" >&2; exit 1; }
  local start end
  start=$(date +%s%N)
  for _ in $(seq 1 "$rounds"); do "$@" >/dev/null; done
  end=$(date +%s%N)
  echo "scale=2; ($end - $start) / $rounds / 1000000" | bc
}
peak_kib() {
  /usr/bin/time -f '%M' -o "$work/rss" "$@" >/dev/null
  cat "$work/rss"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# ---- against the sqlite3 shell ----------------------------------------------------------------

# The statements each command runs over $1 profiles, as the store runs them, into $work/sql-$1/.
write_statements() {
  local n=$1 mid=$(( $1 / 2 )) dir="$work/sql-$1"
  local select_profile="SELECT id, name, enabled, repository, namespace, backup_id, paths_json, excludes_json, \
schedule_json, conditions_json, health_json, encryption_key_id, server_fingerprint, pre_backup_json, \
post_backup_json, created_at, updated_at FROM profiles"
  local select_run="SELECT id, profile_id, started_at, finished_at, status, error_message, bytes_uploaded, snapshot_id FROM runs"
  per_profile() {  # the statement for each profile id
    local template=$1 id
    for id in $(seq 1 "$n"); do printf '%s\n' "${template//@ID@/$id}"; done
  }
  mkdir -p "$dir"
  {
    echo "$select_profile ORDER BY name;"
    echo "$select_profile ORDER BY name;"
    per_profile "$select_run WHERE profile_id = @ID@ ORDER BY started_at DESC LIMIT 1;"
  } >"$dir/list.sql"
  {
    echo "$select_profile ORDER BY name;"
    per_profile "$select_run WHERE profile_id = @ID@ ORDER BY started_at DESC LIMIT 1;
$select_run WHERE profile_id = @ID@ AND status = 'success' ORDER BY started_at DESC LIMIT 1;"
  } >"$dir/status.sql"
  cat >"$dir/history.sql" <<SQL
SELECT id FROM profiles WHERE name = 'Profile $mid' COLLATE NOCASE LIMIT 1;
$select_profile WHERE id = $mid;
$select_run WHERE profile_id = $mid ORDER BY started_at DESC LIMIT 100;
SQL
  cat >"$dir/log.sql" <<SQL
SELECT r.id, r.profile_id, p.name, r.started_at, r.finished_at, r.status, r.error_message, r.bytes_uploaded,
 r.snapshot_id FROM runs r INNER JOIN profiles p ON p.id = r.profile_id ORDER BY r.started_at DESC LIMIT 100;
SELECT id, kind, display_name, status, message, occurred_at FROM system_events ORDER BY occurred_at DESC LIMIT 100;
SQL
}

against_sqlite() {
  local label=$1 script=$2 mode=$3
  shift 3
  local ours theirs
  ours=$(mean_ms "$program" "$@")
  theirs=$(mean_ms sqlite3 "$mode" "$db" ".read $script")
  printf '%-26s %12s %12s %7s %14s %14s\n' "$label" "$ours" "$theirs" "$(ratio "$ours" "$theirs")" \
    "$(peak_kib "$program" "$@")" "$(peak_kib sqlite3 "$mode" "$db" ".read $script")"
}

for n in 10 100 1000; do
  make_store "$n"
  write_statements "$n"
  sql="$work/sql-$n"
  printf '%-26s %12s %12s %7s %14s %14s\n' command korvane-ms sqlite3-ms ratio korvane-KiB sqlite3-KiB
  against_sqlite "list --json" "$sql/list.sql" -json --json list
  against_sqlite "status --json" "$sql/status.sql" -json --json status
  against_sqlite "history NAME --limit 100" "$sql/history.sql" -list history "Profile $((n / 2))" --limit 100
  against_sqlite "log --limit 50" "$sql/log.sql" -list log --limit 50
  echo
done

# ---- against one secret lookup per profile --------------------------------------------------

app_id=qz.brumewick.korvane  # the program's secret-service attributes: xdg:service APP xdg:profile ID
floor_sizes=(1 10 100)
make_store 1
echo

store_tokens() {  # one token for each profile id of the largest store
  local id
  for id in $(seq 1 "${floor_sizes[-1]}"); do
    printf 'bench-token-%s' "$id" |
      secret-tool store --label "$app_id profile $id" xdg:service "$app_id" xdg:profile "$id"
  done
  [ "$(secret-tool lookup xdg:service "$app_id" xdg:profile "${floor_sizes[-1]}")" = "bench-token-${floor_sizes[-1]}" ] ||
    { echo "cli_bench: $(command -v secret-tool) does not give back what it stored" >&2; exit 1; }
}
lookup_floor() {  # one lookup per profile, each as the program asks it
  local id
  for ((id = 1; id <= $1; id++)); do
    secret-tool lookup xdg:service "$app_id" xdg:profile "$id" >/dev/null || return 1
  done
}
# The lookups one run of the program asks for, counted by the stand-in's log.
lookups_of() {
  local log="$work/lookups"
  : >"$log"
  KORVANE_TEST_SECRET_TOOL_LOG=$log "$program" "$@" >/dev/null
  grep -c '^lookup ' "$log" || true
}

against_floor() {
  local service=$1 counted=$2 n command goal ours floor share verdict lookups
  printf '%-30s %8s %-14s %11s %9s %6s %6s %-5s %7s\n' service profiles command korvane-ms floor-ms ratio goal "" lookups
  for n in "${floor_sizes[@]}"; do
    use_store "$n"
    floor=$(mean_ms lookup_floor "$n")
    case $n in 1) goal=1.20 ;; 100) goal=0.50 ;; *) goal="" ;; esac
    for command in list status; do
      ours=$(mean_ms "$program" --json "$command")
      share=$(ratio "$ours" "$floor")
      verdict=""
      [ -n "$goal" ] && verdict=$([ "$(echo "$share <= $goal" | bc)" = 1 ] && echo met || echo MISSED)
      lookups=-
      [ "$counted" = yes ] && lookups=$(lookups_of --json "$command")
      printf '%-30s %8s %-14s %11s %9s %6s %6s %-5s %7s\n' "$service" "$n" "$command --json" "$ours" "$floor" "$share" \
        "${goal:--}" "$verdict" "$lookups"
    done
  done
}

# The stand-in, alone in a directory first on PATH: the program runs "secret-tool" by a PATH
# search, as the loop does.
mkdir "$work/standin-bin"
ln -s "$standin" "$work/standin-bin/secret-tool"
export KORVANE_TEST_SECRETS_DIR="$work/standin-secrets"
PATH="$work/standin-bin:/usr/bin:/bin" store_tokens
PATH="$work/standin-bin:/usr/bin:/bin" against_floor "stand-in (tests/standins)" yes
unset KORVANE_TEST_SECRETS_DIR
echo

# The real service: a session bus of our own and gnome-keyring on it, its login keyring made and
# unlocked with a password on standard input, under our temporary home.
bus=$(dbus-daemon --session --fork --address="unix:path=$XDG_RUNTIME_DIR/bus" --print-address=1 --print-pid=1)
bus_pid=${bus##*$'\n'}
export DBUS_SESSION_BUS_ADDRESS=${bus%%$'\n'*}
export XDG_DATA_HOME="$work/keyring-data"
printf 'cli-bench-password' >"$work/keyring-password"
gnome-keyring-daemon --foreground --unlock --components=secrets <"$work/keyring-password" >/dev/null 2>"$work/keyring.log" &
keyring_pid=$!
# Until it owns the service's name, a lookup would have the bus start a keyring of its own.
owner=""
for _ in $(seq 1 100); do
  owner=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null |
    awk '/uint32/ { print $2 }') || true
  [ -n "$owner" ] && break
  kill -0 "$keyring_pid" 2>/dev/null || break
  sleep 0.1
done
[ "$owner" = "$keyring_pid" ] || { echo "cli_bench: gnome-keyring did not start:" >&2; cat "$work/keyring.log" >&2; exit 1; }
store_tokens
against_floor "gnome-keyring (/usr/bin)" no
