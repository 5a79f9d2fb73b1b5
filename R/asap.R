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
#' @param x the samples: an aligned `DNAbin` matrix or list, the path of an
#'   aligned FASTA file, a character matrix of bases (one row per sequence),
#'   or a `dist` object of pairwise distances.
#' @param seq_length the number of sites behind the distances. Needed only
#'   when `x` is a `dist` object; from sequences it is the alignment length.
#' @param threshold p-value at or below which a node of the partition tree is
#'   split when the recursive group count (`nbspecRec`) is computed. The
#'   default, 0.01, is the 1% level used for the node tests of the method.
#' @param slope_window relative width of the window around a partition's
#'   distance in which the barcode-gap slope is measured. The default, 0.5,
#'   looks at distances from half the previous level's distance to one and a
#'   half times the partition's own: wide enough to reach the neighbouring
#'   levels, narrow enough to stay local.
#' @param weight weight of the probability rank in the ASAP score; the slope
#'   rank gets `1 - weight`. The default, 0.5, counts both ranks equally, as
#'   the method recommends.
#' @return An object of class `"asap"`, a list with
#'   \describe{
#'     \item{partitions}{data frame of all partitions, best first: `rank`,
#'       `nbgroups` (number of groups), `nbspecRec` (recursive group count),
#'       `dist` (distance at which the partition forms), `d_jump`, `proba`
#'       (coalescent probability), `intra`, `inter`, `slope` and
#'       `asap_score`.}
#'     \item{groups}{integer matrix, one row per sample and one column per
#'       partition in the order of `partitions`: the group of each sample,
#'       numbered from 1 in order of first appearance.}
#'     \item{labels}{the sample labels.}
#'     \item{distances}{the pairwise distances, a `dist` object.}
#'     \item{seq_length, threshold, slope_window, weight}{the settings.}
#'   }
#'   Use `as.data.frame()` for the delimitation of one partition.
#' @details Distances from sequences are proportions of differing sites
#'   among the sites compared: ambiguity codes match every base they include,
#'   gaps and N are left out. The probabilities come from R's random-number
#'   generator, so [set.seed()] makes a run repeatable.
#'
#'   Group memberships are derived by cutting the single-linkage tree of the
#'   same distances ([stats::hclust()]) at each partition's distance.
#' @seealso [as.data.frame.asap()], [plot.asap()], [abgd()]
#' @examples
#' fasta <- system.file("extdata", "example.fasta", package = "sorvaten")
#' set.seed(1)
#' res <- asap(fasta)
#' res
#' head(as.data.frame(res))
#' @export
asap <- function(x, seq_length = NULL, threshold = 0.01, slope_window = 0.5, weight = 0.5) {
  threshold <- check_number(threshold, "threshold", lower = 0)
  slope_window <- check_number(slope_window, "slope_window", lower = 0)
  weight <- check_number(weight, "weight", lower = 0, upper = 1)

  if (inherits(x, "dist")) {
    if (is.null(seq_length)) {
      stop("`seq_length` is needed when `x` is a dist object: give the number of sites behind the distances",
           call. = FALSE)
    }
    seq_length <- check_count(seq_length, "seq_length", lower = 1)
    m <- as_distance_matrix(x, "x")
    labels <- rownames(m)
    distances <- m[upper.tri(m)]
  } else {
    sequences <- asap_sequences(x)
    if (!is.null(seq_length)) {
      stop("`seq_length` is taken from the alignment; give it only with a dist object", call. = FALSE)
    }
    labels <- rownames(sequences)
    seq_length <- ncol(sequences)
    codes <- as.integer(charToRaw(paste(t(sequences), collapse = "")))
    distances <- .Call(asap_dist_call, codes, nrow(sequences), seq_length)
  }
  n <- length(labels)
  if (n < 2L) stop("`x` must hold at least 2 samples", call. = FALSE)

  res <- .Call(asap_run_call, as.double(distances), n, seq_length, 0L,
               threshold, slope_window, weight)
  partitions <- as.data.frame(res)

  # The routines list pairs row by row (d21, d31, d32, ...); a dist object
  # holds them column by column.
  m <- matrix(0, n, n, dimnames = list(labels, labels))
  m[upper.tri(m)] <- distances
  d <- stats::as.dist(t(m))
  tree <- stats::hclust(d, method = "single")
  groups <- vapply(partitions$dist, function(h) stats::cutree(tree, h = h), integer(n))
  groups <- matrix(groups, nrow = n, dimnames = list(labels, paste0("rank", partitions$rank)))

  structure(list(partitions = partitions, groups = groups, labels = labels, distances = d,
                 seq_length = seq_length, threshold = threshold,
                 slope_window = slope_window, weight = weight),
            class = "asap")
}

