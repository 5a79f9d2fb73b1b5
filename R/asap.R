#' ASAP: Assemble Species by Automatic Partitioning
#'
#' Builds every partition of the samples that single-linkage clustering of
#' the pairwise distances passes through, scores each one, and ranks them
#' (Puillandre, Brouillet and Achaz 2021, Molecular Ecology Resources 21:
#' 609-620). A partition is scored by the probability, from coalescent
#' simulations, that the groups it joins are one population each (small is
#' good) and by the width of the barcode gap at its distance, the slope
#' (large is good). The ASAP score is a weighted mean of the two ranks; the
#' partition with the lowest score ranks first.
#'
#' @param x the samples: an alignment (an aligned `DNAbin` matrix or list, a
#'   character matrix of bases with one row per sequence, a `phangorn`
#'   `phyDat`, or the path of an aligned FASTA file), or pairwise distances (a
#'   `dist` object or a square numeric matrix). See [sorvaten] for the checks.
#' @param seq_length the number of sites behind the distances. Needed only
#'   when `x` holds distances; from sequences it is the alignment length.
#' @param model the distance between sequences: `"p"` (the default, the
#'   method's own: the proportion of differing sites among the sites compared,
#'   where ambiguity codes match every base they include and gaps and N are
#'   left out), or `"JC69"` or `"K80"` through [ape::dist.dna()] with pairwise
#'   deletion. Not used for distance input.
#' @param alpha level at or below which the coalescent probability of a node
#'   of the partition tree counts as significant, so that the node is split
#'   when the recursive group count (`nbspecRec`) is computed. The default,
#'   0.01, is the 1% level used for the node tests of the method.
#' @param slope_window relative width of the window around a partition's
#'   distance in which the barcode-gap slope is measured. The default, 0.5,
#'   looks at distances from half the previous level's distance to one and a
#'   half times the partition's own: wide enough to reach the neighbouring
#'   levels, narrow enough to stay local.
#' @param weight weight of the probability rank in the ASAP score; the slope
#'   rank gets `1 - weight`. The default, 0.5, counts both ranks equally, as
#'   the method recommends.
#' @param seed `NULL` (the default) draws the coalescent simulations from R's
#'   generator as it stands, so [set.seed()] makes a run repeatable; a whole
#'   number runs them from `set.seed(seed)` and leaves the session's generator
#'   untouched.
#' @param threads the number of threads that compute the p-distances of an
#'   alignment; `NULL` (the default) takes the option `sorvaten.threads`
#'   (see [default_threads()]). The result does not depend on it.
#' @param keep_distances `TRUE` (the default) keeps the pairwise distances in
#'   the result, for [plot.asap()]. `FALSE` leaves them out: at 5 x 10^4
#'   sequences they take 10 GB, and making the `dist` object needs as much
#'   again while the routine's own copy is still held. [delimit()] leaves them
#'   out above 8192 samples.
#' @return An object of class `"asap"`, a list with
#'   \describe{
#'     \item{method, n_species, delimitation}{`"ASAP"`, the number of groups
#'       of the best partition, and that partition as a data frame with one
#'       row per sample in the input's order: `label` and `species` (integers
#'       from 1 in order of first appearance).}
#'     \item{partitions}{data frame of all partitions, best first: `rank`,
#'       `nbgroups` (number of groups), `nbspecRec` (recursive group count),
#'       `dist` (distance at which the partition forms), `d_jump`, `proba`
#'       (coalescent probability: the smaller, the stronger the support for
#'       splitting), `intra`, `inter`, `slope` and `asap_score`.}
#'     \item{groups}{integer matrix, one row per sample and one column per
#'       partition in the order of `partitions`: the group of each sample,
#'       numbered from 1 in order of first appearance.}
#'     \item{labels}{the sample labels.}
#'     \item{distances}{the pairwise distances, a `dist` object (`NULL` with
#'       `keep_distances = FALSE`).}
#'     \item{seq_length, model, alpha, slope_window, weight, seed}{the settings.}
#'   }
#'   Use `as.data.frame()` for the delimitation of one partition.
#' @details The probabilities come from R's random-number generator, so
#'   [set.seed()] (or `seed`) makes a run repeatable.
#'
#'   Group memberships are derived by cutting the single-linkage tree of the
#'   same distances ([stats::hclust()]) at each partition's distance.
#' @references Puillandre N., Brouillet S. and Achaz G. (2021) ASAP: assemble
#'   species by automatic partitioning. Molecular Ecology Resources 21,
#'   609-620. \doi{10.1111/1755-0998.13281}
#' @seealso [as.data.frame.asap()], [plot.asap()], [abgd()]
#' @examples
#' fasta <- system.file("extdata", "example.fasta", package = "sorvaten")
#' set.seed(1)
#' res <- asap(fasta)
#' res
#' head(as.data.frame(res))
#' @export
asap <- function(x, seq_length = NULL, model = c("p", "JC69", "K80"), alpha = 0.01,
                 slope_window = 0.5, weight = 0.5, seed = NULL, threads = NULL,
                 keep_distances = TRUE) {
  enter("asap")
  model <- check_choice(model, c("p", "JC69", "K80"), "model")
  alpha <- check_number(alpha, "alpha", lower = 0, upper = 1)
  slope_window <- check_number(slope_window, "slope_window", lower = 0)
  weight <- check_number(weight, "weight", lower = 0, upper = 1)
  seed <- check_seed(seed)
  threads <- check_threads(threads)
  keep_distances <- check_flag(keep_distances, "keep_distances")

  if (is_distance_input(x)) {
    if (is.null(seq_length)) {
      abort("`seq_length` is needed when `x` holds distances: give the number of sites behind them")
    }
    seq_length <- check_count(seq_length, "seq_length", lower = 1)
    m <- as_distance_matrix(x, "x")
    labels <- rownames(m)
    # The routines list pairs row by row (d21, d31, d32, ...), which is the
    # upper triangle of the matrix column by column.
    pairs <- m[upper.tri(m)]
    rm(m)
    model <- "distances"
  } else {
    if (!is.null(seq_length)) abort("`seq_length` is taken from the alignment; give it only with distances")
    aligned <- as_alignment(x, "x")
    seq_length <- ncol(aligned)
    labels <- rownames(aligned)
    pairs <- with_threads(threads, asap_pairs(aligned, model))
    rm(aligned)
  }
  n <- length(labels)

  # The pair vector goes to the routine as it is and is read in place; no
  # n x n matrix is made on the way, so that 10^4 sequences and more fit.
  res <- with_seed(seed, run_routine(.Call(asap_run_call, pairs, n, seq_length, 0L,
                                           alpha, slope_window, weight)))
  partitions <- as.data.frame(res)

  groups <- single_linkage_groups(pairs, n, partitions$dist)
  dimnames(groups) <- list(labels, paste0("rank", partitions$rank))
  distances <- if (keep_distances) pairs_as_dist(pairs, labels)
  rm(pairs)
  chosen <- asap_choose(partitions, alpha)
  best <- if (ncol(groups)) delimitation_frame(labels, groups[, chosen]) else
    delimitation_frame(labels, rep(1L, n))
  fit <- structure(list(method = "ASAP", n_species = max(best$species),
                        delimitation = best, partitions = partitions, groups = groups,
                        labels = labels, distances = distances, seq_length = seq_length,
                        model = model, alpha = alpha, slope_window = slope_window, weight = weight,
                        seed = seed, chosen = chosen),
                   class = "asap")
  conclude(fit, best, asap_verdict(fit))
}

