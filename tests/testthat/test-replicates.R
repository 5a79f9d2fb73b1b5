# delimit(replicates = B): bootstrap supports per species, count intervals,
# and the same answer however the replicates are spread.

fast_methods <- c("ABGD", "GMYC", "mPTP")
small_bgmyc <- list(bGMYC = list(n_iter = 600, burnin = 100, thin = 10))

# The share of the partitions (columns) in which exactly the samples of each
# species form one species, by brute force over the sets.
support_by_sets <- function(species, partitions) {
  vapply(sort(unique(species)), function(s) {
    members <- which(species == s)
    mean(apply(partitions, 2, function(p) setequal(which(p == p[members[1]]), members)))
  }, 0)
}

test_that("a species' support is the share of partitions holding exactly its samples", {
  cases <- list(
    list(species = c(1L, 1L, 2L, 2L), partitions = cbind(c(1, 1, 2, 2), c(1, 1, 1, 1), c(5, 5, 7, 8))),
    # a species inside a larger one, and one split
    list(species = c(1L, 2L, 2L, 3L, 3L, 3L), partitions = cbind(c(1, 2, 2, 3, 3, 3), c(1, 1, 1, 2, 2, 3),
                                                             c(4, 2, 2, 3, 3, 3))),
    # singletons, and the same set under other numbers
    list(species = c(1L, 2L, 3L), partitions = cbind(c(3, 2, 1), c(1, 1, 2), c(9, 9, 9)))
  )
  for (case in cases) {
    p <- matrix(as.integer(case$partitions), nrow = length(case$species))
    expect_equal(sorvaten:::set_support(case$species, p), support_by_sets(case$species, p))
  }
  # a replicate without an answer (a column of NA) is left out of the shares
  p <- cbind(c(1L, 1L, 2L), c(NA, NA, NA), c(1L, 2L, 3L))
  expect_equal(sorvaten:::set_support(c(1L, 1L, 2L), p), c(0.5, 1))
})

test_that("replicates give every species of every method a support, and each replicate can be rerun", {
  res <- suppressWarnings(delimit(example_fasta(), methods = fast_methods, seed = 3, replicates = 4,
                                  verbose = FALSE))
  r <- res$replicates
  own <- as.data.frame(res$delimitations)
  for (m in fast_methods) {
    rows <- r$species[r$species$method == m, ]
    expect_identical(rows$species, seq_len(max(own[[m]])))
    expect_identical(rows$samples, tabulate(own[[m]]))
    expect_equal(rows$support, support_by_sets(own[[m]], r$partitions[[m]]))
  }
  expect_true("consensus" %in% r$species$method)
  expect_identical(dim(r$counts), c(4L, length(fast_methods) + 1L))
  expect_identical(r$intervals$method, c(fast_methods, "consensus"))
  expect_true(all(r$intervals$lower <= r$intervals$upper))
  # replicate 2 by hand: its sites and seed give the same partitions
  again <- suppressWarnings(delimit(ape::read.dna(example_fasta(), "fasta")[, r$sites[, 2]],
                                    methods = fast_methods, seed = r$seeds[2], verbose = FALSE))
  for (m in fast_methods) {
    expect_identical(sorvaten:::renumber(r$partitions[[m]][, 2]), sorvaten:::renumber(again$delimitations$table[[m]]))
  }
  # no replicates: the result is as it was
  plain <- suppressWarnings(delimit(example_fasta(), methods = fast_methods, seed = 3, verbose = FALSE))
  expect_null(plain$replicates)
  expect_identical(plain$delimitations, res$delimitations)
  expect_identical(setdiff(names(res), names(plain)), "replicates")
})

