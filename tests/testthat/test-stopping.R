# A run stopped by the user (here by an elapsed-time limit, which R raises at
# the same places as an interrupt), or ended by an R error inside the
# generator bracket, must unwind the native frames and give back everything
# they held. Twenty stops at different moments must leave memory where it was.

# Stops `run` once per limit and returns how many runs were stopped.
stop_repeatedly <- function(run, limits) {
  stopped <- 0L
  for (limit in limits) {
    message <- tryCatch({
      setTimeLimit(elapsed = limit, transient = TRUE)
      utils::capture.output(run())
      "finished"
    }, error = conditionMessage, finally = setTimeLimit())
    stopped <- stopped + grepl("time limit", message)
  }
  stopped
}

expect_memory_kept <- function(run, what, times = 20) {
  limits <- seq(0.05, 0.35, length.out = times)
  stop_repeatedly(run, limits[1:2])  # R's own first-use allocations
  before <- memory_in_use()
  # Most runs take longer than every limit; a fast machine may finish a few.
  expect_gte(stop_repeatedly(run, limits), times / 2, label = paste(what, "runs stopped"))
  growth <- memory_in_use() - before
  expect_lt(growth[["heap"]], 2, label = paste(what, "R heap growth (MB)"))
  if (!is.na(growth[["rss"]])) expect_lt(growth[["rss"]], 64, label = paste(what, "resident growth (MB)"))
}

test_that("stopping any routine at any moment, twenty times, leaves memory where it was", {
  skip_on_cran()  # timing-based
  set.seed(11)
  # ABGD prints a line per sequence while it computes the distances.
  n <- 1200
  L <- 500
  base <- matrix(sample(c("a", "c", "g", "t"), 30 * L, TRUE), 30)
  seqs <- base[rep(1:30, length.out = n), ]
  flip <- matrix(runif(n * L) < 0.02, n)
  seqs[flip] <- sample(c("a", "c", "g", "t"), sum(flip), TRUE)
  rownames(seqs) <- paste0("s", seq_len(n))
  fasta <- tempfile(fileext = ".fasta")
  ape::write.dna(ape::as.DNAbin(seqs), fasta, format = "fasta")

  codes <- sample(0:3, 2500 * 600, TRUE)
  x <- as.double(dist(matrix(rnorm(1200 * 5), 1200)))
  x <- x / max(x)
  gmyc_tree <- gmyc_args(ape::rcoal(3000))
  handle <- gmyc_call(sorvaten:::C_gmyc_setup, gmyc_tree)
  newick <- tempfile(fileext = ".tre")
  ape::write.tree(ape::rcoal(8000), newick)
  small_newick <- tempfile(fileext = ".tre")
  ape::write.tree(ape::rcoal(5000), small_newick)

  runs <- list(
    abgd_run_call = function() .Call(sorvaten:::abgd_run_call, fasta, 0.001, 0.1, 10L, 0L, 1.5, 2),
    asap_dist_call = function() .Call(sorvaten:::asap_dist_call, codes, 2500L, 600L),
    asap_run_call = function() .Call(sorvaten:::asap_run_call, x, 1200L, 600L, 0L, 0.01, 0.5, 0.5),
    C_gmyc = function() gmyc_call(sorvaten:::C_gmyc, gmyc_tree),
    # C_gmyc_setup is not here: its handle is linear in the tips and takes
    # milliseconds (half a second at 2^18 tips), with no point inside at which
    # a stop lands; test-memory.R checks it when memory runs out
    # with its progress lines on the console
    C_bgmyc_mcmc = function() {
      .Call(sorvaten:::C_bgmyc_mcmc, handle, 200000L, 0L, 10L, c(0, 2, 0, 2, 2, 2999),
            c(0.5, 0.5, 10), c(1, 1, 100), 0L)
    },
    rmptp_ml = function() .Call(sorvaten:::rmptp_ml, newick, "", NULL, 1L, 1e-4, 0.01, 0L, 1, 0L),
    # twenty copies of the tree, and a report line every ten steps
    rmptp_mcmc = function() {
      .Call(sorvaten:::rmptp_mcmc, small_newick, "", NULL, 1L, 1e-4, 0.01, 0L, 1, 0L, 1e5, 10L, 1,
            20L, 0.95, 0L, 0L, 1L)
    })
  for (routine in names(runs)) expect_memory_kept(runs[[routine]], routine)
  unlink(c(fasta, newick, small_newick))
})

test_that("a malformed .Random.seed is an R error after the native frames are gone", {
  old <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
  on.exit(if (is.null(old)) rm(".Random.seed", envir = globalenv()) else assign(".Random.seed", old, globalenv()))
  set.seed(5)
  big <- runif(3000 * 2999 / 2)  # 36 MB of distances are held when the bracket opens
  small <- runif(20 * 19 / 2)
  handle <- gmyc_handle_of(gmyc_example_tree())
  calls <- list(
    asap_run_call = function(x = big) .Call(sorvaten:::asap_run_call, x, as.integer((1 + sqrt(1 + 8 * length(x))) / 2), 600L, 0L, 0.01, 0.5, 0.5),
    C_bgmyc_mcmc = function() {
      .Call(sorvaten:::C_bgmyc_mcmc, handle, 100L, 0L, 1L, c(0, 2, 0, 2, 2, 59), c(0.5, 0.5, 10),
            c(1, 1, 30), 1L)
    })
  for (routine in names(calls)) {
    before <- memory_in_use()
    for (k in 1:20) {
      assign(".Random.seed", c(10403L, 1:5), envir = globalenv())
      expect_error(calls[[routine]](), "Random.seed", info = routine)
    }
    growth <- memory_in_use() - before
    expect_lt(growth[["heap"]], 2, label = paste(routine, "R heap growth (MB)"))
    if (!is.na(growth[["rss"]])) expect_lt(growth[["rss"]], 64, label = paste(routine, "resident growth (MB)"))
    # The generator works again once the seed is sound.
    set.seed(1)
    expect_type(if (routine == "asap_run_call") calls[[routine]](small) else calls[[routine]](), "list")
  }
})

test_that("a user function stopped by a time limit says so, not that the analysis failed", {
  skip_on_cran()
  set.seed(2)
  tree <- ape::rcoal(2000)
  message <- tryCatch({
    setTimeLimit(elapsed = 0.5, transient = TRUE)
    ptp(tree, support = TRUE, runs = 20, n_iter = 1e6)
    "finished"
  }, error = conditionMessage, finally = setTimeLimit())
  expect_match(message, "^reached elapsed time limit")
})
