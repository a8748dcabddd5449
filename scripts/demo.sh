#!/usr/bin/env bash
# The road from a profile YAML file to a recorded backup, shown in a temporary home: a small tree
# and a profile document are written, the profile is created from the document, shown, backed up
# with the bundled stand-in of proxmox-backup-client into a datastore directory, and its history
# listed; then the datastore's copy is compared with the tree, the snapshot and its files are
# listed, and the restore of the snapshot into a new folder is compared with the tree. Nothing
# outside the temporary directory is touched: its own HOME and XDG directories, the secret-tool
# stand-in in place of the desktop's keyring, no systemd and no network. Ends non-zero on any
# failure.
#
# Builds korvane-cli when it is missing; KORVANE_CLI names another build of it.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

if [ -z "${KORVANE_CLI:-}" ]; then
  if [ ! -f build/build.ninja ]; then
    bash scripts/setup.sh
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
  fi
  cmake --build build --target korvane-cli korvane-catalogues >/dev/null
  KORVANE_CLI=$repo/build/bin/korvane-cli
fi
cli=$KORVANE_CLI

demo=$(mktemp -d "${TMPDIR:-/tmp}/korvane-demo-XXXXXX")
trap 'rm -rf "$demo"' EXIT

export HOME=$demo/home
export XDG_CONFIG_HOME=$HOME/.config XDG_DATA_HOME=$HOME/.local/share
unset XDG_STATE_HOME DBUS_SESSION_BUS_ADDRESS KORVANE_LOG
export PATH=$repo/tests/standins:/usr/bin:/bin
export KORVANE_TEST_SECRETS_DIR=$demo/keyring
export KORVANE_PBS_CLIENT=$repo/tests/standins/proxmox-backup-client
export KORVANE_STANDIN_DATASTORE=$demo/datastore
export KORVANE_NETWORK_PROBE_ADDRESS=127.0.0.1 KORVANE_NETWORK_PROBE_HOST=localhost
export KORVANE_NO_UPDATE_NOTICE=1 LANGUAGE=en
mkdir -p "$HOME" "$KORVANE_TEST_SECRETS_DIR" "$KORVANE_STANDIN_DATASTORE"

run() {
  printf '\n$ korvane-cli'
  printf ' %q' "$@"
  printf '\n'
  "$cli" "$@"
}

tree=$HOME/Documents
mkdir -p "$tree/notes"
printf 'quarterly figures\n' >"$tree/report.txt"
printf 'call back on Monday\n' >"$tree/notes/todo.txt"

cat >"$demo/docs.yaml" <<EOF
name: Demo Docs
repository: demo@pbs@pbs.example!demo=0a1b2c3d-0000-4000-8000-00000000d3e0@store1
backup_id: demo
paths:
- $tree
excludes:
- '*.tmp'
schedule:
  type: daily
  time: '03:00'
EOF

printf '$ cat docs.yaml\n'
cat "$demo/docs.yaml"

run profile create --file "$demo/docs.yaml"
run profile show "Demo Docs"
run backup "Demo Docs"
run history "Demo Docs"

snapshot=$(find "$KORVANE_STANDIN_DATASTORE/root/host/demo" -mindepth 1 -maxdepth 1 -type d | head -n 1)
if [ -z "$snapshot" ]; then
  echo "demo: no snapshot in the datastore" >&2
  exit 1
fi
printf '\n$ diff -r Documents %s\n' "${snapshot#"$demo"/}/Documents.pxar"
diff -r "$tree" "$snapshot/Documents.pxar"
echo "The datastore holds the same tree."

name=host/demo/$(basename "$snapshot")
run snapshots "Demo Docs"
run files "Demo Docs" "$name" Documents.pxar
run restore-run "Demo Docs" "$name" Documents.pxar "$demo/restored"
printf '\n$ diff -r --no-dereference Documents restored\n'
diff -r --no-dereference "$tree" "$demo/restored"
echo "The restored tree is the same."
