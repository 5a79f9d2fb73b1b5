# The distance kernels against the values of the site-by-site code they
# replaced (fixtures/make-distance-reference.R), for several thread counts.
reference <- readRDS(test_path("fixtures", "distance_reference.rds"))

fasta_file <- function(seqs) {
  path <- tempfile(fileext = ".fasta")
  writeLines(c(rbind(paste0(">s", seq_along(seqs)), seqs)), path)
  path
}

with_thread_option <- function(threads, expr) {
  old <- options(sorvaten.threads = threads)
  on.exit(options(old))
  expr
}

test_that("ASAP's distances are the site-by-site values, for every thread count", {
  for (threads in list(1L, 2L, 3, 7L, NULL, "two", 0L, NA, 2.5, 1e30, Inf, -Inf)) {
    for (case in reference$asap) {
      d <- with_thread_option(threads, asap_dist(case$seqs))
      expect_identical(d, case$d, info = sprintf("%d x %d, threads %s", length(case$seqs),
                                                 nchar(case$seqs[1]), format(threads)))
    }
  }
})

test_that("ABGD's four distance models are the site-by-site values, for every thread count", {
  for (case in reference$abgd) {
    path <- fasta_file(case$seqs)
    for (threads in c(1L, 2L, 5L)) {
      for (model in 0:3) {
        output <- utils::capture.output(res <- with_thread_option(threads, .Call(
          sorvaten:::abgd_run_call, path, 0.001, 0.1, 10L, model, 1.5, 2)))
        expect_identical(res$dist_matrix, case$matrices[[model + 1L]],
                         info = sprintf("%d sequences, model %d, threads %d", length(case$seqs), model, threads))
        if (model == 0L) expect_identical(output[-1], sprintf("seq:%d", seq_along(case$seqs) - 1L))
      }
    }
  }
})

test_that("a pair without a common site stops ABGD after the lines the site order prints", {
  seqs <- c("ACGTACGT", "ACGTAC--", "--------", "ACGTACGA")
  for (threads in c(1L, 2L)) {
    path <- fasta_file(seqs)
    output <- utils::capture.output(err <- tryCatch(with_thread_option(threads, .Call(
      sorvaten:::abgd_run_call, path, 0.001, 0.1, 10L, 0L, 1.5, 2)), error = identity))
    expect_match(conditionMessage(err), "^Sequence s1 and s3 have no common site")
    expect_identical(output, c("Kimura distance", "seq:0"))
  }
})

test_that("ASAP runs on p-distances reproduce the reference runs and their draws", {
  for (run in reference$asap_runs) {
    case <- reference$asap[[run$case]]
    set.seed(run$seed)
    res <- asap_run(case$d, length(case$seqs), nchar(case$seqs[1]))
    expect_identical(res, run$result)
    expect_identical(runif(1), run$next_uniform)
  }
})

test_that("the thread count: the option, the argument, and its default under R CMD check", {
  withr_env <- function(vars, code) {
    old <- Sys.getenv(names(vars), unset = NA)
    do.call(Sys.setenv, as.list(vars))
    on.exit(for (v in names(old)) if (is.na(old[[v]])) Sys.unsetenv(v) else do.call(Sys.setenv, as.list(old[v])))
    code
  }
  expect_true(default_threads() >= 1L)
  expect_true(withr_env(c("_R_CHECK_LIMIT_CORES_" = "TRUE"), default_threads()) <= 2L)
  expect_true(withr_env(c("_R_CHECK_PACKAGE_NAME_" = "sorvaten"), default_threads()) <= 2L)
  fasta <- system.file("extdata", "example.fasta", package = "sorvaten")
  one <- asap(fasta, seed = 1, threads = 1)
  expect_identical(asap(fasta, seed = 1, threads = 3), one)
  expect_identical(abgd(fasta, gap_width = 1, threads = 2), abgd(fasta, gap_width = 1, threads = 1))
  before <- getOption("sorvaten.threads")
  abgd(fasta, gap_width = 1, threads = 2)
  expect_identical(getOption("sorvaten.threads"), before)
  expect_error(asap(fasta, threads = 0), "^asap\\(\\): `threads` must be a whole number from 1")
  expect_error(abgd(fasta, threads = "all"), "^abgd\\(\\): `threads` must be a single whole number")
})
