#!/usr/bin/env bash
# The Windows build, tested under Wine: installs the cross compiler and Wine,
# cross-builds the module, the Windows host and panelauth.exe (preset
# `windows`), runs their unit tests under Wine (ctest, a fresh WINEPREFIX, no
# display), then buys a plugin end to end with `panelauth.exe call` against
# the Linux sandbox cloud over HTTPS, runs `panelauth.exe demo` against it,
# checks that a server the program does not trust never receives the form,
# and prints the catalogue figures under Wine (bench/windows/run.sh). Stops
# the Wine server it started.
# Run as root on Debian 12, from anywhere.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
started=$(date +%s)

bash scripts/install-deps.sh windows
# simdjson's source, which the cross build compiles (Debian's source package).
bash scripts/windows-simdjson.sh

# The Linux command runs the sandbox cloud: the ci build's when there is one
# (CI has just built it), else a release build of it alone.
linux_bin=build/ci/panelauth
if [ ! -x "$linux_bin" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release --target panelauth
  linux_bin=build/release/panelauth
fi

echo "== cross-building for Windows"
cmake --preset windows >/dev/null
cmake --build --preset windows --target panelauth windows_unit_tests
# Nothing of the build machine's C library reaches the Windows programs: the
# only headers from /usr/include are the header-only libraries' (reached
# through build/windows/header-only; the compiler names them by their real
# path). Listed whole first: a pipe that stops reading early would fail
# under pipefail and hide a match.
ninja -C build/windows -t deps >build/windows/deps.txt
foreign=$(grep -E '^\s+/usr/include/' build/windows/deps.txt | grep -vE '^\s+/usr/include/(nlohmann|CLI)/' |
  sort -u || true)
grep -qE '^\s+/usr/include/nlohmann/' build/windows/deps.txt || { echo "the deps check reads nothing" >&2; exit 1; }
if [ -n "$foreign" ]; then
  echo "$foreign" | head >&2
  echo "the cross build read headers of the build machine" >&2
  exit 1
fi

work=$(mktemp -d /tmp/panelauth-windows.XXXXXX)
export WINEPREFIX=$work/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=$(command -v wine64)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  WINEPREFIX=$work/wine /usr/lib/wine/wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
"$wine" wineboot --init >/dev/null 2>&1

echo "== unit tests under Wine"
ctest --preset windows

exe=build/windows/panelauth.exe
# A path as the Windows program sees it (Wine maps / to drive Z:).
winpath() { printf 'Z:%s' "${1//\//\\}"; }

# A sandbox cloud with RSA certificates (Wine's crypt32 refuses some ECDSA
# signatures), addressed as localhost (Wine does not match an address
# against a certificate's IP entries).
mkdir -p "$work/panel"
"$root/$linux_bin" sandbox --port 0 --rsa --pay-after 2 --state "$work/cloud" --panel "$work/panel" \
  >"$work/cloud.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  grep -q "^export VARDO_CLOUD=" "$work/cloud.log" 2>/dev/null && break
  sleep 0.1
done
port=$(sed -n "s|^export VARDO_CLOUD='https://127.0.0.1:\([0-9]*\)/api/'|\1|p" "$work/cloud.log")
[ -n "$port" ] || { cat "$work/cloud.log"; echo "the sandbox did not start" >&2; exit 1; }

export VARDO_PANEL VARDO_CLOUD VARDO_HOME VARDO_CA_FILE
VARDO_PANEL=$(winpath "$work/panel")
VARDO_CLOUD=https://localhost:$port/api/
VARDO_HOME=https://localhost:$port
VARDO_CA_FILE=$(winpath "$work/cloud/ca.pem")
session=$(winpath "$work/session.json")
cache=$(winpath "$work/cache.json")
pa() { "$wine" "$exe" call --session "$session" --cache "$cache" "$@"; }
field() { python3 -c 'import json,sys; print(json.loads(sys.stdin.read())'"$1"')'; }

echo "== a purchase with panelauth.exe call, over HTTPS"
pa get_business_plugin | field '[0]["name"]' | grep -qx waf_nginx
pa get_plugin_price pluginName=waf_nginx | field '["status"]' | grep -qx True
order=$(pa get_buy_code pid=100000101 cycle=1)
oid=$(echo "$order" | field '["oid"]')
echo "order $oid"
paid=no
for _ in 1 2 3 4 5; do
  if pa check_pay_status id="$oid" | field '["status"]' | grep -qx True; then
    paid=yes
    break
  fi
done
[ "$paid" = yes ] || { echo "the order was never paid" >&2; exit 1; }
pa get_plugin_list | grep -q 100000101 || { echo "the purchase is not in the plugin list" >&2; exit 1; }
echo "paid, and listed among the purchases"
echo "== arguments that start with / are values, not options"
# A cloud path reaches the cloud (which knows no such interface), a value
# of NAME=VALUE keeps its path, and a file path given as /tmp/... (Wine's
# current drive is Z:, which maps /) is the file written; a Windows path
# after --panel works beside them.
answer=$(pa send_cloud_v2 /v2/x 2>"$work/slash.err") || { cat "$work/slash.err" >&2; exit 1; }
echo "$answer" | field '["msg"] == "\u63a5\u53e3\u4e0d\u5b58\u5728"' | grep -qx True ||
  { echo "send_cloud_v2 /v2/x: $answer" >&2; exit 1; }
pa get_plugin_price pluginName=/a/b | field '["msg"]' | grep -q "plugin '/a/b' is not in the catalogue"
"$wine" "$exe" call --panel "$VARDO_PANEL" --cache "$work/slash-cache.json" get_business_plugin |
  field '[0]["name"]' | grep -qx waf_nginx
[ -s "$work/slash-cache.json" ] || { echo "--cache $work/slash-cache.json was not written" >&2; exit 1; }
echo "/v2/x, pluginName=/a/b, --cache /tmp/... and --panel Z:\\... taken as values"
"$wine" "$exe" doctor >"$work/doctor.txt" || { cat "$work/doctor.txt"; exit 1; }
# The handshake with the extra CA, the certificate the sandbox presents and
# the clock against its Date (the console's line ends are CR LF).
sed -i 's/\r$//' "$work/doctor.txt"
for check in "^OK .*: TLS handshake$" "verified with the extra CA file" "^OK .*: certificate$" \
  "subject .*; issuer Vardo Sandbox CA" "^OK .*: clock$" "within [0-9]+ s of the server's Date"; do
  grep -Eq "$check" "$work/doctor.txt" || { cat "$work/doctor.txt"; echo "doctor did not report: $check" >&2; exit 1; }
done
echo "doctor: every check OK, TLS, certificate and clock included"

echo "== panelauth.exe demo against the same sandbox"
"$wine" "$exe" demo --plain --lang en --plugin waf_iis >"$work/demo.txt" 2>&1 || { cat "$work/demo.txt"; exit 1; }
grep -q "(the sandbox at this address)" "$work/demo.txt"
grep -q "^  \* waf_iis .*just bought" "$work/demo.txt" || { cat "$work/demo.txt"; exit 1; }
grep -q "^  pay at    https://" "$work/demo.txt"
echo "bought waf_iis with the demo"

echo "== an untrusted server receives no form"
# A server with a certificate for localhost that no trust here holds: it
# records every byte it receives.
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -addext subjectAltName=DNS:localhost \
  -keyout "$work/stranger.key" -out "$work/stranger.pem" 2>/dev/null
# First, as a control, with that server's own certificate trusted: the form
# arrives, so the checks after it can see one.
for trust in control extra-ca system; do
  stranger_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  # Its standard input stays open (an end of input would close the
  # connection); it ends after one connection, writing out what it received.
  openssl s_server -accept "$stranger_port" -naccept 1 -quiet -cert "$work/stranger.pem" -key "$work/stranger.key" \
    >"$work/received-$trust" 2>/dev/null < <(sleep 30) &
  stranger=$!
  pids+=("$stranger")
  sleep 0.5
  case $trust in
    control) ca=$(winpath "$work/stranger.pem") ;;
    extra-ca) ca=$VARDO_CA_FILE ;;
    system) ca= ;;
  esac
  # A transport answers null for a failed exchange; the reason goes to
  # standard error, and the exit status is 3 (no usable answer).
  status=0
  answer=$(VARDO_CA_FILE=$ca VARDO_CLOUD=https://localhost:$stranger_port/api/ VARDO_TIMEOUT=3 \
    "$wine" "$exe" call send_cloud get_product_list 2>"$work/error-$trust") || status=$?
  for _ in $(seq 50); do
    kill -0 "$stranger" 2>/dev/null || break
    sleep 0.1
  done
  kill "$stranger" 2>/dev/null || true
  if [ "$trust" = control ]; then
    grep -aq "access_key=" "$work/received-$trust" || {
      echo "(control) the trusted server received no form: the checks below would prove nothing" >&2
      cat "$work/error-$trust" >&2
      exit 1
    }
    continue
  fi
  answer=${answer%$'\r'}  # a Windows program ends its lines with CR LF
  if [ "$status" != 3 ] || ! grep -aq "^error: no usable answer: " "$work/error-$trust"; then
    echo "($trust) exit status $status, not 3 with its line on standard error:" >&2
    cat "$work/error-$trust" >&2
    exit 1
  fi
  if [ "$answer" != null ]; then
    echo "($trust) an untrusted server was answered: $answer" >&2
    exit 1
  fi
  if grep -aq "access_key\|uid=" "$work/received-$trust"; then
    echo "($trust) the untrusted server received the form:" >&2
    cat "$work/received-$trust" >&2
    exit 1
  fi
  # With the extra CA the program checks the certificate itself, after the
  # headers went out: the server saw the request line, and nothing more.
  if [ "$trust" = extra-ca ] && ! grep -aq "^POST " "$work/received-$trust"; then
    echo "(extra-ca) the untrusted server saw no request at all: the check above proves nothing" >&2
    cat "$work/error-$trust" >&2
    exit 1
  fi
  echo "($trust) refused: $(tail -1 "$work/error-$trust")"
done

# The catalogue figures under Wine (ratios; VARDO_WINDOWS_BENCH=0 skips them).
if [ "${VARDO_WINDOWS_BENCH:-1}" != 0 ]; then
  bash bench/windows/run.sh
fi

echo "windows tests done in $(($(date +%s) - started)) s"
