#!/usr/bin/env bash
# make valgrind: runs tools/valgrind.R (every routine and its error paths) in
# R under valgrind's memcheck, and fails on any memory error and on any block
# definitely lost whose allocation goes through the package's library. R
# keeps some memory of its own to the end; those records are counted apart.
set -euo pipefail
cd "$(dirname "$0")/.."
lib=$PWD/.lib
log=$lib/valgrind.log

start=$(date +%s)
set +e
R_LIBS=$lib R -d "valgrind --leak-check=full --show-leak-kinds=definite --errors-for-leak-kinds=definite \
  --error-exitcode=23 --num-callers=40 --log-file=$log" --vanilla --slave -f tools/valgrind.R
status=$?
set -e
echo "valgrind: $(( $(date +%s) - start )) s; log in $log"

# The R script exits with 1 when a call did not end as expected; valgrind
# with 23 when it counted an error, which may be one of R's own leaks.
[ "$status" -eq 0 ] || [ "$status" -eq 23 ] || exit "$status"

# valgrind counts every definite leak record as one error: what remains are
# memory errors. A leak is the package's when a frame of its allocation stack
# lies in sorvaten.so.
awk '
  /ERROR SUMMARY:/ { total = $4 + 0 }
  /are definitely lost in loss record/ { inleak = 1; bytes = $2; gsub(/,/, "", bytes); ours = 0; next }
  inleak && /sorvaten\.so/ { ours = 1 }
  inleak && /^==[0-9]+== *$/ {
    if (ours) { pkg += bytes; pkg_records++ } else { other += bytes; other_records++ }
    inleak = 0
  }
  END {
    memerr = total - pkg_records - other_records
    printf "valgrind: %d memory errors; definitely lost in the package: %d bytes in %d records", memerr, pkg, pkg_records
    printf " (R itself: %d bytes in %d records)\n", other, other_records
    exit (memerr > 0 || pkg_records > 0)
  }' "$log"
