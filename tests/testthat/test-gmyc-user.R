# gmyc() and bgmyc() as users call them.

test_that("gmyc() recovers the species of the example tree", {
  fit <- gmyc(gmyc_example_tree())
  truth <- gmyc_example_truth()
  delim <- as.data.frame(fit)
  expect_named(delim, c("label", "species"))
  expect_type(delim$species, "integer")
  expect_identical(delim$label, gmyc_example_tree()$tip.label)
  expect_true(same_partition(delim$species, truth$species[match(delim$label, truth$label)]))
  expect_identical(c(fit$clusters, fit$entities), c(8L, 8L))
  expect_gt(fit$lr, 0)
  expect_lt(fit$p_value, 0.05)
  expect_true(fit$significant)
  expect_identical(fit$method, "GMYC")
  expect_identical(fit$threshold_age, -fit$threshold)
  expect_identical(nrow(fit$profile), 59L)
  expect_identical(fit$profile$loglik, fit$raw$thresh_ll)
  expect_output(print(fit), "best split:\\s+8 species \\(8 clusters, 0 singletons\\)")
  expect_output(print(summary(fit)), "Best thresholds")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(plot(fit), fit)
  expect_identical(plot(fit, which = "likelihood"), fit)
  expect_identical(plot(fit, which = "ltt"), fit)
})

test_that("gmyc() reads Newick files and refuses trees it cannot use", {
  tree <- gmyc_example_tree()
  path <- system.file("extdata", "example_tree.nwk", package = "sorvaten")
  expect_identical(gmyc(path)$delimitation, gmyc(tree)$delimitation)
  unrooted <- ape::unroot(tree)
  multi <- ape::di2multi(tree, tol = 0.001)
  stretched <- tree
  stretched$edge.length[1] <- stretched$edge.length[1] * 1.1
  bare <- tree
  bare$edge.length <- NULL
  cases <- list(
    list(unrooted, "`tree` must be rooted"),
    list(multi, "`tree` must be binary"),
    list(stretched, "`tree` must be ultrametric"),
    list(bare, "`tree` has no branch lengths"),
    list(ape::rcoal(2), "`tree` must have at least 3 tips"),
    list(1:3, "gmyc(): `tree` must be a phylo tree")
  )
  for (case in cases) expect_error(gmyc(case[[1]]), case[[2]], fixed = TRUE)
  expect_error(gmyc(tree, tolerance = -1), "`tolerance`", fixed = TRUE)
  # no limit on the tips: a tree past the former 4096 gives the routines' parts
  set.seed(2)
  expect_identical(sorvaten:::gmyc_tree_parts(ape::rcoal(4097))$args[[4]], 4097L)
})

test_that("bgmyc() pools samples, co-assignments and a point delimitation", {
  tree <- gmyc_example_tree()
  set.seed(8)
  fit <- bgmyc(tree, n_iter = 4000, burnin = 1000, thin = 10)
  expect_s3_class(fit, "bgmyc")
  expect_identical(nrow(fit$samples), 300L)
  expect_equal(sum(fit$species$probability), 1)
  p <- fit$coassignment
  expect_identical(dim(p), c(60L, 60L))
  expect_identical(rownames(p), tree$tip.label)
  expect_true(isSymmetric(p) && all(diag(p) == 1) && all(p >= 0 & p <= 1))
  # Oracle: the share of samples in which two tips share an entity.
  h <- gmyc_handle_of(tree)
  i <- match(c("seq01", "seq08", "seq30", "seq32"), tree$tip.label)
  same <- sapply(fit$samples$t, function(t) {
    e <- .Call(sorvaten:::C_gmyc_clusters, h, as.integer(t - 1))[i]
    c(e[1] == e[2], e[3] == e[4], e[1] == e[3])
  })
  expect_equal(c(p[i[1], i[2]], p[i[3], i[4]], p[i[1], i[3]]), rowMeans(same))
  expect_identical(fit$samples$species, vapply(fit$samples$t, function(t) {
    max(.Call(sorvaten:::C_gmyc_clusters, h, as.integer(t - 1)))
  }, integer(1)))
  truth <- gmyc_example_truth()
  expect_true(same_partition(fit$delimitation$species, truth$species[match(tree$tip.label, truth$label)]))
  expect_output(print(fit), "point delimitation")
  expect_output(print(summary(fit)), "Posterior summaries")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(plot(fit), fit)
  expect_identical(plot(fit, which = "species"), fit)
})