test_that("print(), the figure and SPART show the supports", {
  res <- suppressWarnings(delimit(example_fasta(), methods = c("ABGD", "bGMYC", "mPTP"), seed = 1,
                                  replicates = 3, settings = small_bgmyc, verbose = FALSE))
  out <- capture.output(print(res))
  expect_true(any(grepl("Support over 3 bootstrap replicates", out)))
  for (m in c("ABGD", "bGMYC", "mPTP", "consensus")) {
    expect_true(any(grepl(sprintf("^  %s: [0-9]+( to [0-9]+)? species", m), out)), info = m)
  }
  # each support beside its species' number and first sample, as in the table
  table <- as.data.frame(res$delimitations)
  s <- res$replicates$species
  for (m in c("ABGD", "mPTP")) {
    first <- table$label[match(seq_len(max(table[[m]])), table[[m]])]
    cells <- sprintf("%d %s %.2f", s$species[s$method == m], first, s$support[s$method == m])
    shown <- gsub(" +", " ", out[grepl("^    ", out)])
    for (cell in cells) expect_true(any(grepl(cell, shown, fixed = TRUE)), info = paste(m, cell))
  }
  expect_true(any(grepl("trees delimit\\(\\) built on each replicate", out)))

  file <- tempfile(fileext = ".png")
  grDevices::png(file, width = 900, height = 1400, res = 120)
  figure <- attr(plot(res, consensus = TRUE), "figure")
  grDevices::dev.off()
  blocks <- figure$blocks
  # the bootstrap support, not bGMYC's co-assignment, is in its blocks
  for (m in c("ABGD", "bGMYC", "mPTP")) {
    shown <- blocks[blocks$column == m, ]
    expected <- res$replicates$species$support[res$replicates$species$method == m]
    species_of_block <- as.data.frame(res$delimitations)[[m]][match(figure$tips[shown$first], res$delimitations$table$label)]
    expect_equal(shown$support, expected[species_of_block], info = m)
  }
  expect_false(anyNA(blocks$support[blocks$column == "consensus"]))

  spart <- temp_file(".spart")
  write_spart(res, spart)
  back <- read_spart(spart)
  for (m in c("ABGD", "bGMYC", "mPTP")) {
    scores <- back$subset_scores[[m]]
    expect_identical(attr(scores, "type"), paste0(m, "_bootstrap"))
    expect_equal(scores$score, signif(res$replicates$species$support[res$replicates$species$method == m], 6))
  }
})

test_that("the user's trees serve the replicates only when there is one per replicate", {
  dna <- ape::read.dna(example_fasta(), "fasta")
  h <- collapse_haplotypes(dna)
  set.seed(5)
  boot <- structure(lapply(1:3, function(i) {
    substitution_tree(h$alignment[, sample.int(ncol(h$alignment), replace = TRUE)])
  }), class = "multiPhylo")
  res <- suppressWarnings(delimit(dna, methods = c("ABGD", "mPTP"), tree = boot, replicates = 3,
                                  seed = 1, verbose = FALSE))
  expect_identical(res$replicates$trees[["tree"]], "given")
  expect_output(print(res), "on the given trees")
  expect_warning(delimit(dna, methods = c("ABGD", "mPTP"), tree = boot[[1]], replicates = 3, seed = 1,
                         verbose = FALSE),
                 "supports of mPTP come from trees built on each replicate, not from `tree`, which holds 1 tree")
})

test_that("`replicates` is checked", {
  for (bad in list(-1, 1.5, "4", NA, c(2, 3))) {
    expect_error(delimit(example_fasta(), methods = "ABGD", replicates = bad, verbose = FALSE),
                 "`replicates` must be")
  }
})

test_that("replicates give identical supports sequentially and on any number of workers", {
  skip_if_not_installed("future")
  skip_on_cran()
  run <- function() {
    set.seed(11)
    res <- suppressWarnings(delimit(example_fasta(), methods = c("ASAP", "bGMYC", "PTP"), replicates = 5,
                                    settings = small_bgmyc, parallel = TRUE, verbose = FALSE))
    list(replicates = res$replicates, delimitations = res$delimitations, after = .Random.seed)
  }
  old <- future::plan("sequential")
  on.exit(future::plan(old), add = TRUE)
  sequential <- run()
  future::plan("multisession", workers = 2)
  expect_identical(run(), sequential)
  # other chunks: 2, 1, 2 replicates (three workers on two cores: parallelly
  # warns of the load)
  suppressWarnings(future::plan("multisession", workers = 3))
  expect_identical(run(), sequential)
  if (requireNamespace("future.callr", quietly = TRUE)) {
    callr_backend <- getExportedValue("future.callr", "callr")
    future::plan(callr_backend, workers = 2)
    expect_identical(run(), sequential)
  }
  future::plan("sequential")
})
