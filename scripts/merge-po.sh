#!/usr/bin/env bash
# Git merge driver for the catalogues: both sides' entries, ours first where both translate an
# id. A line-wise merge would pair one side's msgid with the other's msgstr. Run
# scripts/update-po.sh after the merge to drop ids that the sources no longer use.
# Enable once per clone:
#   git config merge.po.name "gettext catalogue" &&
#   git config merge.po.driver "bash scripts/merge-po.sh %O %A %B"
set -euo pipefail
ours=$2
theirs=$3
merged=$(mktemp)
trap 'rm -f "$merged"' EXIT
msgcat --use-first --no-wrap --output-file="$merged" "$ours" "$theirs"
cp "$merged" "$ours"
