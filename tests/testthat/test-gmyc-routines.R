# The six GMYC routines: checks and messages, result shapes, the handle.

test_that("tree arguments are checked in order, with the routines' messages", {
  good <- gmyc_args(gmyc_small_tree())
  with_args <- function(...) {
    changes <- list(...)
    args <- good
    for (k in names(changes)) args[[as.integer(k)]] <- changes[[k]]
    args
  }
  cases <- list(
    list(with_args(`4` = 2L, `1` = "junk", `6` = "junk"), "gmyc: need at least 3 tips."),
    # the node table is sized by the tree: only a count that leaves no room
    # for ape's 1-based node numbers in an R integer is too large
    list(with_args(`5` = .Machine$integer.max), "gmyc: tree too large."),
    list(with_args(`5` = 8192L), "gmyc: bt length 6 != n_internal 8185."),
    list(with_args(`5` = 8191L), "gmyc: bt length 6 != n_internal 8184."),
    list(with_args(`4` = 5L, `5` = 9L, `6` = c(-1, -2, -3)), "gmyc: bt length 3 != n_internal 4."),
    list(with_args(`1` = {e <- good[[1]]; e[1, 1] <- 0L; e}), "gmyc: failed to parse tree."),
    list(with_args(`1` = {e <- good[[1]]; e[1, 2] <- 14L; e}), "gmyc: failed to parse tree."),
    list(with_args(`1` = {e <- good[[1]]; e[2, 2] <- 8L; e}), "gmyc: failed to parse tree."),  # a cycle
    # NA is the smallest integer: the node number less one must not overflow
    list(with_args(`1` = {e <- good[[1]]; e[1, 1] <- NA_integer_; e}), "gmyc: failed to parse tree."),
    list(with_args(`1` = {e <- good[[1]]; e[3, 2] <- NA_integer_; e}), "gmyc: failed to parse tree."),
    list(with_args(`1` = good[[1]][-1, ]), "gmyc: edge must have 2 columns and one row per edge length."),
    list(with_args(`1` = matrix(as.double(good[[1]]), ncol = 2)), "gmyc: edge must be an integer matrix."),
    list(with_args(`3` = letters[1:3]), "gmyc: tip_label has fewer than n_tip labels."),
    list(with_args(`6` = c(NA, good[[6]][-1])), "gmyc: bt must not contain NA or NaN.")
  )
  for (case in cases) {
    expect_error(gmyc_call(sorvaten:::C_gmyc, case[[1]]), case[[2]], fixed = TRUE)
    expect_error(gmyc_call(sorvaten:::C_gmyc_setup, case[[1]]), case[[2]], fixed = TRUE)
  }
  # Only tips: C_gmyc refuses the tree, C_gmyc_setup cannot precompute it.
  tips_only <- list(matrix(integer(0), ncol = 2), double(0), letters[1:3], 3L, 3L, double(0))
  expect_error(gmyc_call(sorvaten:::C_gmyc, tips_only), "gmyc: tree has no internal node.", fixed = TRUE)
  expect_error(gmyc_call(sorvaten:::C_gmyc_setup, tips_only), "gmyc_setup: precomputation failed.",
               fixed = TRUE)
})

test_that("C_gmyc returns the 18 elements of a gmyc_raw result", {
  tree <- gmyc_example_tree()
  raw <- gmyc_call(sorvaten:::C_gmyc, gmyc_args(tree))
  expect_s3_class(raw, "gmyc_raw")
  expect_named(raw, c("likelihood.null", "likelihood.gmyc", "likelihood.ratio", "p.value",
                      "threshold", "clusters", "entities", "cluster.tips", "tip.label", "thresh_ll",
                      "thresh_K", "stthresh", "n_thresh", "method", "thresh_lam_div",
                      "thresh_lam_coa", "thresh_p_div", "thresh_p_coa"))
  n <- tree$Nnode
  expect_identical(lengths(unclass(raw), use.names = FALSE),
                   c(rep(1L, 7), 60L, 60L, n, n, 1L, 1L, 1L, n, n, n, n))
  expect_type(raw$cluster.tips, "integer")
  expect_type(raw$thresh_K, "integer")
  expect_identical(raw$tip.label, tree$tip.label)
  expect_identical(raw$method, "single")
  expect_identical(c(raw$stthresh, raw$n_thresh), c(1L, n))
  # Row 0 is the null model; the test statistic follows the likelihoods.
  expect_identical(raw$thresh_ll[1], raw$likelihood.null)
  expect_identical(raw$thresh_K[1], 1L)
  expect_true(is.na(raw$thresh_lam_coa[1]) && is.na(raw$thresh_p_coa[1]))
  expect_identical(raw$likelihood.gmyc, max(raw$thresh_ll))
  expect_equal(raw$likelihood.ratio, 2 * (raw$likelihood.gmyc - raw$likelihood.null))
  expect_equal(raw$p.value, stats::pchisq(raw$likelihood.ratio, 2, lower.tail = FALSE), tolerance = 1e-12)
  expect_identical(raw$threshold, sort(gmyc_args(tree)[[6]])[which.max(raw$thresh_ll)])
  expect_identical(raw$entities, max(raw$cluster.tips))
})

