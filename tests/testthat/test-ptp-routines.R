# rmptp_ml and rmptp_mcmc: result shapes, outgroups and cropping, failures,
# repeatability.

ptp_file <- function(text) {
  path <- tempfile(fileext = ".nwk")
  writeBin(charToRaw(text), path)
  path
}

ml_call <- function(path, outgroup = NULL, method = 0L, minbr = 1e-4, pvalue = 1e-3, crop = 0L,
                    seed = 1, quiet = 1L) {
  .Call(sorvaten:::rmptp_ml, path, "", outgroup, method, minbr, pvalue, quiet, seed, crop)
}

mcmc_call <- function(path, method = 1L, seed = 7, steps = 5000, sample = 1000L, burnin = 100,
                      runs = 2L, startnull = 0L, startrandom = 0L, outgroup = NULL, crop = 0L,
                      minbr = 1e-4, quiet = 1L) {
  out <- utils::capture.output(
    res <- .Call(sorvaten:::rmptp_mcmc, path, "", outgroup, method, minbr, 1e-3, quiet, seed, crop,
                 steps, sample, burnin, runs, 0.95, startnull, startrandom, 0L))
  attr(res, "console") <- out
  res
}

example <- system.file("extdata", "example_tree.nwk", package = "sorvaten")
five <- "((t1:0.3,t2:0.2):0.5,(t3:0.1,t4:0.4):0.6,t5:0.9);"
rooted5 <- "(((t1:0.01,t2:0.02):0.3,t3:0.02):0.5,(t4:0.01,t5:0.03):0.4);"

test_that("rmptp_ml returns the eight named elements", {
  res <- ml_call(example, method = 1L)
  expect_named(res, c("assignments", "n_species", "null_logl", "best_logl", "pvalue",
                      "lrt_passed", "edge_count", "total_edges"))
  expect_named(res$assignments, c("taxon", "species"))
  expect_type(res$assignments$species, "integer")
  expect_identical(res$total_edges, 118L)
  expect_true(res$lrt_passed)
  expect_identical(res$n_species, max(res$assignments$species))
  # species are numbered by their first tip from the left
  expect_identical(unique(res$assignments$species), seq_len(res$n_species))
  expect_identical(sort(res$assignments$taxon), sprintf("seq%02d", 1:60))
})

test_that("console lines are the documented ones, and quiet silences them", {
  expect_output(ml_call(example, quiet = 0L),
                "^Score Null Model: 422\\.669769\nNumber of delimited species: 14$")
  expect_silent(ml_call(example, quiet = 1L))
})

test_that("a failed test reports one species but keeps the best delimitation", {
  res <- ml_call(ptp_file("((a:0.1,b:0.1):0.5,(c:0.1,d:0.1):0.5);"))
  expect_false(res$lrt_passed)
  expect_identical(res$n_species, 1L)
  expect_identical(res$assignments$species, c(1L, 1L, 2L, 2L))
  expect_equal(res$pvalue, stats::pchisq(2 * (res$best_logl - res$null_logl), 1, lower.tail = FALSE),
               tolerance = 1e-8)
})

test_that("a tree without branches above minbr is the null model", {
  res <- ml_call(example, minbr = 10)
  expect_identical(res[c("n_species", "null_logl", "best_logl", "pvalue", "lrt_passed", "edge_count")],
                   list(n_species = 1L, null_logl = 0, best_logl = 0, pvalue = 1, lrt_passed = FALSE,
                        edge_count = 0L))
  mc <- mcmc_call(example, minbr = 10)
  expect_identical(mc$support$support, c(rep(0, 58), 1))
})

test_that("outgroups root unrooted trees and crop both kinds", {
  f5 <- ptp_file(five)
  none <- ml_call(f5)
  expect_identical(ml_call(f5, outgroup = character()), none)
  expect_identical(none$assignments$taxon[1], "t5")  # the longest tip branch
  rooted <- ml_call(f5, outgroup = "t1,t2")
  expect_identical(rooted$assignments$taxon, c("t1", "t2", "t3", "t4", "t5"))
  cropped <- ml_call(f5, outgroup = "t2,t1", crop = 1L)
  expect_identical(cropped$assignments$taxon, c("t3", "t4", "t5"))
  expect_identical(cropped$total_edges, 4L)
  # cropping without an outgroup drops the tip of the longest tip branch
  expect_identical(ml_call(f5, crop = 1L)$assignments$taxon, c("t1", "t2", "t3", "t4"))

  r5 <- ptp_file(rooted5)
  expect_identical(ml_call(r5, outgroup = "t4"), ml_call(r5))  # no cropping: root kept
  expect_identical(ml_call(r5, outgroup = "t4,t5", crop = 1L)$assignments$taxon, c("t1", "t2", "t3"))
  expect_identical(ml_call(r5, outgroup = "t1", crop = 1L)$assignments$taxon, c("t2", "t3", "t4", "t5"))
})

