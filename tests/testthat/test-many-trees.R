# gmyc() and ptp() over many trees: per-tree counts, their interval, the
# co-assignment of the samples, and the same answer however the trees are
# spread.

example_tree <- ape::read.tree(system.file("extdata", "example_tree.nwk", package = "sorvaten"))

# Bootstrap trees of the bundled alignment: UPGMA (ultrametric, for GMYC) and
# neighbour joining (for PTP). Identical sequences make GMYC warn; that is
# tested elsewhere.
bootstrap_trees <- function(n, builder) {
  dna <- ape::read.dna(system.file("extdata", "example.fasta", package = "sorvaten"), format = "fasta")
  set.seed(42)
  trees <- lapply(seq_len(n), function(i) {
    builder(ape::dist.dna(dna[, sample.int(ncol(dna), replace = TRUE)], model = "K80"))
  })
  names(trees) <- paste0("boot", seq_len(n))
  structure(trees, class = "multiPhylo")
}
upgma <- function(d) ape::as.phylo(stats::hclust(d, "average"))

test_that("many trees give per-tree counts, an interval and a co-assignment in tip order", {
  trees <- bootstrap_trees(4, upgma)
  fit <- suppressWarnings(gmyc(trees, parallel = FALSE))
  singles <- lapply(trees, function(t) suppressWarnings(gmyc(t)))
  expect_identical(fit$trees$n_species, unname(vapply(singles, `[[`, 1L, "n_species")))
  expect_identical(fit$trees$tree, names(trees))
  expect_identical(fit$delimitation, singles[[1]]$delimitation)
  expect_identical(fit$species_interval, unname(stats::quantile(fit$trees$n_species, c(0.025, 0.975), type = 1)))
  # co-assignment: the share of trees that put two samples together, by label
  labels <- fit$delimitation$label
  together <- Reduce(`+`, lapply(singles, function(s) {
    sp <- s$delimitation$species[match(labels, s$delimitation$label)]
    outer(sp, sp, `==`)
  })) / 4
  expect_equal(unname(fit$coassignment), together)
  expect_identical(rownames(fit$coassignment), labels)
  # a named summary tree
  expect_identical(suppressWarnings(gmyc(trees, summary_tree = "boot3", parallel = FALSE))$delimitation,
                   singles[[3]]$delimitation)
  expect_error(suppressWarnings(gmyc(trees, summary_tree = "boot9")), "no tree is named 'boot9'")
  expect_output(print(fit), "over 4 trees: .* species \\(95% interval\\)")

  nj_trees <- bootstrap_trees(3, ape::nj)
  p <- ptp(nj_trees, method = "multi", parallel = FALSE)
  expect_identical(p$trees$n_species, unname(vapply(nj_trees, function(t) ptp(t, method = "multi")$n_species, 1L)))
  expect_identical(dim(p$coassignment), c(60L, 60L))
  # the co-assignment becomes support values in the comparison
  x <- delimitations(GMYC = fit, mPTP = p)
  expect_setequal(names(x$support), c("GMYC", "mPTP"))
})

test_that("sequential and parallel runs give identical results", {
  skip_if_not_installed("future")
  trees <- bootstrap_trees(4, upgma)
  nj_trees <- bootstrap_trees(4, ape::nj)
  run <- function() {
    set.seed(7)
    list(gmyc = suppressWarnings(gmyc(trees)), ptp = ptp(nj_trees),
         bgmyc = suppressWarnings(bgmyc(trees[1:2], n_iter = 500, burnin = 100, thin = 10)),
         after = .Random.seed)
  }
  old <- future::plan("sequential")
  on.exit(future::plan(old), add = TRUE)
  sequential <- run()
  future::plan("multisession", workers = 2)
  parallel <- run()
  future::plan("sequential")
  expect_identical(parallel, sequential)
})