test_that("the null model is the maximum of its likelihood over [0, 5]", {
  tree <- gmyc_example_tree()
  raw <- gmyc_call(sorvaten:::C_gmyc, gmyc_args(tree))
  w <- diff(c(sort(gmyc_args(tree)[[6]]), 0))
  null_loglik <- function(p) {
    n <- length(w)
    a <- (seq_len(n)) * (seq_len(n) + 1)
    n * (log(n) - log(sum(a^p * w))) + p * sum(log(a)) - n
  }
  best <- stats::optimize(null_loglik, c(0, 5), maximum = TRUE, tol = 1e-10)
  expect_equal(raw$likelihood.null, best$objective, tolerance = 1e-10)
  expect_equal(raw$thresh_p_div[1], best$maximum, tolerance = 1e-6)
  expect_equal(raw$thresh_lam_div[1], length(w) / sum((seq_along(w) * (seq_along(w) + 1))^raw$thresh_p_div[1] * w))
})

test_that("rows tied with the root are no candidates and stay NA", {
  tree <- ape::read.tree(text = "(((a:1,b:1):1,(c:0.5,d:0.5):1.5):0,(e:1.2,f:1.2):0.8);")
  raw <- gmyc_call(sorvaten:::C_gmyc, gmyc_args(tree))
  expect_identical(raw$stthresh, 2L)
  for (name in c("thresh_ll", "thresh_K", "thresh_lam_div", "thresh_lam_coa", "thresh_p_div", "thresh_p_coa")) {
    expect_true(is.na(raw[[name]][2]), info = name)
  }
  expect_false(anyNA(raw$thresh_ll[-2]))
})

test_that("entities: clusters numbered as the walk pushes them, then singletons in tip order", {
  tree <- gmyc_small_tree()
  h <- gmyc_handle_of(tree)
  expect_equal(attr(h, "ev_times"), c(-3.1, -3, -2.1, -1.1, -0.1, -0.1))
  # At age 3, (f,g) and the rest below the root each begin a cluster.
  expect_identical(attr(h, "thresh_K"), c(0L, 2L, 1L, 1L, 2L, 2L))
  # At age 0.1, (a,b) and (c,d) begin clusters under the same older node: the
  # walk pushes the right child first, so (c,d) is cluster 1.
  expect_identical(.Call(sorvaten:::C_gmyc_clusters, h, 4L), c(2L, 2L, 1L, 1L, 3L, 4L, 5L))
  expect_identical(.Call(sorvaten:::C_gmyc_clusters, h, 3L), c(1L, 1L, 1L, 1L, 2L, 3L, 4L))
  # Row 0 is below the first candidate: no cluster, every tip on its own.
  expect_identical(.Call(sorvaten:::C_gmyc_clusters, h, 0L), 1:7)
})

