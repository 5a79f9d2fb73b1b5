columns <- c("rank", "nbgroups", "nbspecRec", "dist", "d_jump", "proba", "intra",
             "inter", "slope", "asap_score")

test_that("no pairs give ten empty columns", {
  for (n in 0:1) {
    res <- asap_run(numeric(0), n)
    expect_named(res, columns)
    expect_true(all(lengths(res) == 0))
    expect_type(res$rank, "integer")
    expect_type(res$dist, "double")
  }
})

test_that("two samples make one partition", {
  for (weight in c(0, 0.3, 1)) {
    res <- asap_run(0.3, 2, weight = weight)
    expect_identical(res$rank, 1L)
    expect_identical(res$nbgroups, 1L)
    expect_identical(res$nbspecRec, 2L)
    expect_identical(res$dist, 0.3)
    expect_identical(res$d_jump, 0.15)
    expect_identical(res$proba, 1)
    expect_identical(c(res$intra, res$inter), c(0, 0))
    expect_identical(res$asap_score, 1)
    expect_identical(res$slope, 0)  # no distance above the window: no upper gap
  }
})

test_that("a chain joined at one level is one partition; later levels without joins make none", {
  m <- distance_matrix(3, list(c(0, 1, 0.1), c(1, 2, 0.1), c(0, 2, 0.2)), 0)
  res <- asap_run(pair_vector(m), 3)
  expect_identical(res$nbgroups, 1L)
  expect_identical(res$dist, 0.1)
  expect_identical(res$nbspecRec, 3L)
})

test_that("two pairs, then their join", {
  m <- distance_matrix(4, list(c(0, 1, 0.1), c(2, 3, 0.1)), 0.5)
  for (threshold in c(0.5, 1, 2)) {
    set.seed(1)
    res <- asap_run(pair_vector(m), 4, threshold = threshold)
    by_dist <- res$dist
    first <- which(by_dist == 0.1)
    second <- which(by_dist == 0.5)
    expect_identical(res$nbgroups[c(first, second)], c(2L, 1L))
    expect_identical(res$nbspecRec[first], 4L)
    # nodes {0,1} and {2,3} have p-value 1: split only when the threshold reaches 1
    expect_identical(res$nbspecRec[second], if (threshold >= 1) 4L else 2L)
    expect_identical(res$proba[first], 1)
    expect_identical(c(res$intra[first], res$inter[first]), c(0, 0))
    # mean distances of the earlier and of this level, in single precision
    expect_equal(res$intra[second], 0.1, tolerance = 1e-7)
    expect_equal(res$inter[second], 0.5, tolerance = 1e-7)
    expect_identical(res$d_jump[second], 0.3)
  }
})

test_that("ties join at one level; a last-bit difference makes two levels", {
  tie <- distance_matrix(4, list(c(0, 1, 0.1), c(2, 3, 0.1), c(1, 2, 0.1)), 0.5)
  expect_length(asap_run(pair_vector(tie), 4)$rank, 1)
  apart <- distance_matrix(4, list(c(0, 1, 0.1), c(2, 3, 0.1 + 2^-56), c(1, 2, 0.3)), 0.5)
  expect_false(0.1 == 0.1 + 2^-56)
  res <- asap_run(pair_vector(apart), 4)
  expect_setequal(res$nbgroups, c(3L, 2L, 1L))
})

test_that("the carried-along argument changes nothing and the seed fixes the result", {
  set.seed(5)
  n <- 30
  d <- pair_vector(as.matrix(dist(matrix(rnorm(n * 3), n))))
  set.seed(9)
  a <- asap_run(d, n, L = 200L)
  after_a <- runif(1)
  set.seed(9)
  b <- asap_run(d, n, L = 200L, carried = 42L)
  after_b <- runif(1)
  expect_identical(a, b)
  expect_identical(after_a, after_b)
  set.seed(10)
  expect_false(identical(a$proba, asap_run(d, n, L = 200L)$proba))
})

test_that("ranks, scores and the last partition", {
  set.seed(6)
  n <- 25
  d <- pair_vector(as.matrix(dist(matrix(rnorm(n * 2), n))))
  for (weight in c(0, 0.5, 1)) {
    set.seed(3)
    res <- asap_run(d, n, L = 300L, weight = weight)
    P <- length(res$rank)
    expect_identical(res$rank, seq_len(P))
    expect_false(is.unsorted(res$asap_score))
    expect_identical(res$nbgroups[which.max(res$dist)], 1L)
    expect_identical(res$proba[which.min(res$dist)], 1)
    rank_proba <- rank(res$proba, ties.method = "first")
    rank_slope <- rank(-res$slope, ties.method = "first")
    # ranks are distinct consecutive numbers, whatever the ties
    expect_equal(sort(res$asap_score), sort(rank_slope * (1 - weight) + rank_proba * weight))
    if (weight == 0) expect_false(is.unsorted(-res$slope))
    if (weight == 1) expect_false(is.unsorted(res$proba))
  }
})

