# The routines against what they returned before the handle stopped keeping
# the classes and cluster labels of every threshold (fixtures/gmyc-reference.rds,
# made by fixtures/make-gmyc-reference.R on two simulated trees).

tree_parts <- function(tree) {
  edge <- tree$edge
  storage.mode(edge) <- "integer"
  list(edge, tree$edge.length, tree$tip.label, length(tree$tip.label),
       length(tree$tip.label) + tree$Nnode, -unname(ape::branching.times(tree)))
}

reference <- readRDS(test_path("fixtures", "gmyc-reference.rds"))

test_that("C_gmyc, the handle and its queries return what they returned before", {
  for (ref in reference) {
    parts <- tree_parts(ref$tree)
    expect_identical(do.call(.Call, c(list(sorvaten:::C_gmyc), parts)), ref$fit)
    handle <- do.call(.Call, c(list(sorvaten:::C_gmyc_setup), parts))
    expect_identical(attributes(handle), ref$attributes)
    for (q in ref$queries) {
      expect_identical(.Call(sorvaten:::C_gmyc_loglik, handle, q$t, c(1.3, 0.7)), q$loglik)
      expect_identical(.Call(sorvaten:::C_gmyc_loglik_params, handle, q$t, c(0.8, 1.6)), q$params)
      expect_identical(.Call(sorvaten:::C_gmyc_clusters, handle, q$t), q$clusters)
      expect_identical(.Call(sorvaten:::C_gmyc_threshold_data, handle, q$t), q$data)
    }
  }
})

test_that("the bGMYC chain draws and stores what it did before", {
  for (ref in reference) {
    handle <- do.call(.Call, c(list(sorvaten:::C_gmyc_setup), tree_parts(ref$tree)))
    n <- attr(handle, "n_thresh")
    set.seed(7)
    chain <- .Call(sorvaten:::C_bgmyc_mcmc, handle, 3000L, 500L, 10L, c(0, 2, 0, 2, 2, n),
                   c(20, 10, 5), c(1, 0.5, n %/% 2), 1L)
    expect_identical(chain, ref$chain)
  }
})
