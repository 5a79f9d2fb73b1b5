# Runs the testthat suite against the installed package, adds the counts of the
# native test program, and ends with one line "N passed, N failed, N skipped".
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

native <- "tests/native/native-results.txt"
if (file.exists(native)) {
  counts <- scan(native, what = integer(), quiet = TRUE)
  passed <- passed + counts[1]
  failed <- failed + counts[2]
}
cat(sprintf("%d passed, %d failed, %d skipped\n", passed, failed, skipped))
quit(status = if (failed > 0) 1 else 0)
