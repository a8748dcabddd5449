#!/usr/bin/env bash
# Whole-process cost of korvane-cli's listings over a large store (1,000 profiles, 1,000,000
# runs, 10,000 system events): each command against the sqlite3 shell running the same
# statements on the same file, with the mean wall time of both, their ratio (goal: at most
# 1.5) and the peak resident memory of one run of each.
#
#   bench/cli_bench.sh [path/to/korvane-cli] [rounds]
#
# Build it in Release first (cmake -B build-release -DCMAKE_BUILD_TYPE=Release).
set -euo pipefail

program=${1:-build-release/bin/korvane-cli}
rounds=${2:-10}
program=$(realpath "$program")
for tool in sqlite3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "cli_bench: $tool is missing" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
export PATH=/usr/bin:/bin LANGUAGE=en KORVANE_LOG=error
unset XDG_STATE_HOME DBUS_SESSION_BUS_ADDRESS
mkdir -p "$HOME"
db="$XDG_DATA_HOME/korvane/korvane.db"

# The program itself lays out the schema; the rows go in by plain SQL in one transaction.
"$program" list >/dev/null
[ -f "$db" ] || { echo "cli_bench: $program made no store at $db" >&2; exit 1; }

fill_start=$(date +%s%N)
sqlite3 "$db" <<'SQL'
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000)
INSERT INTO profiles (name, repository, backup_id, schedule_json, created_at, updated_at)
SELECT 'Profile ' || i, '{"user":"backup@pbs","host":"pbs.lan","token":"","datastore":"store1"}', 'pc' || i, '{"type":"daily"}',
       '2020-09-13T12:26:40+00:00', '2020-09-13T12:26:40+00:00' FROM n;
-- Runs of every profile spread over the whole history, one in ten failed.
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999999)
INSERT INTO runs (profile_id, started_at, finished_at, status, error_message, bytes_uploaded, snapshot_id)
SELECT i % 1000 + 1,
       strftime('%Y-%m-%dT%H:%M:%S+00:00', 1600000000 + i * 60, 'unixepoch'),
       strftime('%Y-%m-%dT%H:%M:%S+00:00', 1600000000 + i * 60 + 45, 'unixepoch'),
       CASE WHEN i % 10 = 3 THEN 'failed' ELSE 'success' END,
       CASE WHEN i % 10 = 3 THEN 'permission denied' END,
       (i % 977) * 4096,
       CASE WHEN i % 10 = 3 THEN NULL ELSE strftime('%Y-%m-%dT%H:%M:%SZ', 1600000000 + i * 60, 'unixepoch') END
FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9999)
INSERT INTO system_events (kind, display_name, status, message, occurred_at)
SELECT 'pbs_client_install', 'Proxmox Backup Client', 'success', NULL,
       strftime('%Y-%m-%dT%H:%M:%S+00:00', 1600000000 + i * 6000 + 7, 'unixepoch') FROM n;
COMMIT;
SQL
echo "fixture: 1000 profiles, 1000000 runs, 10000 events in $(( ($(date +%s%N) - fill_start) / 1000000 )) ms"

# The statements each command runs, as the store runs them.
select_profile="SELECT id, name, enabled, repository, namespace, backup_id, paths_json, excludes_json, \
schedule_json, conditions_json, health_json, encryption_key_id, server_fingerprint, pre_backup_json, \
post_backup_json, created_at, updated_at FROM profiles"
select_run="SELECT id, profile_id, started_at, finished_at, status, error_message, bytes_uploaded, snapshot_id FROM runs"
per_profile() {  # the statement for each profile id
  local template=$1
  for id in $(seq 1 1000); do printf '%s\n' "${template//@ID@/$id}"; done
}
{
  echo "$select_profile ORDER BY name;"
  echo "$select_profile ORDER BY name;"
  per_profile "$select_run WHERE profile_id = @ID@ ORDER BY started_at DESC LIMIT 1;"
} >"$work/list.sql"
{
  echo "$select_profile ORDER BY name;"
  per_profile "$select_run WHERE profile_id = @ID@ ORDER BY started_at DESC LIMIT 1;
$select_run WHERE profile_id = @ID@ AND status = 'success' ORDER BY started_at DESC LIMIT 1;"
} >"$work/status.sql"
cat >"$work/history.sql" <<SQL
SELECT id FROM profiles WHERE name = 'Profile 500' COLLATE NOCASE LIMIT 1;
$select_profile WHERE id = 500;
$select_run WHERE profile_id = 500 ORDER BY started_at DESC LIMIT 100;
SQL
cat >"$work/log.sql" <<SQL
SELECT r.id, r.profile_id, p.name, r.started_at, r.finished_at, r.status, r.error_message, r.bytes_uploaded,
 r.snapshot_id FROM runs r INNER JOIN profiles p ON p.id = r.profile_id ORDER BY r.started_at DESC LIMIT 100;
SELECT id, kind, display_name, status, message, occurred_at FROM system_events ORDER BY occurred_at DESC LIMIT 100;
SQL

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

printf '%-26s %12s %12s %7s %14s %14s\n' command korvane-ms sqlite3-ms ratio korvane-KiB sqlite3-KiB
bench() {
  local label=$1 script=$2 mode=$3
  shift 3
  local ours theirs ratio
  ours=$(mean_ms "$program" "$@")
  theirs=$(mean_ms sqlite3 "$mode" "$db" ".read $script")
  ratio=$(echo "scale=2; $ours / $theirs" | bc)
  printf '%-26s %12s %12s %7s %14s %14s\n' "$label" "$ours" "$theirs" "$ratio" \
    "$(peak_kib "$program" "$@")" "$(peak_kib sqlite3 "$mode" "$db" ".read $script")"
}
bench "list --json" "$work/list.sql" -json --json list
bench "status --json" "$work/status.sql" -json --json status
bench "history NAME --limit 100" "$work/history.sql" -list history "Profile 500" --limit 100
bench "log --limit 50" "$work/log.sql" -list log --limit 50
