#!/usr/bin/env bash
# Collects the message ids passed to tr() in the programs' sources and merges them into the
# four catalogues in translations/po. New ids arrive untranslated in de, fr and it (close
# matches marked fuzzy for review); in en they get their id as the translation. Translate,
# drop the fuzzy marks, then build: the catalogue test names every id still missing.
set -euo pipefail
cd "$(dirname "$0")/.."

pot=$(mktemp --suffix=.pot)
trap 'rm -f "$pot"' EXIT

dirs=()
for d in core cli daemon translations; do
  if [ -d "$d" ]; then dirs+=("$d"); fi
done
mapfile -t sources < <(find "${dirs[@]}" -type f \( -name '*.cpp' -o -name '*.h' \) | LC_ALL=C sort)

xgettext --language=C++ --from-code=UTF-8 --keyword= --keyword=tr --force-po \
  --package-name=korvane --no-wrap --output="$pot" "${sources[@]}"

for lang in de fr it; do
  msgmerge --quiet --update --backup=none --no-wrap "translations/po/$lang.po" "$pot"
done
msgmerge --quiet --update --backup=none --no-wrap --no-fuzzy-matching translations/po/en.po "$pot"
msgen --no-wrap --output-file=translations/po/en.po translations/po/en.po

for lang in de en fr it; do
  echo "$lang.po: $(msgfmt --check --statistics --output-file=/dev/null "translations/po/$lang.po" 2>&1)"
done
