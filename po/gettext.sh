#!/usr/bin/env bash
# The command's message catalogue (gettext, text domain "panelauth").
# Usage: po/gettext.sh pot     refresh po/panelauth.pot from the sources and merge it into every .po
#        po/gettext.sh check   fail unless every text of the sources is translated in every .po
#                              (none missing, none fuzzy), the .pot is current, and msgfmt --check
#                              (placeholders included) passes; run by ctest
# The texts are the arguments of tr() and trn() in app/ (app/common/messages.hpp); their placeholders
# %1 ... %9 are Qt's, so msgfmt checks that a translation keeps every one.
set -euo pipefail
cd "$(dirname "$0")/.."

extract() {
  local sources
  mapfile -t sources < <(find app -name '*.cpp' | LC_ALL=C sort)
  xgettext --language=C++ --qt --from-code=UTF-8 --keyword= --keyword=tr --keyword=trn:1,2 \
    --flag=tr:1:qt-format --flag=trn:1:qt-format --flag=trn:2:qt-format \
    --flag=tr:1:no-c-format --flag=trn:1:no-c-format --flag=trn:2:no-c-format \
    --add-comments=TRANSLATORS: --add-location=file --sort-by-file \
    --package-name=panelauth --msgid-bugs-address=panelauth@vardo.example \
    --copyright-holder="The panelauth developers" -o "$1" "${sources[@]}"
}

case "${1:-}" in
  pot)
    extract po/panelauth.pot
    for po in po/*.po; do
      [ -e "$po" ] || continue
      msgmerge --quiet --update --backup=none "$po" po/panelauth.pot
    done
    echo "po/panelauth.pot refreshed; translate what msgmerge marked new or fuzzy in po/*.po"
    ;;
  check)
    for tool in xgettext msgcmp msgfmt; do
      command -v "$tool" >/dev/null || { echo "$tool is missing (Debian package gettext)"; exit 77; }
    done
    scratch=$(mktemp -d)
    trap 'rm -rf "$scratch"' EXIT
    extract "$scratch/sources.pot"
    status=0
    # The committed .pot holds exactly the texts of the sources.
    msgcmp --use-untranslated po/panelauth.pot "$scratch/sources.pot" ||
      { echo "po/panelauth.pot lacks texts of the sources: run po/gettext.sh pot"; status=1; }
    msgcmp --use-untranslated "$scratch/sources.pot" po/panelauth.pot ||
      { echo "po/panelauth.pot holds texts the sources no longer have: run po/gettext.sh pot"; status=1; }
    for po in po/*.po; do
      # Every text translated, none fuzzy.
      msgcmp "$po" "$scratch/sources.pot" || { echo "$po: texts above are not translated"; status=1; }
      msgfmt --check --statistics -o /dev/null "$po" || status=1
    done
    exit $status
    ;;
  *)
    echo "usage: $0 pot|check" >&2
    exit 2
    ;;
esac