test_that("the trees are cut into one run of neighbours per worker", {
  cases <- list(list(n = 30, workers = 2, sizes = c(15L, 15L)),
                list(n = 5, workers = 3, sizes = c(2L, 1L, 2L)),
                list(n = 2, workers = 8, sizes = c(1L, 1L)),
                list(n = 4, workers = Inf, sizes = rep(1L, 4)),   # a scheduler: one job per tree
                list(n = 7, workers = 1, sizes = 7L))
  for (case in cases) {
    chunks <- sorvaten:::tree_chunks(case$n, case$workers)
    expect_identical(lengths(chunks), case$sizes, info = paste(case$n, case$workers))
    expect_identical(unlist(chunks), seq_len(case$n))
  }
})

test_that("a run over trees under the default plan leaves the search path alone", {
  skip_if_not_installed("callr")
  skip_if_not_installed("future")
  attached <- callr::r(function() {
    tree <- ape::read.tree(system.file("extdata", "example_tree.nwk", package = "sorvaten"))
    trees <- structure(list(tree, tree), class = "multiPhylo")
    invisible(suppressWarnings(sorvaten::gmyc(trees)))
    invisible(sorvaten::ptp(trees))
    "package:sorvaten" %in% search()
  }, libpath = .libPaths())
  expect_false(attached)
})

test_that("each task draws from its own stream, the same under every plan and chunking", {
  skip_if_not_installed("future")
  draws <- function() {
    set.seed(3)
    list(values = sorvaten:::over_trees(1:5, function(i) stats::runif(2), parallel = TRUE),
         after = .Random.seed)
  }
  old <- future::plan("sequential")
  on.exit(future::plan(old), add = TRUE)
  sequential <- draws()
  # five different streams, and the session's generator as it was
  expect_length(unique(sequential$values), 5L)
  set.seed(3)
  expect_identical(sequential$after, .Random.seed)
  for (workers in 2:3) {
    # three workers on two cores: parallelly warns of the load
    suppressWarnings(future::plan("multisession", workers = workers))
    expect_identical(draws(), sequential, info = workers)
  }
  future::plan("sequential")
  # a future backend that moves the session's generator while it waits
  # (batchtools does) changes no stream: they were made before
  streams <- function() {
    set.seed(3)
    sorvaten:::task_streams(3)
  }
  expect_identical(streams()[[2]], parallel::nextRNGStream(streams()[[1]]))
})

test_that("bGMYC pools each chunk on its worker: one count matrix per chunk, the same sum for any cut", {
  skip_if_not_installed("future")
  trees <- bootstrap_trees(5, upgma)
  run <- function() suppressWarnings(bgmyc(trees, n_iter = 400, burnin = 100, thin = 10, seed = 2))
  old <- future::plan("sequential")
  on.exit(future::plan(old), add = TRUE)
  sequential <- run()
  suppressWarnings(future::plan("multisession", workers = 3))
  three <- run()
  future::plan("sequential")
  expect_identical(three, sequential)
  # what a worker sends back: pooled counts, not the chains' delimitations
  parts <- suppressWarnings(sorvaten:::gmyc_trees_parts(sorvaten:::as_trees(trees[1:2]), 1e-5))
  items <- lapply(1:2, function(i) list(args = parts[[i]]$args, seed = i))
  settings <- list(n_iter = 400, burnin = 100, thin = 10, py_bounds = c(0, 2), pc_bounds = c(0, 2),
                   t_bounds = NULL, tune = c(20, 10, 5), start = c(1, 0.5, NA), verbose = FALSE)
  labels <- trees[[1]]$tip.label
  chunks <- sorvaten:::over_trees(items, sorvaten:::bgmyc_tree_task, RNGkind(), settings, parallel = FALSE,
                                  pool = sorvaten:::bgmyc_pool_chunk, pool_args = list(labels = labels))
  expect_length(chunks, 1L)
  expect_named(chunks[[1]], c("samples", "accept", "together", "weight"))
  expect_identical(dim(chunks[[1]]$together), c(length(labels), length(labels)))
  expect_equal(max(chunks[[1]]$together), chunks[[1]]$weight)
})
