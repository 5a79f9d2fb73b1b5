# Exhausted memory. Each case runs in a child R under an address-space limit
# (ulimit -v): the routine must end with an R error in its own words and leave
# the session alive, where a crash, an abort or a half-released structure would
# take the whole process down.

skip_without_limits <- function() {
  skip_on_cran()
  skip_on_os(c("windows", "mac", "solaris"))
  if (!nzchar(Sys.which("bash")) || !nzchar(Sys.which("timeout"))) skip("needs bash and timeout")
  if (!file.exists("/proc/self/status")) skip("needs /proc to measure the child's address space")
  if (under_address_sanitizer()) skip("address-space limits do not work under AddressSanitizer")
  status <- suppressWarnings(system2("bash", c("-c", shQuote("ulimit -v 8000000")), stdout = FALSE, stderr = FALSE))
  if (!identical(status, 0L)) skip("ulimit -v is unavailable")
}

# Runs `setup` and then `call` in a child R. A first child measures the address
# space that R, the package and `setup` leave taken; the second runs under that
# plus `headroom_mb`, so that only what `call` asks for can be refused. The child
# prints the condition message of the call and then "alive". Returns the
# child's output lines.
run_limited <- function(setup, call, headroom_mb = 64, seconds = 60) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script), add = TRUE)
  writeLines(c(
    # loaded now: R's exit needs it, and memory may not come back from the
    # failed call in a form that a new mapping can use
    "invisible(loadNamespace('tools'))",
    "suppressPackageStartupMessages(library(sorvaten))",
    setup,
    "if (identical(commandArgs(TRUE), 'measure')) {",
    "  invisible(gc())",
    "  size <- grep('^VmSize', readLines('/proc/self/status'), value = TRUE)",
    "  cat('size_kb', gsub('[^0-9]', '', size), '\\n')",
    "  quit(save = 'no')",
    "}",
    "outcome <- tryCatch({",
    call,
    "  'no error'",
    "}, error = function(e) paste('error:', conditionMessage(e)))",
    "cat('\\noutcome:', gsub('\\n', ' ', outcome), '\\n')",
    "cat('alive\\n')"), script)
  child <- function(limit, mode) {
    command <- paste(
      if (!is.null(limit)) sprintf("ulimit -v %.0f;", limit),
      paste0("R_LIBS=", shQuote(paste(.libPaths(), collapse = .Platform$path.sep))),
      "exec timeout", seconds, shQuote(file.path(R.home("bin"), "Rscript")), "--vanilla",
      shQuote(script), mode, "2>&1")
    suppressWarnings(system2("bash", c("-c", shQuote(command)), stdout = TRUE))
  }
  measured <- child(NULL, "measure")
  size <- as.numeric(sub("^size_kb ", "", grep("^size_kb", measured, value = TRUE)))
  if (length(size) != 1 || is.na(size)) stop("the child did not measure itself:\n", paste(measured, collapse = "\n"))
  child(size + headroom_mb * 1024, "run")
}

expect_own_error <- function(output, pattern, case) {
  text <- paste(output, collapse = "\n")
  outcome <- grep("^outcome:", output, value = TRUE)
  expect_length(outcome, 1)
  expect_match(paste(outcome, collapse = ""), paste0("^outcome: error: .*", pattern), info = paste(case, text, sep = "\n"))
  expect_true("alive" %in% output, info = paste(case, text, sep = "\n"))
}

# distances from sequences take two bytes a cell: 288 MB at 12000 sequences
fasta_setup <- c(
  "set.seed(1)",
  "f <- tempfile(fileext = '.fas')",
  "n <- 12000",
  "seqs <- vapply(seq_len(n), function(i) paste(sample(c('A', 'C', 'G', 'T'), 12, TRUE), collapse = ''), '')",
  "writeLines(paste0('>s', seq_len(n), '\\n', seqs), f)")

gmyc_setup <- function(tips) c(
  "set.seed(2)",
  sprintf("tr <- ape::rcoal(%d)", tips),
  "args <- list(tr$edge, tr$edge.length, tr$tip.label, ape::Ntip(tr), ape::Ntip(tr) + tr$Nnode,",
  "             -unname(ape::branching.times(tr)))")

