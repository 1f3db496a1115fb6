#!/usr/bin/env bash
# simdjson's source for the Windows build, from Debian's own source package
# (the same version as the build machine's libsimdjson-dev), unpacked into
# /usr/local/src/simdjson, where cmake/windows.cmake compiles its amalgamation
# (singleheader/simdjson.cpp) with the cross compiler. Idempotent: does
# nothing when that version is already there. Run as root on Debian 12.
#
# The source index comes through a sources list of its own (apt's options
# below), so the machine's apt configuration is left as it is; apt checks the
# index against the archive's signed Release file and the tarballs against
# the index.
set -euo pipefail
dest=${VARDO_SIMDJSON_SOURCE:-/usr/local/src/simdjson}

version=$(dpkg-query -W -f='${source:Version}' libsimdjson-dev 2>/dev/null || true)
[ -n "$version" ] || { echo "libsimdjson-dev is not installed (scripts/install-deps.sh windows)" >&2; exit 1; }
if [ -f "$dest/singleheader/simdjson.cpp" ] && [ "$(cat "$dest/.debian-version" 2>/dev/null)" = "$version" ]; then
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "simdjson's source $version is missing at $dest and fetching it needs root" >&2
  exit 1
fi

work=$(mktemp -d /tmp/simdjson-source.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/lists/partial"
cat >"$work/debian-src.sources" <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
# apt's sandbox user cannot reach the private temporary folder: apt fetches
# as root (the archive's signatures are checked all the same).
apt_options=(-o "Dir::Etc::SourceList=$work/debian-src.sources" -o Dir::Etc::SourceParts=/dev/null
  -o "Dir::State::Lists=$work/lists" -o APT::Sandbox::User=root)
echo "== simdjson $version: Debian's source package"
apt-get "${apt_options[@]}" -qq update
(cd "$work" && apt-get "${apt_options[@]}" -qq source --download-only "simdjson=$version")
dpkg-source -x "$work"/simdjson_*.dsc "$work/simdjson" >"$work/unpack.log" 2>&1 || { cat "$work/unpack.log" >&2; exit 1; }
[ -f "$work/simdjson/singleheader/simdjson.cpp" ] || { echo "the source has no singleheader/simdjson.cpp" >&2; exit 1; }
rm -rf "$dest"
mkdir -p "$(dirname "$dest")"
mv "$work/simdjson" "$dest"
echo "$version" >"$dest/.debian-version"