# The alignment as a character matrix, one single-character element per site.
asap_sequences <- function(x) {
  if (is.matrix(x) && is.character(x)) {
    if (nrow(x) < 1L || ncol(x) < 1L) arg_fail("x", "a non-empty character matrix of bases")
    if (anyNA(x) || any(nchar(x, type = "bytes") != 1L)) {
      stop("`x`: every element of a character matrix must be one character", call. = FALSE)
    }
    if (is.null(rownames(x))) rownames(x) <- paste0("seq", seq_len(nrow(x)))
    return(x)
  }
  aligned <- as_alignment(x, "x")
  chars <- as.character(aligned)
  dimnames(chars) <- list(rownames(aligned), NULL)
  chars
}

#' @export
print.asap <- function(x, n = 5, ...) {
  parts <- x$partitions
  cat(sprintf("ASAP on %d samples (%d sites): %d partitions\n", length(x$labels),
              x$seq_length, nrow(parts)))
  if (nrow(parts) == 0L) return(invisible(x))
  shown <- utils::head(parts, n)
  table <- data.frame(rank = shown$rank, groups = shown$nbgroups, rec_groups = shown$nbspecRec,
                      distance = signif(shown$dist, 4), proba = signif(shown$proba, 3),
                      slope = signif(shown$slope, 3), score = shown$asap_score)
  print(table, row.names = FALSE)
  if (nrow(parts) > n) cat(sprintf("... %d more partitions\n", nrow(parts) - n))
  invisible(x)
}

#' Summarise an ASAP result
#'
#' @param object an `"asap"` result.
#' @param n number of best partitions to describe.
#' @param ... unused.
#' @return An object of class `"summary.asap"`: the table of the `n` best
#'   partitions with, for each, the sizes of its largest groups and the number
#'   of singletons.
#' @examples
#' fasta <- system.file("extdata", "example.fasta", package = "sorvaten")
#' set.seed(1)
#' summary(asap(fasta))
#' @export
summary.asap <- function(object, n = 10, ...) {
  n <- min(n, nrow(object$partitions))
  best <- utils::head(object$partitions, n)
  sizes <- lapply(seq_len(n), function(k) sort(tabulate(object$groups[, k]), decreasing = TRUE))
  best$singletons <- vapply(sizes, function(s) sum(s == 1L), integer(1))
  best$largest <- vapply(sizes, function(s) paste(utils::head(s, 5), collapse = " "), "")
  structure(list(best = best, samples = length(object$labels), seq_length = object$seq_length,
                 partitions = nrow(object$partitions),
                 settings = c(threshold = object$threshold, slope_window = object$slope_window,
                              weight = object$weight)),
            class = "summary.asap")
}

#' @export
print.summary.asap <- function(x, ...) {
  cat(sprintf("ASAP on %d samples (%d sites), %d partitions\n", x$samples, x$seq_length, x$partitions))
  cat(sprintf("threshold %g, slope window %g, weight %g\n\n", x$settings[["threshold"]],
              x$settings[["slope_window"]], x$settings[["weight"]]))
  b <- x$best
  print(data.frame(rank = b$rank, groups = b$nbgroups, rec_groups = b$nbspecRec,
                   distance = signif(b$dist, 4), proba = signif(b$proba, 3),
                   slope = signif(b$slope, 3), score = b$asap_score,
                   singletons = b$singletons, largest_groups = b$largest),
        row.names = FALSE)
  invisible(x)
}

#' Delimitation of one ASAP partition
#'
#' @param x an `"asap"` result.
#' @param row.names,optional unused, for compatibility with the generic.
#' @param rank the rank of the partition; 1, the best, by default.
#' @param ... unused.
#' @return A data frame with one row per sample: `label` and `species`, the
#'   group number from 1.
#' @examples
#' fasta <- system.file("extdata", "example.fasta", package = "sorvaten")
#' set.seed(1)
#' head(as.data.frame(asap(fasta), rank = 2))
#' @export
as.data.frame.asap <- function(x, row.names = NULL, optional = FALSE, rank = 1, ...) {
  rank <- check_count(rank, "rank", lower = 1, upper = max(1, ncol(x$groups)))
  if (ncol(x$groups) == 0L) stop("this ASAP result holds no partition", call. = FALSE)
  delimitation_frame(x$labels, x$groups[, rank])
}

#' Plot an ASAP result
#'
#' Two panels: the histogram of pairwise distances with the distances of the
#' best partitions marked, and the ASAP score of every partition against its
#' distance (lower is better), labelled with the number of groups.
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
  parts <- x$partitions
  best <- utils::head(parts, n)
  old <- graphics::par(mfrow = c(1, 2))
  on.exit(graphics::par(old))
  graphics::hist(as.vector(x$distances), breaks = 50, main = "Pairwise distances",
                 xlab = "distance", col = "grey85", border = "grey60", ...)
  graphics::abline(v = best$dist, col = "firebrick", lty = 2)
  graphics::plot(parts$dist, parts$asap_score, pch = 19, col = "grey40", log = "",
                 xlab = "partition distance", ylab = "ASAP score (lower is better)",
                 main = "Partitions")
  graphics::points(best$dist, best$asap_score, pch = 19, col = "firebrick")
  graphics::text(best$dist, best$asap_score, labels = best$nbgroups, pos = 4, cex = 0.8)
  invisible(x)
}
