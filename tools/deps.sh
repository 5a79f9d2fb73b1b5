#!/usr/bin/env bash
# Installs what sorvaten's commands need on a fresh Debian machine.
#   tools/deps.sh        building, the tests and the demo, with MAFFT (Debian's
#                        mafft), the aligner of align_sequences()
#   tools/deps.sh docs   the same, and what the documents, the package check and
#                        the site need (roxygen2, knitr, rmarkdown, pkgdown,
#                        remotes, pandoc, qpdf for the check of the vignette,
#                        and chromium for screenshots)
#   tools/deps.sh app    the same as the first, and what the web interface and
#                        its browser test need: shiny, callr, processx and
#                        promises from Debian; Debian's chromium and the system
#                        libraries that chromote and websocket build against;
#                        and from CRAN, into the project's library .lib/,
#                        shinytest2, chromote, websocket and testthat >= 3.3.1
#                        (Debian has none of the first three, and an older
#                        testthat), with the newer dependencies they ask for;
#                        and axe-core, the accessibility checker that the
#                        browser test runs in the page, from the npm registry
#                        into .lib/npm (with Debian's npm)
#   tools/deps.sh fuzz   the same as the first, and the tools of make sanitize,
#                        make fuzz and make valgrind: clang 14 with its
#                        libFuzzer runtime (libclang-rt-14-dev), gcc's
#                        AddressSanitizer runtime, and valgrind
#   tools/deps.sh cluster the same as the first, and a single-node Slurm
#                        cluster for the backend test (tools/slurm.sh):
#                        Debian's slurmctld, slurmd, slurm-client and munge,
#                        with batchtools and future.batchtools (and
#                        future.callr, from CRAN, for the callr backend)
# R packages come from Debian's prebuilt r-cran-* packages where apt can install
# them, and from CRAN as source otherwise. When everything is present, the
# script only looks (one R start) and returns.
set -euo pipefail
cd "$(dirname "$0")/.."

tier=${1:-test}
r_test=(ape cpp11 testthat future phangorn spider xml2 yaml fastcluster)
r_docs=(roxygen2 knitr rmarkdown pkgdown remotes)
r_app=(shiny callr processx promises rmarkdown)
r_cluster=(batchtools future.batchtools future.callr)
cran_app=("testthat>=3.3.1" shinytest2 chromote websocket)
multiarch=$(gcc -print-multiarch 2>/dev/null || echo x86_64-linux-gnu)
# A program is named by its command, or as command:Debian package where the
# two differ; a file:package pair names a file that the package installs.
# Every tier has the test tier's programs.
p_test=(mafft)
case "$tier" in
  test) r_need=("${r_test[@]}"); programs=("${p_test[@]}") ;;
  docs) r_need=("${r_test[@]}" "${r_docs[@]}"); programs=("${p_test[@]}" pandoc chromium qpdf) ;;
  app) r_need=("${r_test[@]}" "${r_app[@]}"); programs=("${p_test[@]}" chromium pkg-config npm
          /usr/include/$multiarch/curl/curl.h:libcurl4-openssl-dev
          /usr/include/openssl/ssl.h:libssl-dev /usr/include/uv.h:libuv1-dev
          /usr/include/zlib.h:zlib1g-dev) ;;
  fuzz) r_need=("${r_test[@]}"); programs=("${p_test[@]}" clang++-14:clang-14 valgrind
          /usr/lib/llvm-14/lib/clang/14.0.6/lib/linux/libclang_rt.fuzzer-x86_64.a:libclang-rt-14-dev
          "$(gcc -print-file-name=libasan.so)":libasan8) ;;
  cluster) r_need=("${r_test[@]}" "${r_cluster[@]}")
          programs=("${p_test[@]}" slurmctld slurmd sbatch:slurm-client munged:munge) ;;
  *) echo "usage: tools/deps.sh [docs|app|fuzz|cluster]" >&2; exit 2 ;;
