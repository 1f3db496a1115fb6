#!/usr/bin/env bash
# The Windows build's catalogue figures under Wine, ratios only (Markdown
# rows): the module's decoder over simdjson's own parse of the 1.9 MB
# catalogue, a warm get_business_plugin over a raw read and parse of its
# file, and a warm get_business_plugin with simdjson over the same without it
# (the exact decoder for every text: a second tree, build/windows-exact,
# configured with VARDO_WINDOWS_SIMDJSON=OFF).
#
# The two programs run in alternation, five rounds of each, so that a change
# in the machine's load falls on both; each figure is the median of its
# rounds. Run by scripts/windows-test.sh after the tests (it has built
# build/windows and set up WINEPREFIX), or alone as
#   WINEPREFIX=... bash bench/windows/run.sh
set -euo pipefail
cd "$(dirname "$0")/../.."

wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=$(command -v wine64)
rounds=${VARDO_BENCH_ROUNDS:-5}

echo "== the Windows catalogue figures, under $("$wine" --version 2>/dev/null || echo Wine)"
cmake --preset windows -B build/windows-exact --no-warn-unused-cli -DVARDO_WINDOWS_SIMDJSON=OFF -DVARDO_TESTS=OFF >/dev/null
cmake --build build/windows-exact --target windows_catalogue_bench >/dev/null
cmake --build --preset windows --target windows_catalogue_bench >/dev/null

out=$(mktemp -d /tmp/windows-bench.XXXXXX)
trap 'rm -rf "$out"' EXIT
for round in $(seq "$rounds"); do
  "$wine" build/windows-exact/windows_catalogue_bench.exe --repetitions 5 >"$out/exact.$round"
  "$wine" build/windows/windows_catalogue_bench.exe --repetitions 5 >"$out/fast.$round"
done

python3 - "$out" "$rounds" <<'EOF'
import statistics, sys
out, rounds = sys.argv[1], int(sys.argv[2])

def lines(kind, r):
    with open(f"{out}/{kind}.{r}") as f:
        return [l.rstrip("\r\n").split("\t") for l in f if l.strip()]

def times(kind, name):
    return [float(l[1]) for r in range(1, rounds + 1) for l in lines(kind, r) if l[0] == name]

def ratios(kind, figure, baseline):
    return [float(l[3]) for r in range(1, rounds + 1) for l in lines(kind, r)
            if l[0] == "ratio" and l[1] == figure and l[2] == baseline]

def ms(seconds):
    return f"{statistics.median(seconds) * 1e3:.2f} ms"

def row(figure, value, baseline, ratio_list, target):
    spread = f"{min(ratio_list):.2f}–{max(ratio_list):.2f}"
    print(f"| {figure} | {value} | {baseline} | {statistics.median(ratio_list):.2f} ({spread}) | {target} |")

print("| Figure (Windows build under Wine) | Value | Baseline | Ratio (rounds) | Target |")
print("| --- | --- | --- | --- | --- |")
row("JSON: the module's decoder alone, 1.9 MB catalogue in memory", ms(times("fast", "module_decoder")),
    ms(times("fast", "simdjson_parse")) + " simdjson's own parse of the same text",
    ratios("fast", "module_decoder", "simdjson_parse"), "<= 1.2")
row("JSON: the decoder's parse alone (escapes as UTF-8, then simdjson), same text",
    ms(times("fast", "fast_parse_alone")), ms(times("fast", "simdjson_parse")) + " simdjson's own parse",
    ratios("fast", "fast_parse_alone", "simdjson_parse"), "(report)")
row("Warm cache: get_business_plugin, 5,000 plugins", ms(times("fast", "warm_get_business_plugin")),
    ms(times("fast", "raw_read_and_parse")) + " raw read + parse of the file",
    ratios("fast", "warm_get_business_plugin", "raw_read_and_parse"), "<= 1.2")
fast = times("fast", "warm_get_business_plugin")
exact = times("exact", "warm_get_business_plugin")
# Round by round: each round's two programs ran one right after the other.
row("Warm get_business_plugin with simdjson (after)", ms(fast), ms(exact) + " the exact decoder alone (before)",
    [f / e for f, e in zip(fast, exact)], "(report)")
EOF
