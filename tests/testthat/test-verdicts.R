# No silent answers: when a method finds nothing, or its test does not
# support what it found, the result and print() say so.

# 10 species of 5 samples: distances U(0, 0.01) inside species, U(0.08, 0.12)
# between them. A clear gap, but the within-species pairs (100 of 1225) are
# fewer than ABGD's smallest slope window at the default gap width.
clear_gap_distances <- function() {
  set.seed(3)
  species <- rep(1:10, each = 5)
  n <- length(species)
  m <- matrix(0, n, n)
  upper <- which(upper.tri(m), arr.ind = TRUE)
  same <- species[upper[, 1]] == species[upper[, 2]]
  m[upper] <- ifelse(same, stats::runif(nrow(upper), 0, 0.01), stats::runif(nrow(upper), 0.08, 0.12))
  m <- m + t(m)
  dimnames(m) <- list(sprintf("s%02d", seq_len(n)), sprintf("s%02d", seq_len(n)))
  list(d = stats::as.dist(m), species = species)
}

test_that("ABGD says when no prior finds a gap, and explores several gap widths", {
  data <- clear_gap_distances()
  expect_warning(res <- abgd(data$d),
                 paste("abgd(): no barcode gap found at any prior with gap_width = 1.5; within-species",
                       "pairs may be too few for the slope windows; try gap_width = 1",
                       "(below 0.5 nearly any step passes for a gap)"),
                 fixed = TRUE)
  expect_false(res$gap_found)
  expect_identical(res$n_species, 1L)
  expect_output(print(res), "No barcode gap found at any prior (gap width 1.5)", fixed = TRUE)

  both <- abgd(data$d, gap_width = c(1.5, 1))
  expect_true(both$gap_found)
  expect_identical(both$settings$gap_width, 1)   # the first width that finds a gap
  expect_identical(both$n_species, 10L)
  expect_identical(both$delimitation$species, data$species)
  expect_identical(names(both$gap_table), c("prior", "1.5", "1"))
  expect_identical(both$gap_table[["1.5"]], c(1L, rep(NA, nrow(both$gap_table) - 1L)))
  expect_identical(both$gap_table[["1"]], both$n_rec)
  expect_output(print(both), "by prior (rows) and gap width (columns)", fixed = TRUE)
  expect_identical(as.data.frame(both, gap_width = 1.5)$species, rep(1L, 50))
  expect_error(as.data.frame(both, gap_width = 2), "gap width 2 was not run (run: 1.5, 1)", fixed = TRUE)
  expect_error(abgd(data$d, gap_width = c(1, 1)), "`gap_width` must be one or more distinct numbers")
})

test_that("GMYC states the verdict of its test at the level asked, and keeps the best fit", {
  weak <- ape::read.tree(text = "(((a:0.2,b:0.2):1,(c:0.3,d:0.3):0.9):2,((e:0.5,f:0.5):0.6,(g:1,h:1):0.1):2.1);")
  fit <- gmyc(weak)
  expect_gt(fit$p_value, 0.05)
  expect_false(fit$significant)
  expect_output(print(fit), "does not reject the one-species model at alpha = 0.05: the 3 species above are the best fit")
  expect_identical(fit$n_species, max(fit$delimitation$species))
  strong <- gmyc(ape::read.tree(system.file("extdata", "example_tree.nwk", package = "sorvaten")))
  expect_output(print(strong), "The test rejects the one-species model at alpha = 0.05.", fixed = TRUE)
  expect_output(print(strong, alpha = 1e-300), "does not reject the one-species model at alpha = 1e-300")
  # the threshold prints once, as an age
  out <- utils::capture.output(print(strong))
  expect_identical(grep("threshold", out[-1]), grep("threshold age: +[0-9.]+$", out[-1]))
  expect_length(grep("threshold", out[-1]), 1L)
  expect_identical(gmyc(weak, alpha = 0.9)$significant, fit$p_value < 0.9)
})

test_that("ASAP tells how to read proba, and flags partitions the test does not support", {
  set.seed(1)
  res <- asap(system.file("extdata", "example.fasta", package = "sorvaten"))
  expect_output(print(res), "A smaller proba means stronger support for the split.", fixed = TRUE)
  # identical distances everywhere: no partition is supported
  flat <- stats::as.dist(matrix(0.01, 6, 6) - diag(0.01, 6))
  weak <- asap(flat, seq_length = 600, seed = 1)
  expect_output(print(weak), "no evidence of more than one species: every partition is of one group", fixed = TRUE)
  # a seed fixes the draws and leaves the session's generator alone
  set.seed(5)
  before <- .Random.seed
  a <- asap(system.file("extdata", "example.fasta", package = "sorvaten"), seed = 9)
  expect_identical(.Random.seed, before)
  set.seed(9)
  b <- asap(system.file("extdata", "example.fasta", package = "sorvaten"))
  expect_identical(a$partitions, b$partitions)
})