test_that("the handle carries its attributes in order and answers like C_gmyc", {
  tree <- gmyc_example_tree()
  raw <- gmyc_call(sorvaten:::C_gmyc, gmyc_args(tree))
  h <- gmyc_handle_of(tree)
  expect_identical(typeof(h), "externalptr")
  expect_named(attributes(h), c("n_thresh", "stthresh_c", "null_ll", "null_p", "null_lam", "ev_times", "thresh_K"))
  expect_identical(attr(h, "n_thresh"), raw$n_thresh)
  expect_identical(attr(h, "stthresh_c"), raw$stthresh)
  expect_identical(attr(h, "null_ll"), raw$likelihood.null)
  expect_identical(attr(h, "null_p"), raw$thresh_p_div[1])
  expect_identical(attr(h, "null_lam"), raw$thresh_lam_div[1])
  expect_identical(attr(h, "ev_times"), sort(gmyc_args(tree)[[6]]))
  expect_identical(attr(h, "thresh_K")[-1], raw$thresh_K[-1])
  for (t in c(1L, 7L, 30L, 58L)) {
    p <- c(raw$thresh_p_div[t + 1], raw$thresh_p_coa[t + 1])
    expect_identical(.Call(sorvaten:::C_gmyc_loglik, h, t, p), raw$thresh_ll[t + 1])
    expect_identical(.Call(sorvaten:::C_gmyc_loglik_params, h, t, p),
                     c(raw$thresh_ll[t + 1], raw$thresh_lam_div[t + 1], raw$thresh_lam_coa[t + 1]))
  }
  best <- which.max(raw$thresh_ll) - 1L
  expect_identical(.Call(sorvaten:::C_gmyc_clusters, h, best), raw$cluster.tips)
  # Below the first candidate there is no cluster: -Inf with both rates 0.
  expect_identical(.Call(sorvaten:::C_gmyc_loglik, h, 0L, c(1, 1)), -Inf)
  expect_identical(.Call(sorvaten:::C_gmyc_loglik_params, h, 0L, c(1, 1)), c(-Inf, 0, 0))
})

test_that("handle queries refuse what is not a live handle, and rows out of range", {
  h <- gmyc_handle_of(gmyc_small_tree())
  cleared <- unserialize(serialize(h, NULL))  # an external pointer whose address is gone
  foreign <- sorvaten:::C_gmyc$address  # a live address that is no handle
  queries <- list(
    C_gmyc_loglik = function(x, t = 4L) .Call(sorvaten:::C_gmyc_loglik, x, t, c(1, 1)),
    C_gmyc_loglik_params = function(x, t = 4L) .Call(sorvaten:::C_gmyc_loglik_params, x, t, c(1, 1)),
    C_gmyc_clusters = function(x, t = 4L) .Call(sorvaten:::C_gmyc_clusters, x, t),
    C_gmyc_threshold_data = function(x, t = 4L) .Call(sorvaten:::C_gmyc_threshold_data, x, t)
  )
  for (routine in names(queries)) {
    query <- queries[[routine]]
    expect_error(query(1:3), paste0(routine, ": expected external pointer."), fixed = TRUE)
    expect_error(query(cleared), paste0(routine, ": null pointer (already freed?)."), fixed = TRUE)
    expect_error(query(foreign), paste0(routine, ": external pointer is not a handle from C_gmyc_setup."),
                 fixed = TRUE)
    for (t in list(-1L, 6L, NA_integer_)) {
      expect_error(query(h, t), paste0(routine, ": row index t must lie in 0 ... 5."), fixed = TRUE)
    }
    expect_no_error(query(h, 5L))
  }
  expect_error(.Call(sorvaten:::C_gmyc_loglik, h, 4L, 1), "params must hold p_div and p_coa", fixed = TRUE)
})

test_that("a handle is released by its finalizer when R collects it", {
  skip_if(under_address_sanitizer(), "the resident size shows the sanitizer's quarantine")
  tree <- ape::rcoal(800)
  args <- gmyc_args(tree)
  rss <- function() memory_in_use()[["rss"]]
  before <- rss()
  for (i in 1:12) {
    h <- gmyc_call(sorvaten:::C_gmyc_setup, args)  # about 8 MB each
    rm(h)
    invisible(gc())
  }
  expect_lt(rss() - before, 40)
})

test_that("fast likelihoods agree with an R transcription of the model", {
  set.seed(11)
  trees <- list(gmyc_example_tree(), ape::rcoal(120))
  transcription <- function(d, p) {
    Y <- d$n_spe^p[1]
    m <- d$jc_mat * (d$jc_mat - 1)
    Q <- rowSums(m^p[2])
    lam_div <- d$numSpe / sum(Y * d$x)
    lam_coa <- d$numCoa / sum(Q * d$x)
    r <- lam_div * Y + lam_coa * Q
    sum(log(r) - r * d$x)
  }
  compared <- 0
  for (tree in trees) {
    h <- gmyc_handle_of(tree)
    n <- attr(h, "n_thresh")
    for (t in unique(round(seq(1, n - 1, length.out = 15)))) {
      d <- .Call(sorvaten:::C_gmyc_threshold_data, h, as.integer(t))
      if (d$K < 1 || d$numCoa < 1) next
      for (p in list(c(1, 1), c(0.3, 1.7), c(2.2, 0.4), c(1.5, 1), c(1, 2.9), c(4, 0.05))) {
        fast <- .Call(sorvaten:::C_gmyc_loglik, h, as.integer(t), p)
        expect_equal(fast, transcription(d, p), tolerance = 1e-12)
        compared <- compared + 1
      }
    }
  }
  expect_gt(compared, 100)
})