cases <- list(
  list(name = "ABGD: the matrix of a big FASTA file",
       setup = fasta_setup,
       call = ".Call(sorvaten:::abgd_run_call, f, 0.001, 0.1, 10L, 3L, 1.5, 2)",
       error = "abgd: fatal error \\(code 4\\)"),
  list(name = "ABGD: a Phylip header that promises 40000 samples in six bytes",
       setup = c("f <- tempfile()", "writeLines('40000', f)", "cat(' 0\\n', file = f, append = TRUE)"),
       call = ".Call(sorvaten:::abgd_run_call, f, 0.001, 0.1, 10L, 3L, 1.5, 2)",
       error = "abgd: fatal error \\(code 1\\)"),
  list(name = "ASAP: distances of 20000 sequences",
       setup = "codes <- rep(65L, 20000)",
       call = ".Call(sorvaten:::asap_dist_call, codes, 20000L, 1L)",
       error = "cannot allocate|out of memory"),
  # the run keeps four bytes a pair besides the distances: 128 MB here
  list(name = "ASAP: the run on 8000 samples",
       setup = c("set.seed(3)", "d <- runif(8000 * 7999 / 2)"),
       call = ".Call(sorvaten:::asap_run_call, d, 8000L, 100L, 0L, 0.01, 0.5, 0.5)",
       error = "asap: out of memory"),
  # the handle is linear in the tips now: about 70 MB for 2^18 tips (a
  # balanced tree, which ape builds at once), over a headroom of 16 MB
  list(name = "GMYC: the handle of a tree of 2^18 tips",
       setup = c("tr <- ape::stree(2^18, 'balanced')", "tr$edge.length <- rep(1, nrow(tr$edge))",
                 "args <- list(tr$edge, tr$edge.length, tr$tip.label, ape::Ntip(tr), ape::Ntip(tr) + tr$Nnode,",
                 "             -unname(ape::branching.times(tr)))"),
       call = "do.call(function(...) .Call(sorvaten:::C_gmyc_setup, ...), args)",
       error = "gmyc_setup: (precomputation failed|out of memory)", headroom = 16),
  list(name = "bGMYC: a chain that stores samples until memory runs out",
       setup = c(gmyc_setup(10), "h <- do.call(function(...) .Call(sorvaten:::C_gmyc_setup, ...), args)"),
       call = paste(".Call(sorvaten:::C_bgmyc_mcmc, h, .Machine$integer.max, 0L, 1L,",
                    "c(0, 3, 0, 3, 1, 8), c(10, 10, 1), c(1, 1, 2), 1L)"),
       error = "C_bgmyc_mcmc: out of memory"),
  # every inner node of a caterpillar keeps a vector as long as its subtree
  list(name = "PTP: the maximum-likelihood delimitation of a 6000-tip caterpillar",
       setup = c("n <- 6000", "f <- tempfile()",
                 "writeLines(paste0(strrep('(', n - 1), 't1:0.01', paste0(',t', 2:n, ':0.01):0.01', collapse = ''), ';'), f)"),
       call = ".Call(sorvaten:::rmptp_ml, f, '', NULL, 0L, 1e-4, 1e-3, 1L, 1, 0L)",
       error = "mPTP error: Unable to allocate enough memory"),
  # Each run of the sampler starts from the maximum-likelihood delimitation,
  # whose dynamic programme holds a vector per node: on a caterpillar, the sum
  # of the subtree sizes.
  list(name = "PTP: support values from runs on a 6000-tip caterpillar",
       setup = c("n <- 6000", "f <- tempfile()",
                 "writeLines(paste0(strrep('(', n - 1), 't1:0.01', paste0(',t', 2:n, ':0.01):0.01', collapse = ''), ';'), f)"),
       call = paste(".Call(sorvaten:::rmptp_mcmc, f, '', NULL, 1L, 1e-4, 1e-3, 1L, 1, 0L, 1000, 100L, 1,",
                    "2L, 0.95, 0L, 0L, 1L)"),
       error = "mPTP error: Unable to allocate enough memory")
)

test_that("exhausted memory ends each routine with an R error and the session goes on", {
  skip_without_limits()
  for (case in cases) {
    output <- run_limited(case$setup, case$call, headroom_mb = if (is.null(case$headroom)) 64 else case$headroom)
    expect_own_error(output, case$error, case$name)
  }
})
