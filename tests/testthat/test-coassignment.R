# The co-assignment of many delimitations, against its definition: the
# weighted share of delimitations that put two samples in one species.
test_that("co-assignment equals the weighted share of delimitations that join each pair", {
  set.seed(4)
  for (case in 1:6) {
    n <- c(1L, 2L, 7L, 30L, 30L, 60L)[case]
    k <- c(1L, 3L, 5L, 8L, 4L, 10L)[case]
    species <- matrix(sample.int(max(1L, n %/% 3L), n * k, replace = TRUE), n)
    weights <- if (case %% 2) rep(1, k) else sample(0:5, k, replace = TRUE)
    if (sum(weights) == 0) weights[1] <- 1
    labels <- paste0("x", seq_len(n))
    expected <- Reduce(`+`, lapply(seq_len(k), function(j) weights[j] * outer(species[, j], species[, j], "=="))) /
      sum(weights)
    dimnames(expected) <- list(labels, labels)
    expect_equal(sorvaten:::coassignment_matrix(species, labels, weights), expected, tolerance = 1e-15,
                 info = paste("case", case))
  }
})