# The pairwise distances between the sequences in the routines' row order:
# the method's own p-distance (a proportion of the sites compared, so always
# in [0, 1]), or a model of ape's, which fails for pairs that share no site.
asap_pairs <- function(aligned, model) {
  n <- nrow(aligned)
  if (model == "p") {
    # The character codes, sequence after sequence, straight from the DNAbin
    # bytes (the routine reads upper and lower case alike).
    codes <- as.integer(dnabin_letters())[as.integer(t(unclass(aligned))) + 1L]
    return(run_routine(.Call(asap_dist_call, codes, n, ncol(aligned))))
  }
  m <- as.matrix(ape::dist.dna(aligned, model = model, pairwise.deletion = TRUE))
  dimnames(m) <- list(rownames(aligned), rownames(aligned))
  check_distance_values(m, "x", remedy = paste(
    "the two sequences share no compared site, or differ too much for the model;",
    "trim the alignment so that they overlap, remove one of them, or try model = \"p\""),
    symmetric = TRUE)
  m[upper.tri(m)]
}

# Row-order pairs (element i(i-1)/2 + j + 1 holds the pair (i, j), j < i,
# counted from 0) as a dist object, which lists the pairs column by column.
pairs_as_dist <- function(pairs, labels) {
  n <- length(labels)
  d <- numeric(length(pairs))
  at <- 0
  for (j in seq_len(n - 1L)) {
    i <- j:(n - 1L)                      # the rows below column j, from 0
    d[at + seq_along(i)] <- pairs[i * (i - 1) / 2 + j]
    at <- at + length(i)
  }
  # attributes set one by one on the only reference: structure() would copy
  attr(d, "Size") <- n
  attr(d, "Labels") <- labels
  attr(d, "Diag") <- FALSE
  attr(d, "Upper") <- FALSE
  class(d) <- "dist"
  d
}