test_that("bgmyc() on trees: futures and the plain loop agree, and follow the seed", {
  tree <- gmyc_example_tree()
  # The same tree with its tips numbered in another order.
  perm <- c(31:60, 1:30)
  shuffled <- tree
  shuffled$tip.label <- tree$tip.label[perm]
  tip <- shuffled$edge[, 2] <= 60
  shuffled$edge[tip, 2] <- match(seq_len(60), perm)[shuffled$edge[tip, 2]]
  trees <- structure(list(tree, shuffled, tree), class = "multiPhylo")
  run <- function(parallel) {
    set.seed(21)
    fit <- bgmyc(trees, n_iter = 2000, burnin = 500, thin = 10, parallel = parallel)
    list(fit = fit, after = .Random.seed)
  }
  a <- run(TRUE)
  b <- run(FALSE)
  expect_identical(a$fit, b$fit)
  expect_identical(a$after, b$after)
  expect_identical(nrow(a$fit$accept), 3L)
  expect_identical(nrow(a$fit$samples), 450L)
  # A shuffled tree is the same tree: fed the first tree's seed, its chain and
  # its co-assignments are the first tree's.
  set.seed(21)
  seeds <- sample.int(.Machine$integer.max, 3)
  one <- function(tr, seed) {
    set.seed(seed)
    sorvaten:::bgmyc_one_tree(sorvaten:::gmyc_tree_parts(tr)$args, seed, RNGkind(),
                              a$fit$settings)
  }
  expect_identical(one(tree, seeds[1])$par, one(shuffled, seeds[1])$par)
  expect_error(bgmyc(structure(list(tree, ape::rcoal(60)), class = "multiPhylo"), n_iter = 100,
                     burnin = 0, thin = 1), "`tree[[2]]` does not have the tips of the first tree", fixed = TRUE)
})

test_that("bgmyc() checks its arguments", {
  tree <- gmyc_example_tree()
  cases <- list(
    list(list(n_iter = 0), "`n_iter`"),
    list(list(burnin = 60000), "`burnin`"),
    list(list(thin = 0), "`thin`"),
    list(list(n_iter = 100, burnin = 50, thin = 60), "leave no sample"),
    list(list(py_bounds = c(2, 0)), "`py_bounds`"),
    list(list(pc_bounds = 1), "`pc_bounds`"),
    list(list(t_bounds = c(NA, 3)), "`t_bounds`"),
    list(list(tune = c(1, 0, 1)), "`tune`"),
    list(list(start = c(0, 1, NA)), "`start`"),
    list(list(start = c(1, 1, 2.5)), "`start`"),
    list(list(cutoff = 0), "`cutoff`"),
    list(list(parallel = NA), "`parallel`"),
    list(list(verbose = "yes"), "`verbose`")
  )
  for (case in cases) {
    expect_error(do.call(bgmyc, c(list(tree), case[[1]])), case[[2]], fixed = TRUE)
  }
})

test_that("bgmyc(seed =) repeats its chains and leaves the session's generator alone", {
  tree <- gmyc_example_tree()
  set.seed(99)
  before <- .Random.seed
  a <- bgmyc(tree, n_iter = 600, burnin = 100, thin = 10, seed = 4)
  expect_identical(.Random.seed, before)
  b <- bgmyc(tree, n_iter = 600, burnin = 100, thin = 10, seed = 4)
  expect_identical(a$samples, b$samples)
  expect_identical(a$method, "bGMYC")
  expect_identical(a$n_species, max(a$delimitation$species))
  expect_error(bgmyc(tree, seed = "a"), "`seed` must be a single whole number")
})