test_that("trees past the old table of 8191 nodes are taken, and their clusters are the tree's", {
  set.seed(3)
  tree <- ape::rcoal(6000)
  h <- gmyc_handle_of(tree)
  expect_identical(attr(h, "n_thresh"), 5999L)
  n_tip <- 6000L
  node_time <- c(rep(0, n_tip), gmyc_args(tree)[[6]])
  parent <- integer(n_tip + tree$Nnode)
  parent[tree$edge[, 2]] <- tree$edge[, 1]
  t <- 5900L
  x <- attr(h, "ev_times")[t + 1]
  # Oracle: the oldest ancestor of every tip at or after x, found from the
  # nodes down (a node's cluster is its parent's, or itself when it is the
  # first node at or after x on its path).
  top <- integer(n_tip + tree$Nnode)
  for (e in order(node_time[tree$edge[, 1]])) {
    p <- tree$edge[e, 1]
    child <- tree$edge[e, 2]
    top[child] <- if (top[p] != 0L) top[p] else if (child > n_tip && node_time[child] >= x) child else 0L
  }
  oracle <- ifelse(top[seq_len(n_tip)] == 0L, -seq_len(n_tip), top[seq_len(n_tip)])
  clusters <- .Call(sorvaten:::C_gmyc_clusters, h, t)
  expect_true(same_partition(clusters, oracle))
  expect_identical(attr(h, "thresh_K")[t + 1], length(unique(oracle[oracle > 0])))
  expect_true(is.finite(.Call(sorvaten:::C_gmyc_loglik, h, t, c(1, 1))))
})

test_that("threshold data follow the clusters of the tree", {
  tree <- gmyc_example_tree()
  h <- gmyc_handle_of(tree)
  bt <- gmyc_args(tree)[[6]]
  n_tip <- length(tree$tip.label)
  node_time <- c(rep(0, n_tip), bt)
  parent <- integer(n_tip + tree$Nnode)
  parent[tree$edge[, 2]] <- tree$edge[, 1]
  for (t in c(3L, 7L, 20L, 45L)) {
    x <- attr(h, "ev_times")[t + 1]
    # Oracle: climb from every tip to its oldest ancestor at or after x.
    oracle <- vapply(seq_len(n_tip), function(tip) {
      node <- tip
      top <- NA_integer_
      while (parent[node] != 0L && node_time[parent[node]] >= x) {
        node <- parent[node]
        top <- node
      }
      if (is.na(top)) -tip else top
    }, integer(1))
    clusters <- .Call(sorvaten:::C_gmyc_clusters, h, t)
    expect_true(same_partition(clusters, oracle))
    d <- .Call(sorvaten:::C_gmyc_threshold_data, h, t)
    expect_named(d, c("n_spe", "jc_mat", "x", "numSpe", "numCoa", "K"))
    expect_null(dimnames(d$jc_mat))
    expect_identical(dim(d$jc_mat), c(59L, d$K))
    expect_identical(d$K, length(unique(oracle[oracle > 0])))
    # At the present every cluster holds one lineage per tip.
    expect_identical(d$jc_mat[59, ], as.vector(table(clusters)[seq_len(d$K)]), ignore_attr = TRUE)
    expect_identical(d$numSpe, sum(bt < x))
    expect_identical(d$numSpe + d$numCoa, 59L)
    expect_identical(d$x, diff(c(attr(h, "ev_times"), 0)))
    expect_identical(d$n_spe[59], sum(clusters > d$K))
  }
  d0 <- .Call(sorvaten:::C_gmyc_threshold_data, h, 0L)
  expect_identical(d0$K, 0L)
  expect_identical(d0$jc_mat, matrix(0L, 59, 1))
})