# The groups of single-linkage clustering cut at each height: a minimum
# spanning tree of the row-order pairs (Prim's algorithm, one row of
# distances at a time, so no matrix is made), then its edges joined in order
# of length. Groups are numbered in order of first appearance, as
# stats::cutree() numbers them.
single_linkage_groups <- function(pairs, n, heights) {
  groups <- matrix(0L, n, length(heights))
  if (!length(heights)) return(groups)
  # distances from sample v (from 0) to every sample
  row_of <- function(v) {
    before <- if (v > 0) pairs[v * (v - 1) / 2 + seq_len(v)] else numeric(0)
    k <- if (v < n - 1) (v + 1):(n - 1) else numeric(0)
    c(before, 0, pairs[k * (k - 1) / 2 + v + 1])
  }
  outside <- rep(TRUE, n)
  best <- rep(Inf, n)
  link <- rep(NA_integer_, n)
  edge_from <- edge_to <- integer(n - 1L)
  edge_length <- numeric(n - 1L)
  v <- 1L
  for (step in seq_len(n - 1L)) {
    outside[v] <- FALSE
    d <- row_of(v - 1L)
    closer <- outside & d < best
    best[closer] <- d[closer]
    link[closer] <- v
    candidates <- which(outside)
    v <- candidates[which.min(best[candidates])]
    edge_from[step] <- link[v]
    edge_to[step] <- v
    edge_length[step] <- best[v]
  }
  joins <- order(edge_length)
  parent <- seq_len(n)
  root <- function(x) {
    while (parent[x] != x) x <- parent[x]
    x
  }
  e <- 1L
  for (h in order(heights)) {
    while (e <= length(joins) && edge_length[joins[e]] <= heights[h]) {
      a <- root(edge_from[joins[e]])
      b <- root(edge_to[joins[e]])
      if (a != b) parent[max(a, b)] <- min(a, b)
      e <- e + 1L
    }
    repeat {
      up <- parent[parent]
      if (identical(up, parent)) break
      parent <- up
    }
    groups[, h] <- match(parent, unique(parent))
  }
  groups
}

