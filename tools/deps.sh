#!/usr/bin/env bash
# Installs what building, testing and the demo need on a fresh machine:
# the R packages ape, cpp11, testthat, roxygen2 and future.apply. Debian's
# prebuilt r-cran-* packages are used where apt works (fast); anything still
# missing comes from CRAN as source.
set -euo pipefail

need=(ape cpp11 testthat future.apply)
missing=()
for p in "${need[@]}"; do
  Rscript -e "quit(status = !requireNamespace('$p', quietly = TRUE))" >/dev/null 2>&1 || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing R packages: ${missing[*]}"
if command -v apt-get >/dev/null 2>&1 && [ "$(id -u)" = 0 ]; then
  debs=()
  for p in "${missing[@]}"; do debs+=("r-cran-$(echo "$p" | tr 'A-Z' 'a-z')"); done
  (apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${debs[@]}") \
    >/tmp/sorvaten-apt.log 2>&1 || echo "apt-get failed; falling back to CRAN"
fi
Rscript -e '
  need <- commandArgs(TRUE)
  todo <- need[!vapply(need, requireNamespace, logical(1), quietly = TRUE)]
  if (length(todo)) {
    lib <- .libPaths()[1]
    if (file.access(lib, 2) != 0) { lib <- Sys.getenv("R_LIBS_USER"); dir.create(lib, recursive = TRUE, showWarnings = FALSE); .libPaths(c(lib, .libPaths())) }
    install.packages(todo, lib = lib, repos = "https://cloud.r-project.org")
  }
  still <- need[!vapply(need, requireNamespace, logical(1), quietly = TRUE)]
  if (length(still)) stop("could not install: ", paste(still, collapse = ", "))
' "${missing[@]}"
