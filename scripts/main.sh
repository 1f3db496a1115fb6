#!/usr/bin/env bash
# The main job: builds the command, starts the sandbox cloud, logs a demo panel
# in to it and runs the store catalogue call against it over HTTPS.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target panelauth
bin="$PWD/build/release/panelauth"

work="$(mktemp -d)"
trap 'kill "$sandbox_pid" 2>/dev/null || true; wait "$sandbox_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
"$bin" sandbox --port 0 --state "$work/cloud" >"$work/sandbox.out" &
sandbox_pid=$!
for _ in $(seq 100); do grep -q 'account file:' "$work/sandbox.out" 2>/dev/null && break; sleep 0.1; done
field() { sed -n "s/^ *$1: *\([^ ]*\).*/\1/p" "$work/sandbox.out"; }
api="$(field 'api root')"
home="$(field 'home site')"
ca="$(field 'CA file')"
account="$(field 'account file')"
mkdir -p "$work/panel/data"
install -m 600 "$account" "$work/panel/data/userInfo.json"
echo "sandbox cloud at $api"
export VARDO_PANEL="$work/panel" VARDO_CLOUD="$api" VARDO_HOME="$home" VARDO_CA_FILE="$ca"
session="$work/session.json"
echo "== the store catalogue (send_cloud get_product_list)"
"$bin" call send_cloud get_product_list --session "$session"
echo "== one plugin's record (get_plugin_info)"
"$bin" call get_plugin_info waf_nginx --session "$session"