test_that("mPTP's MCMC returns its interval of species counts and the runs' spread", {
  tree <- ape::read.tree(system.file("extdata", "example_tree.nwk", package = "sorvaten"))
  fit <- ptp(tree, method = "multi", support = TRUE, seed = 3, n_iter = 20000, burnin = 2000, runs = 3)
  expect_named(fit$mcmc_interval, c("run", "lower", "upper"))
  expect_identical(sort(unique(fit$mcmc_interval$run)), 1:3)
  expect_true(all(fit$mcmc_interval$lower <= fit$mcmc_interval$upper))
  expect_true(is.finite(fit$mcmc_sd) && fit$mcmc_sd >= 0)
  # the same numbers as the routine's own report
  lines <- utils::capture.output(ptp(tree, method = "multi", support = TRUE, seed = 3, n_iter = 20000,
                                     burnin = 2000, runs = 3, verbose = TRUE))
  hpd <- grep("^HPD ", lines, value = TRUE)
  expect_identical(length(hpd), 3L)
  expect_identical(sprintf("HPD (%d,%d) ", fit$mcmc_interval$lower[1], fit$mcmc_interval$upper[1]),
                   substr(hpd[1], 1, nchar(sprintf("HPD (%d,%d) ", fit$mcmc_interval$lower[1],
                                                   fit$mcmc_interval$upper[1]))))
  out <- capture.output(print(fit))
  expect_match(out, "95% interval of the number of species, by run: run 1: [0-9]", all = FALSE)
  expect_match(out, "(the share of sampled delimitations in which a node is a speciation event)", fixed = TRUE,
               all = FALSE)
  expect_match(out, "average support value \\(ASV\\) of the ML delimitation, by run: run 1: [0-9.]+, run 2", all = FALSE)
  expect_match(capture.output(summary(fit)), "the interval below shows the lumping", fixed = TRUE, all = FALSE)
  # sampled counts that leave out the ML count are flagged in words, and a
  # run that disagrees with the others is named
  lumped <- fit
  lumped$mcmc_interval <- data.frame(run = 1:3, lower = 2L, upper = 2L)
  expect_match(capture.output(print(lumped)),
               sprintf("exclude the ML count \\(%d\\): the sampler favours$", fit$ml_species), all = FALSE)
  expect_match(capture.output(print(lumped)), "^    fewer species than the ML delimitation", all = FALSE)
  split <- fit
  split$mcmc_interval <- data.frame(run = c(1L, 2L, 3L), lower = c(1L, fit$ml_species, 1L),
                                    upper = c(2L, fit$ml_species, 2L))
  expect_match(capture.output(print(split)), "The interval of run 1, run 3 excludes the ML count", all = FALSE)
  expect_error(ptp(structure(list(tree, tree), class = "multiPhylo"), support = TRUE),
               "`support = TRUE` takes one tree")
})

