#!/usr/bin/env bash
# make sanitize: builds the package with AddressSanitizer and
# UndefinedBehaviorSanitizer into .lib-sanitize/, then runs the whole test
# suite and the demo with the sanitizer runtime preloaded into R (R itself is
# not instrumented). Fails on any sanitizer report: an ASan error, a UBSan
# runtime error, or a leak whose allocation stack goes through the package's
# library. R's own memory still held at exit is not ours and is not counted.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
lib=$root/.lib-sanitize
logs=$lib/logs

bash tools/deps.sh fuzz

flags="-g -O1 -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
runtime=$(gcc -print-file-name=libasan.so)
[ -e "$runtime" ] || { echo "sanitize: gcc's libasan.so is missing" >&2; exit 1; }

# The package is built from a copy: R's make keeps its objects in src/, where
# instrumented ones would end up in the next ordinary build.
rm -rf "$lib"
mkdir -p "$lib/pkg" "$logs"
cp -R DESCRIPTION NAMESPACE R src inst man "$lib/pkg/"
find "$lib/pkg/src" \( -name '*.o' -o -name '*.so' -o -name '*.d' \) -delete
# The compiler flags of this build only, never the user's ~/.R/Makevars.
cat >"$lib/Makevars" <<MAKEVARS
CXXFLAGS = $flags
CXX17FLAGS = $flags
LDFLAGS = -fsanitize=address,undefined
MAKEVARS
echo "sanitize: building into $lib"
R_MAKEVARS_USER="$lib/Makevars" R CMD INSTALL --no-multiarch --no-test-load -l "$lib" "$lib/pkg" \
  >"$lib/install.log" 2>&1 || { cat "$lib/install.log"; exit 1; }

# Every process started from here on, R's own shell scripts and the future
# workers included, has the runtime preloaded and writes its reports to a file
# of its own (log_path gets the process id appended). A leak changes no exit
# status (LSan's exitcode=0): the leak reports are sorted out afterwards.
sanitized() {
  env LD_PRELOAD="$runtime" R_LIBS="$lib" \
    ASAN_OPTIONS="log_path=$logs/asan:detect_leaks=1:fast_unwind_on_malloc=0:malloc_context_size=40:detect_odr_violation=0" \
    LSAN_OPTIONS="exitcode=0" \
    UBSAN_OPTIONS="log_path=$logs/ubsan:print_stacktrace=1:halt_on_error=1" \
    "$@"
}

status=0
start=$(date +%s)
# The native tests twice: as usual, for the counts that the R test run adds,
# and instrumented, where any report (a leak included) fails the run.
make -s native
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  make -s -C tests/native PROGRAM="$lib/run_native" RESULTS="$lib/native-results.txt" \
  CXXFLAGS="-std=c++17 -Wall $flags" >"$lib/native.log" 2>&1 \
  || { tail -n 40 "$lib/native.log"; echo "sanitize: the instrumented native tests failed"; status=1; }
tail -n 1 "$lib/native.log"
sanitized Rscript tools/run-tests.R >"$lib/tests.log" 2>&1 || status=1
tail -n 1 "$lib/tests.log"
sanitized Rscript tools/demo.R >"$lib/demo.log" 2>&1 || { echo "sanitize: the demo failed (see $lib/demo.log)"; status=1; }
echo "sanitize: tests and demo took $(( $(date +%s) - start )) s"

Rscript tools/sanitizer-reports.R "$logs" || status=1
[ "$status" -eq 0 ] && echo "sanitize: no report of the package"
exit $status
