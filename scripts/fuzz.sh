#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 19 (ASan + UBSan) and runs them.
# Usage: scripts/fuzz.sh [target] [runs]   (default: every target, 1000000 runs)
#
# Each target starts from its committed seeds in tests/fixtures/fuzz/<target>/,
# copied into build/fuzz-corpus/<target>/ where the run adds what it finds; the
# seeds themselves are never written. Crash inputs land in build/fuzz-findings/.
set -euo pipefail
cd "$(dirname "$0")/.."

target=${1:-all}
runs=${2:-1000000}

# clang 14 cannot compile libstdc++ 12's <expected>; Debian 12 has clang 19.
packages=(clang-19 libclang-rt-19-dev)
missing=()
for pkg in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done
if ((${#missing[@]} > 0)); then
  sudo_cmd=()
  [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
  echo "Installing: ${missing[*]}" >&2
  "${sudo_cmd[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

cmake --preset fuzz >/dev/null
if [[ "$target" == all ]]; then
  targets=()
  for source in fuzz/*_fuzz.cpp; do
    targets+=("$(basename "$source" .cpp)")
  done
else
  targets=("$target")
fi
cmake --build --preset fuzz --parallel "${SORVIK_FUZZ_JOBS:-8}" --target "${targets[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

failed=0
for name in "${targets[@]}"; do
  corpus=build/fuzz-corpus/$name
  findings=build/fuzz-findings/$name
  mkdir -p "$corpus" "$findings"
  if [[ -d tests/fixtures/fuzz/$name ]]; then
    cp -n tests/fixtures/fuzz/"$name"/* "$corpus"/ 2>/dev/null || true
  fi
  log=build/fuzz-findings/$name.log
  echo "== $name: $runs runs, corpus $corpus" >&2
  status=0
  "build/fuzz/fuzz/$name" -runs="$runs" -print_final_stats=1 \
    -artifact_prefix="$findings/" "$corpus" >"$log" 2>&1 || status=$?
  # The last status line holds the executions and the coverage (cov: edges, ft: features).
  grep -E '^#[0-9]+' "$log" | tail -n 1 || true
  grep -E '^stat::(number_of_executed_units|new_units_added|peak_rss_mb)' "$log" || true
  echo "corpus: $(find "$corpus" -type f | wc -l) files" >&2
  if ((status != 0)); then
    failed=1
    echo "FINDING in $name (exit $status): see $log" >&2
    grep -E 'ERROR: |SUMMARY: |runtime error:|^artifact_prefix|Test unit written' "$log" >&2 || true
  else
    echo "no findings" >&2
  fi
done
exit "$failed"