test_that("a sequence length of 0 gives no mutations: every test counts every replicate", {
  # With L = 0 the observed and simulated differences are all 0, so each count
  # grows in every replicate: the partition probabilities are exactly 1 and no
  # node's p-value falls below 1, so nothing is split below a threshold of 0.5.
  set.seed(2)
  m <- distance_matrix(6, list(c(0, 1, 0.01), c(0, 2, 0.02), c(1, 2, 0.02), c(3, 4, 0.01)), 0.2)
  res <- asap_run(pair_vector(m), 6, L = 0L, threshold = 0.5)
  expect_identical(res$proba, rep(1, length(res$proba)))
  by_dist <- order(res$dist)
  expect_identical(res$nbspecRec[by_dist], c(6L, res$nbgroups[by_dist][-length(by_dist)]))
})

test_that("reproduces the reference results bit for bit", {
  reference <- readRDS(test_path("fixtures", "asap_reference.rds"))
  for (input in reference) {
    set.seed(input$seed)
    res <- asap_run(input$d, input$n, L = input$L)
    expect_identical(res, input$result)
    expect_identical(runif(1), input$next_uniform)  # the same number of draws
  }
})

test_that("partitions agree with single-linkage clustering, ties included", {
  set.seed(21)
  for (trial in 1:12) {
    n <- sample(3:40, 1)
    values <- if (trial %% 2 == 0) round(runif(n * (n - 1) / 2), 1) else runif(n * (n - 1) / 2)
    m <- matrix(0, n, n)
    m[upper.tri(m)] <- values
    m <- m + t(m)
    res <- asap_run(pair_vector(m), n)
    tree <- stats::hclust(stats::as.dist(m), method = "single")
    heights <- unique(sort(tree$height))
    expect_equal(sort(res$dist), heights)
    clusters <- vapply(res$dist, function(h) length(unique(stats::cutree(tree, h = h))), 1L)
    expect_identical(res$nbgroups, clusters)
  }
})

test_that("long sequences and large distances keep the coalescent test", {
  # Past d x L of about 1e18 the simulated differences no longer fit a 64-bit
  # count; with means that large every draw is close to its mean, so the
  # probabilities are those of a smaller scale.
  set.seed(5)
  n <- 8
  g <- rep(1:2, each = 4)
  m <- outer(1:n, 1:n, function(i, j) ifelse(g[i] == g[j], 0.01, 0.1)) + matrix(runif(n * n, 0, 0.005), n)
  m <- (m + t(m)) / 2
  diag(m) <- 0
  proba <- function(scale) {
    set.seed(1)
    res <- asap_run(pair_vector(m) * scale, n, L = 10000L)
    res$proba[order(res$dist)]
  }
  small <- proba(1e8)
  large <- proba(1e16)
  expect_lt(small[length(small)], 0.5)  # the join of the two groups is improbable
  expect_equal(large, small, tolerance = 1e-3)
})

test_that("input that would crash or hang is refused", {
  expect_error(asap_run(c(0.1, NaN, 0.2), 3), "^asap: distance 2 is NaN")
  expect_error(asap_run(c(0.1, NA, 0.2), 3), "^asap: distance 2 is NaN or NA")
  expect_error(asap_run(c(0.1, Inf, 0.2), 3), "^asap: distance 2 is infinite")
  expect_error(asap_run(c(0.1, -0.2, 0.2), 3), "^asap: distance 2 is negative")
  expect_error(asap_run(c(0.1, 0.2), 3), "^asap: 2 distances given, but 3 sequences need")
  expect_error(asap_run(numeric(0), -1), "^asap: .*must not be negative")
  expect_error(asap_run(numeric(0), 65537), "^asap: at most 65536 sequences")
  expect_error(asap_run(0.1, 2, L = -1L), "^asap: the sequence length L must not be negative")
  expect_error(.Call(sorvaten:::asap_run_call, 0.1, 2L, 10L, 0L, 0.01, 0.5, "a"), "^asap: the rank weight")
  # a Poisson mean of the simulations would no longer be finite
  expect_error(asap_run(c(0.1, 1e297, 0.2), 3, L = 10000L), "^asap: distance 2 times the sequence length .* too large")
})

test_that("a run can be stopped, and the session goes on", {
  set.seed(3)
  n <- 700L
  x <- matrix(runif(n * n), n)
  d <- pair_vector(x + t(x))
  setTimeLimit(elapsed = 0.5, transient = TRUE)
  expect_error(asap_run(d, n, L = 600L), "time limit")
  setTimeLimit()
  expect_identical(asap_run(0.3, 2)$nbgroups, 1L)
})