test_that("delimitations() reads every input through one rule, and every conclusion votes", {
  labels <- sprintf("s%d", 1:6)
  verdict_fit <- function(class, species, ...) {
    structure(c(list(method = toupper(class), n_species = length(unique(species)),
                     delimitation = data.frame(label = labels, species = species)), list(...)),
              class = class)
  }
  # results as older versions made them: the best split where the conclusion
  # belongs, and the test's fields
  fits <- list(
    ABGD = verdict_fit("abgd", rep(1L, 6), gap_found = FALSE),
    ASAP = verdict_fit("asap", c(1, 1, 2, 2, 3, 3), alpha = 0.01,
                       partitions = data.frame(proba = c(0.2, 0.001))),
    GMYC = verdict_fit("gmyc", c(1, 1, 2, 2, 3, 4), significant = FALSE, p_value = 0.3, alpha = 0.05),
    PTP = verdict_fit("ptp", c(1, 1, 2, 2, 3, 3), significant = TRUE, p_value = 1e-5, alpha = 0.001),
    mPTP = verdict_fit("ptp", rep(1L, 6), significant = FALSE, p_value = 0.01, alpha = 0.001),
    bGMYC = verdict_fit("bgmyc", c(1, 1, 2, 2, 3, 3)),
    named = c(s1 = "a", s2 = "a", s3 = "b", s4 = "b", s5 = "c", s6 = "c"))
  x <- do.call(delimitations, fits)
  expect_identical(x$verdicts$conclusion,
                   c("one species", "one species", "one species", "species", "one species", NA, NA))
  expect_identical(x$verdicts$supported, c(FALSE, FALSE, FALSE, TRUE, FALSE, NA, NA))
  # a test that does not reject one species makes the column one species,
  # and its best split is kept beside it
  expect_identical(unname(x$n_species), c(1L, 1L, 1L, 3L, 1L, 3L, 3L))
  expect_identical(x$verdicts$best_species[2:3], c(3L, 4L))
  expect_identical(x$best_split$GMYC, c(1L, 1L, 2L, 2L, 3L, 4L))
  expect_identical(names(x$best_split), c("ASAP", "GMYC"))
  expect_match(x$verdicts$verdict[3],
               "^no evidence of more than one species: test not significant \\(p = 0.3\\); best split 4 species$")
  out <- paste(capture.output(print(x)), collapse = "\n")
  expect_match(out, paste0("Verdicts (see ?verdicts):\n  ABGD: no evidence of more than one species: no barcode gap",
                           " found\n  ASAP: no evidence of more than one species:"), fixed = TRUE)
  # a delimitations object passes its verdicts and best splits on
  again <- delimitations(x, extra = fits$named)
  expect_identical(again$verdicts$conclusion, c(x$verdicts$conclusion, NA))
  expect_identical(again$best_split, x$best_split)

  cons <- consensus_delimitation(x)
  expect_identical(cons$methods, x$methods)
  expect_identical(cons$min_agree, 4L)
  # only PTP's test backs a split, and two are needed: one species; every
  # voter's best split is shown beside its verdict
  expect_identical(cons$evidence, "PTP")
  expect_identical(cons$n_species, 1L)
  expect_identical(cons$votes$species, c(1L, 3L, 4L, 3L, 1L, 3L, 3L))
  expect_output(print(cons), "only PTP's own test backs a split: one species", fixed = TRUE)
  expect_output(print(cons), "votes   GMYC  best split 4 species (no evidence of more than one species: test not significant",
                fixed = TRUE)
  # with one test enough, or the plain majority, the best splits decide
  expect_identical(consensus_delimitation(x, evidence = 1)$n_species, 3L)
  expect_identical(consensus_delimitation(x, rule = "majority")$delimitation,
                   consensus_delimitation(x, evidence = 1)$delimitation)
  some <- consensus_delimitation(x, leave_out = c("ABGD", "GMYC"))
  expect_identical(some$left_out, c("ABGD", "GMYC"))
  expect_identical(some$min_agree, 3L)
  expect_output(print(some), "no vote ABGD  left out (`leave_out`)", fixed = TRUE)
  expect_error(consensus_delimitation(x, keep_unsupported = TRUE), "`keep_unsupported` is gone")
  expect_error(consensus_delimitation(x, leave_out = "ABDG"), "`leave_out` names 'ABDG'")
  expect_error(consensus_delimitation(x, leave_out = x$methods), "no method votes: ABGD, ASAP")
})

test_that("the ABGD warning advises a gap width below the one used", {
  set.seed(4)
  m <- matrix(stats::runif(144, 0.05, 0.06), 12)
  m <- m + t(m)
  diag(m) <- 0
  dimnames(m) <- list(letters[1:12], letters[1:12])
  expect_warning(abgd(stats::as.dist(m), gap_width = 1), "try gap_width = 0.5 (below 0.5", fixed = TRUE)
  expect_warning(abgd(stats::as.dist(m), gap_width = c(3, 2)), "try gap_width = 1 (below 0.5", fixed = TRUE)
  expect_warning(abgd(stats::as.dist(m), gap_width = 0.5), "a narrower gap width would take nearly any step for a gap",
                 fixed = TRUE)
})

test_that("a best fit of one species reads as one species in print() and the comparison", {
  set.seed(1)
  even <- ape::rcoal(12)
  even$edge.length[] <- 0.01
  fit <- ptp(even, method = "multi")
  expect_identical(c(fit$n_species, fit$ml_species), c(1L, 1L))
  expect_output(print(fit), "species: 1 (the best delimitation is itself one species)", fixed = TRUE)
  file <- tempfile(fileext = ".png")
  grDevices::png(file)
  expect_silent(plot(fit))
  grDevices::dev.off()
  unlink(file)
  x <- delimitations(first = stats::setNames(rep(1:3, 4), even$tip.label), mPTP = fit)
  expect_identical(as.data.frame(x)$mPTP, rep(1L, 12))
  expect_identical(x$verdicts$supported, c(NA, FALSE))
})
