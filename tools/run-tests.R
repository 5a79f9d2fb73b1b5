# Runs the testthat suite against the installed package, adds the counts of the
# native test program, and ends with one line "N passed, N failed, N skipped".
# This is the developers' run, not CRAN's: the tests that testthat skips on
# CRAN (timing-based stops, memory-exhaustion children) run too.
if (!nzchar(Sys.getenv("NOT_CRAN"))) Sys.setenv(NOT_CRAN = "true")

# The package keeps parallelly from calling Slurm's scontrol outside a Slurm
# job (see no_slurm_outside_slurm()), but a future's worker asks parallelly
# for its cores before it loads the package. The tests' child sessions read
# the same setting from a profile of their own, so that a machine with
# Slurm's programs and no cluster running prints no "scontrol: fatal" lines.
if (!nzchar(Sys.getenv("R_PROFILE_USER")) && !nzchar(Sys.getenv("SLURM_JOB_ID"))) {
  profile <- tempfile("profile", fileext = ".R")
  writeLines("options(parallelly.slurm_expand_nodelist.manual = TRUE)", profile)
  Sys.setenv(R_PROFILE_USER = profile)
}

suppressPackageStartupMessages({
  library(testthat)
  library(sorvaten)
})

results <- testthat::test_dir("tests/testthat", package = "sorvaten", load_package = "installed",
                              reporter = "summary", stop_on_failure = FALSE)
df <- as.data.frame(results)
passed <- sum(df$passed)
failed <- sum(df$failed) + sum(df$error)
skipped <- sum(df$skipped)

# The native program writes its counts only when it ran to the end; a missing
# file is a failure, not a pass.
native <- "tests/native/native-results.txt"
counts <- if (file.exists(native)) scan(native, what = integer(), quiet = TRUE) else integer()
if (length(counts) == 2 && !anyNA(counts)) {
  passed <- passed + counts[1]
  failed <- failed + counts[2]
} else {
  cat("native: no counts in", native, "(run `make native` first)\n")
  failed <- failed + 1
}
cat(sprintf("%d passed, %d failed, %d skipped\n", passed, failed, skipped))
quit(status = if (failed > 0) 1 else 0)