test_that("outgroup and cropping failures give their messages", {
  f5 <- ptp_file(five)
  r5 <- ptp_file(rooted5)
  not_mono <- "mPTP: outgroup not found or is not a monophyletic tip set."
  empty_name <- "mPTP error: Erroneous prune list format (double comma)/taxon missing"
  too_small <- "mPTP: cropping the outgroup leaves fewer than 2 tips."
  cases <- list(
    list(f5, "t1,t3", 0L, not_mono),
    list(f5, "", 0L, not_mono),
    list(f5, "t1,", 0L, empty_name),
    list(f5, ",t1", 0L, empty_name),
    list(f5, "t1,,t2", 0L, empty_name),
    list(f5, "t9", 0L, "mPTP error: Taxon t9 does not appear in the tree"),
    list(f5, "t1,t2,t3,t4", 1L, too_small),
    list(r5, "t9", 1L, "mPTP error: Taxon t9 in does not appear in the tree"),
    list(r5, "t4,", 1L, empty_name),
    list(r5, "", 1L, not_mono),
    list(r5, NULL, 1L, "mPTP: --outgroup must be specified with outgroup_crop."),
    list(r5, "t1,t4", 1L, too_small),
    list(ptp_file("((t1:1,t2:1):1,t3:1);"), "t1,t2", 1L, too_small),
    list(ptp_file("((t1:1,t2:1):1,t1:1);"), "t2", 1L, "mPTP error: Duplicate taxon (t1)\n")
  )
  for (case in cases) {
    expect_error(ml_call(case[[1]], outgroup = case[[2]], crop = case[[3]]), case[[4]], fixed = TRUE,
                 info = paste(case[[2]], collapse = ""))
  }
})

test_that("arguments that would crash or hang are refused", {
  expect_error(ml_call(example, method = 2L), "mPTP: method must be 0 (single rate) or 1 (multi rate)",
               fixed = TRUE)
  expect_error(ml_call(example, method = -1L), "^mPTP: method")
  expect_error(mcmc_call(example, sample = 0L), "mPTP: mcmc_sample must be at least 1", fixed = TRUE)
  expect_error(mcmc_call(example, runs = 0L), "mPTP: mcmc_runs must be at least 1", fixed = TRUE)
  expect_error(ml_call(example, seed = 1e10), "^mPTP: seed must be a finite number")
  expect_error(ml_call(example, seed = NaN), "^mPTP: seed")
  expect_error(mcmc_call(example, steps = Inf), "^mPTP: mcmc_steps")
  # the smallest integer is R's NA, in either type: the burn-in less one would
  # overflow
  expect_error(mcmc_call(example, burnin = NA_integer_), "mPTP: mcmc_burnin must not be NA", fixed = TRUE)
  expect_error(mcmc_call(example, burnin = -2147483648), "^mPTP: mcmc_burnin must be a finite number")
  expect_error(ml_call(example, quiet = NA), "mPTP: quiet must not be NA", fixed = TRUE)
  expect_error(ml_call(42), "mPTP: tree_file must be a character string", fixed = TRUE)
  expect_error(mcmc_call(example, startnull = 1L, startrandom = 1L),
               "mPTP error: Cannot specify --mcmc_startnull and --mcmc_startrandom together", fixed = TRUE)
})

test_that("rmptp_mcmc adds support values and the seed", {
  mc <- mcmc_call(example, seed = 12.9)
  expect_named(mc, c("assignments", "n_species", "null_logl", "best_logl", "pvalue", "lrt_passed",
                     "edge_count", "total_edges", "support", "seed"))
  expect_identical(mc$seed, 12)
  expect_identical(mc[1:8], ml_call(example, method = 1L))
  expect_length(mc$support$support, 59L)
  expect_identical(mc$support$node_label, sprintf("Inner_%d", 1:59))
  expect_true(all(mc$support$support >= 0 & mc$support$support <= 1))
  # inner labels are kept; a missing or empty one is named by its post-order position
  lab <- mcmc_call(ptp_file("(((a:0.1,b:0.1)x:0.3,c:0.1):0.5,(d:0.1,e:0.2)'y':0.4)root;"))
  expect_identical(lab$support$node_label, c("x", "Inner_2", "y", "root"))
})

test_that("the runs report their seeds and the average support", {
  one <- mcmc_call(example, runs = 1L, seed = 99, quiet = 0L)
  asv <- grep("^ML average support", attr(one, "console"), value = TRUE)
  expect_length(asv, 1L)
  expect_match(asv, "^ML average support based on run with seed 99 : [0-9]\\.[0-9]{17}$")
  expect_true("Average standard deviation of support values among runs: 0.000000" %in% attr(one, "console"))
  three <- mcmc_call(example, runs = 3L, seed = 99, quiet = 1L)
  expect_length(grep("^ML average support", attr(three, "console")), 3L)
  hpd <- grep("^HPD ", attr(one, "console"), value = TRUE)
  expect_match(hpd, "^HPD (\\([0-9]+,[0-9]+\\) )+$")
  expect_true(any(grepl("^1000 Log-L: ", attr(one, "console"))))
})

test_that("one step gives undefined supports; all three starts run", {
  expect_true(all(is.nan(mcmc_call(example, steps = 1)$support$support)))
  null_start <- mcmc_call(example, startnull = 1L)
  random_start <- mcmc_call(example, startrandom = 1L, method = 0L)
  expect_true(all(null_start$support$support >= 0 & null_start$support$support <= 1))
  expect_true(all(random_start$support$support >= 0 & random_start$support$support <= 1))
  # a converted (unrooted) tree has no species capacities; the random start copes
  unrooted <- mcmc_call(ptp_file(five), startrandom = 1L, steps = 2000)
  expect_length(unrooted$support$support, 4L)
})

test_that("the same arguments give the same results whatever ran before", {
  first <- mcmc_call(example, seed = 3, runs = 2L, startrandom = 1L)
  ml_call(ptp_file(five), outgroup = "t1,t2", crop = 1L, minbr = 0.3)
  mcmc_call(ptp_file(five), seed = 4, outgroup = "t3,t4", minbr = 0.2, method = 0L)
  try(ml_call(ptp_file("(a[,b);")), silent = TRUE)
  again <- mcmc_call(example, seed = 3, runs = 2L, startrandom = 1L)
  expect_identical(again, first)
  expect_false(identical(mcmc_call(example, seed = 4, runs = 2L, startrandom = 1L)$support, first$support))
})