#' Print, summarise and extract an ASAP result
#'
#' `print()` shows the best partitions; `summary()` describes the `n` best
#' with the sizes of their largest groups; `as.data.frame()` gives the
#' delimitation of one partition.
#'
#' A partition's `proba` is the probability, from coalescent simulations, of
#' the groups it merges under a single population: the smaller, the stronger
#' the support for keeping them apart. A partition whose `proba` is not below
#' `alpha` is not supported by the coalescent test, whatever its rank.
#'
#' @param x,object an `"asap"` result from [asap()].
#' @param n number of best partitions to show or describe.
#' @param row.names,optional not used, for compatibility with the generic.
#' @param rank the rank of the partition, or `NULL` (the default) for the
#'   conclusion: the best partition when its `proba` is below `alpha`, or one
#'   species (see [verdicts]). `rank = 1` gives the best split.
#' @param ... not used; `as.data.frame()` refuses unknown arguments.
#' @return `print()` returns `x` invisibly. `summary()` returns an object of
#'   class `"summary.asap"`: the table of the `n` best partitions with, for
#'   each, the sizes of its largest groups and the number of singletons.
#'   `as.data.frame()` returns a data frame with one row per sample in the
#'   input's order: `label` and `species`, the group number from 1.
#' @examples
#' fasta <- system.file("extdata", "example.fasta", package = "sorvaten")
#' res <- asap(fasta, seed = 1)
#' res
#' summary(res)
#' head(as.data.frame(res, rank = 2))
#' @export
print.asap <- function(x, n = 5, ...) {
  parts <- x$partitions
  cat(sprintf("ASAP on %d samples (%d sites, %s): %d partitions\n", length(x$labels),
              x$seq_length, asap_model_text(x$model), nrow(parts)))
  if (nrow(parts) == 0L) return(invisible(x))
  shown <- utils::head(parts, n)
  table <- data.frame(rank = shown$rank, groups = shown$nbgroups, rec_groups = shown$nbspecRec,
                      distance = signif(shown$dist, 4), proba = signif(shown$proba, 3),
                      slope = signif(shown$slope, 3), score = shown$asap_score)
  print(table, row.names = FALSE)
  if (nrow(parts) > n) cat(sprintf("... %d more partitions\n", nrow(parts) - n))
  chosen <- if (is.null(x$chosen)) 1L else x$chosen
  passes <- parts$proba[chosen] < x$alpha && parts$nbgroups[chosen] > 1L
  cat(sprintf("Best split: %s (rank %d%s). A smaller proba means stronger support for the split.\n",
              plural(parts$nbgroups[chosen], "group"), chosen,
              if (chosen == 1L) "" else if (passes) ": the best-ranked partition of several groups that passes the test" else
                ": the best-ranked partition of several groups"))
  cat(sprintf("Conclusion: %d species (%s; see ?verdicts).\n", x$n_species, x$verdict$text))
  invisible(x)
}

asap_model_text <- function(model) {
  switch(model, p = "p-distances", distances = "given distances", paste(model, "distances"))
}

#' @rdname print.asap
#' @export
summary.asap <- function(object, n = 10, ...) {
  n <- min(n, nrow(object$partitions))
  best <- utils::head(object$partitions, n)
  sizes <- lapply(seq_len(n), function(k) sort(tabulate(object$groups[, k]), decreasing = TRUE))
  best$singletons <- vapply(sizes, function(s) sum(s == 1L), integer(1))
  best$largest <- vapply(sizes, function(s) paste(utils::head(s, 5), collapse = " "), "")
  structure(list(best = best, samples = length(object$labels), seq_length = object$seq_length,
                 partitions = nrow(object$partitions),
                 settings = c(alpha = object$alpha, slope_window = object$slope_window,
                              weight = object$weight)),
            class = "summary.asap")
}

#' @rdname print.asap
#' @export
print.summary.asap <- function(x, ...) {
  cat(sprintf("ASAP on %d samples (%d sites), %d partitions\n", x$samples, x$seq_length, x$partitions))
  cat(sprintf("alpha %g, slope window %g, weight %g\n\n", x$settings[["alpha"]],
              x$settings[["slope_window"]], x$settings[["weight"]]))
  b <- x$best
  print(data.frame(rank = b$rank, groups = b$nbgroups, rec_groups = b$nbspecRec,
                   distance = signif(b$dist, 4), proba = signif(b$proba, 3),
                   slope = signif(b$slope, 3), score = b$asap_score,
                   singletons = b$singletons, largest_groups = b$largest),
        row.names = FALSE)
  cat("A smaller proba means stronger support for the split.\n")
  invisible(x)
}

