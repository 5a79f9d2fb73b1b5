# asap() works on the routines' pair vector alone: its groups and its dist
# object must be those of the full matrix.

test_that("single-linkage groups from the pair vector are stats::cutree()'s, ties included", {
  set.seed(5)
  for (n in c(2L, 3L, 17L, 60L)) {
    m <- as.matrix(dist(matrix(round(runif(n * 2), 1), n)))  # many equal distances
    pairs <- m[upper.tri(m)]
    heights <- sort(unique(c(pairs, 0)))
    tree <- stats::hclust(stats::as.dist(m), method = "single")
    expected <- vapply(heights, function(h) stats::cutree(tree, h = h), integer(n))
    groups <- sorvaten:::single_linkage_groups(pairs, n, heights)
    expect_identical(unname(groups), unname(matrix(expected, n)), info = paste("n =", n))
  }
  expect_identical(dim(sorvaten:::single_linkage_groups(0.5, 2L, numeric(0))), c(2L, 0L))
})

test_that("the pair vector becomes the dist object of the same matrix", {
  m <- as.matrix(dist(matrix(runif(7 * 3), 7)))
  labels <- paste0("x", 1:7)
  d <- sorvaten:::pairs_as_dist(m[upper.tri(m)], labels)
  expect_identical(as.matrix(d), `dimnames<-`(m, list(labels, labels)))
  expect_identical(as.vector(d), as.vector(stats::as.dist(m)))
})