esac
have() { case "$1" in /*) [ -e "$1" ] ;; *) command -v "$1" >/dev/null 2>&1 ;; esac; }
# Not packaged by Debian: straight from CRAN.
cran_only=" spider "

# Prints the packages of the arguments that no library on .libPaths() holds:
# a look at the library folders (system.file is "" for a package that is not
# there), since loading phangorn or pkgdown just to see them costs seconds.
missing_r() {
  Rscript -e 'need <- commandArgs(TRUE)
              here <- vapply(need, function(p) nzchar(system.file(package = p)), logical(1))
              cat(need[!here])' "$@"
}

# Debian's packages, and CRAN into the first writable library for what Debian
# lacks.
system_part() {
  r_missing=$(missing_r "${r_need[@]}")
  prog_missing=""
  for p in "${programs[@]}"; do have "${p%%:*}" || prog_missing+=" $p"; done
  [ -z "$r_missing$prog_missing" ] && return 0

  mkdir -p .lib
  log=.lib/deps.log
  : >"$log"
  echo "installing:$prog_missing $r_missing (log: $log)"

  if command -v apt-get >/dev/null 2>&1 && [ "$(id -u)" = 0 ]; then
    # Another apt-get on the machine holds the lock: wait for it, up to ten
    # minutes, rather than fail.
    apt_wait=(-o DPkg::Lock::Timeout=600)
    apt-get "${apt_wait[@]}" update -qq >>"$log" 2>&1 || echo "apt-get update failed; trying what apt already knows" >>"$log"
    debs=()
    for p in $r_missing; do
      case "$cran_only" in *" $p "*) continue ;; esac
      deb="r-cran-$(echo "$p" | tr 'A-Z' 'a-z')"
      apt-cache show "$deb" >/dev/null 2>&1 && debs+=("$deb")
    done
    for p in $prog_missing; do debs+=("${p##*:}"); done
    # Slurm's and munge's packages would start their daemons, as system
    # services with the default configuration; tools/slurm.sh starts its own.
    # Where no policy says otherwise, one refuses those starts while apt runs.
    if [ "$tier" = cluster ] && [ ! -e /usr/sbin/policy-rc.d ]; then
      printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
      chmod 0755 /usr/sbin/policy-rc.d
      trap 'rm -f /usr/sbin/policy-rc.d' EXIT
    fi
    if [ ${#debs[@]} -gt 0 ]; then
      DEBIAN_FRONTEND=noninteractive apt-get "${apt_wait[@]}" install -y -qq --no-install-recommends "${debs[@]}" >>"$log" 2>&1 \
        || echo "apt-get could not install ${debs[*]}; CRAN is the fallback for the R packages" | tee -a "$log"
    fi
  fi

  for p in $prog_missing; do
    have "${p%%:*}" || { echo "tools/deps.sh: ${p%%:*} is missing; install Debian's package ${p##*:}" >&2; exit 1; }
  done

  r_missing=$(missing_r $r_missing)
  [ -z "$r_missing" ] && return 0

  # CRAN, from source, with each package's own dependencies, into the first
  # library this user can write to.
  Rscript -e '
    todo <- commandArgs(TRUE)
    repos <- getOption("repos")
    if (!length(repos) || any(repos == "@CRAN@")) repos <- c(CRAN = "https://cloud.r-project.org")
    lib <- Filter(function(l) file.access(l, 2) == 0, .libPaths())
    if (length(lib)) lib <- lib[[1]] else {
      lib <- Sys.getenv("R_LIBS_USER")
      dir.create(lib, recursive = TRUE, showWarnings = FALSE)
      .libPaths(c(lib, .libPaths()))
    }
    install.packages(todo, lib = lib, repos = repos, quiet = TRUE)
  ' $r_missing >>"$log" 2>&1 || true

  r_missing=$(missing_r $r_missing)
  if [ -n "$r_missing" ]; then
    tail -n 30 "$log" >&2
    echo "tools/deps.sh: could not install the R packages: $r_missing (see $log)" >&2
    exit 1
  fi
}

# The browser-test tools: CRAN only, into .lib/, which the tests put first on
# the library path. A look at .lib/ and the system libraries first, so that a
# machine that has them all asks CRAN nothing.
cran_part() {
  mkdir -p .lib
  R_LIBS=.lib Rscript -e '
    ok <- vapply(commandArgs(TRUE), function(w) {
      p <- sub(">=.*", "", w)
      v <- suppressWarnings(tryCatch(utils::packageDescription(p, fields = "Version"), error = function(e) NA))
      !is.na(v) && (!grepl(">=", w) || package_version(v) >= package_version(sub(".*>=", "", w)))
    }, logical(1))
    quit(status = if (all(ok)) 0 else 1)' "${cran_app[@]}" && return 0
  log=.lib/deps-app.log
  echo "installing from CRAN into .lib: ${cran_app[*]} (log: $log)"
  Rscript tools/deps-cran.R .lib "${cran_app[@]}" >"$log" 2>&1 || {
    tail -n 30 "$log" >&2
    echo "tools/deps.sh: could not install ${cran_app[*]} into .lib (see $log)" >&2
    exit 1
  }
}

# axe-core, pinned: the browser test injects its script into the page.
axe_version=4.10.3
npm_part() {
  local dir=.lib/npm
  if [ -f "$dir/node_modules/axe-core/axe.min.js" ] &&
     grep -q "\"version\": \"$axe_version\"" "$dir/node_modules/axe-core/package.json" 2>/dev/null; then
    return 0
  fi
  mkdir -p "$dir"
  echo "installing from npm into $dir: axe-core@$axe_version"
  npm install --silent --no-audit --no-fund --prefix "$dir" "axe-core@$axe_version" >"$dir/npm.log" 2>&1 || {
    tail -n 20 "$dir/npm.log" >&2
    echo "tools/deps.sh: could not install axe-core into $dir (see $dir/npm.log)" >&2
    exit 1
  }
}

system_part
if [ "$tier" = app ]; then cran_part; npm_part; fi