#' @rdname print.asap
#' @export
as.data.frame.asap <- function(x, row.names = NULL, optional = FALSE, rank = NULL, ...) {
  check_dots_empty(..., fn = "as.data.frame.asap()")
  if (is.null(rank)) return(x$delimitation)
  if (ncol(x$groups) == 0L) stop("as.data.frame.asap(): this ASAP result holds no partition", call. = FALSE)
  if (!is.numeric(rank) || length(rank) != 1L || is.na(rank) || rank != round(rank) ||
      rank < 1 || rank > ncol(x$groups)) {
    stop(sprintf("as.data.frame.asap(): `rank` must be a whole number from 1 to %d, the ranks of this result",
                 ncol(x$groups)), call. = FALSE)
  }
  delimitation_frame(x$labels, x$groups[, rank])
}

#' Plot an ASAP result
#'
#' Two panels. On the left, the histogram of pairwise distances (bins
#' following the distance step, as in [plot.abgd()]), with a dashed red line
#' at the distance of each of the `n` best partitions, numbered by rank
#' above the plot. On the right, the ASAP score of every partition against
#' its distance (lower is better): grey points for all partitions, red ones
#' for the `n` best, numbered by rank under the point, and a key that gives
#' each one's number of groups and distance.
#'
#' @param x an `"asap"` result.
#' @param n number of best partitions to mark.
#' @param ... passed to [graphics::hist()].
#' @return `x`, invisibly.
#' @examples
#' fasta <- system.file("extdata", "example.fasta", package = "sorvaten")
#' set.seed(1)
#' plot(asap(fasta))
#' @export
plot.asap <- function(x, n = 3, ...) {
  if (is.null(x$distances)) {
    abort(paste("`x` keeps no distances (asap(keep_distances = FALSE), as delimit() runs it above 8192 samples);",
                "run asap() on the alignment to plot them"))
  }
  parts <- x$partitions
  best <- utils::head(parts, n)
  ranks <- seq_len(nrow(best))
  heading <- verdict_heading(x, "species")
  old <- graphics::par(mfrow = c(1, 2), mar = c(5.1, 4.1, 4.1, 1.1), oma = c(0, 0, length(heading) + 0.2, 0))
  on.exit(graphics::par(old))
  distance_histogram(as.vector(x$distances), ...)
  graphics::abline(v = best$dist, col = "firebrick", lty = 2)
  graphics::mtext(ranks, side = 3, at = best$dist, line = 0.1, cex = 0.7, col = "firebrick")
  # room under the lowest scores for the rank numbers, and above the highest
  # for the key, so that neither covers a point
  graphics::plot.new()
  key_cex <- 0.75
  key_in <- (length(ranks) + 0.8) * graphics::par("csi") * key_cex
  key_share <- min(0.5, key_in / graphics::par("pin")[2L])
  span <- diff(range(parts$asap_score))
  if (span == 0) span <- 1
  low <- min(parts$asap_score) - 0.12 * span
  high <- max(parts$asap_score) + 0.04 * span
  high <- high + key_share / (1 - key_share) * (high - low)
  graphics::plot.window(range(parts$dist), c(low, high))
  graphics::axis(1)
  graphics::axis(2)
  graphics::box()
  graphics::title(main = "Partitions", xlab = "partition distance", ylab = "ASAP score (lower is better)")
  graphics::points(parts$dist, parts$asap_score, pch = 19, col = "grey55")
  graphics::points(best$dist, best$asap_score, pch = 21, bg = "firebrick", col = "white", cex = 1.3)
  graphics::text(best$dist, best$asap_score, labels = ranks, pos = 1, offset = 0.6, cex = key_cex,
                 col = "firebrick", font = 2)
  graphics::legend("top", bty = "n", cex = key_cex, text.col = "firebrick",
                   title = "best partitions (red, by rank)", title.col = "grey25",
                   legend = sprintf("%d: %d group%s at distance %.3g", ranks, best$nbgroups,
                                   ifelse(best$nbgroups == 1L, "", "s"), best$dist))
  draw_verdict_heading(heading)
  invisible(x)
}
