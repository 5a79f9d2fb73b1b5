#!/usr/bin/env bash
# Fuzzes the four input readers with libFuzzer (make fuzz).
#   FUZZ_SECONDS  time per reader (default 60)
#   FUZZ_RUNS     stop a reader after this many executions instead (optional)
#   FUZZ_READERS  which readers (default: fasta phylip mega newick)
# Each reader starts from its seed corpus in tests/fuzz/corpus/<reader>/ and
# from what earlier runs found (tests/fuzz/work/<reader>/, not committed).
# An input that crashes, leaks, hangs or runs out of memory is written to
# tests/fuzz/findings/<reader>/ and fails the run: after the fix, move it to
# tests/fuzz/regressions/<reader>/, which `make test` replays.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}
runs=${FUZZ_RUNS:-}
readers=${FUZZ_READERS:-fasta phylip mega newick}

bash tools/deps.sh fuzz
make -s -C tests/fuzz

printf '%-8s %12s %8s %8s %8s %8s %8s\n' reader executions seconds corpus crashes leaks hangs
failed=0
for r in $readers; do
  work=tests/fuzz/work/$r
  findings=tests/fuzz/findings/$r
  log=tests/fuzz/work/$r.log
  mkdir -p "$work" "$findings"
  limit=(-max_total_time="$seconds")
  [ -n "$runs" ] && limit=(-runs="$runs")
  start=$(date +%s)
  # -timeout: an input that takes 10 s is a hang; -rss_limit_mb: one that
  # takes 2 GB reads without bound. Both are faults, as a crash is.
  set +e
  "tests/fuzz/fuzz-$r" "${limit[@]}" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
    -print_final_stats=1 -artifact_prefix="$findings/" "$work" "tests/fuzz/corpus/$r" >"$log" 2>&1
  status=$?
  set -e
  elapsed=$(( $(date +%s) - start ))
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  corpus=$(find "$work" -type f | wc -l)
  crashes=$(find "$findings" -type f \( -name 'crash-*' -o -name 'oom-*' \) | wc -l)
  leaks=$(find "$findings" -type f -name 'leak-*' | wc -l)
  hangs=$(find "$findings" -type f \( -name 'timeout-*' -o -name 'slow-unit-*' \) | wc -l)
  printf '%-8s %12s %8s %8s %8s %8s %8s\n' "$r" "${execs:-?}" "$elapsed" "$corpus" "$crashes" "$leaks" "$hangs"
  if [ "$status" -ne 0 ] || [ $((crashes + leaks + hangs)) -gt 0 ]; then
    failed=1
    echo "  $r: libFuzzer exited with $status; see $log and $findings/" >&2
    grep -E '^(==[0-9]+==ERROR|SUMMARY|.*runtime error)' "$log" | head -n 5 >&2 || true
  fi
done
[ "$failed" -eq 0 ] || { echo "fuzz: findings above" >&2; exit 1; }
echo "fuzz: no crash, leak or hang"
