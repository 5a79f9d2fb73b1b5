# GMYC: the single-threshold generalized mixed Yule-coalescent model.

# Checks an ultrametric, binary, rooted tree and returns the six arguments of
# C_gmyc and C_gmyc_setup: the edge matrix, edge lengths, tip labels, numbers
# of tips and nodes, and the time of every internal node (minus its age, so the
# root has the smallest time and the present is 0).
gmyc_tree_parts <- function(tree, arg = "tree", tolerance = 1e-5) {
  tree <- as_tree(tree, arg)
  n_tip <- length(tree$tip.label)
  if (n_tip < 3L) stop(sprintf("`%s` must have at least 3 tips", arg), call. = FALSE)
  if (n_tip > 4096L) stop(sprintf("`%s` has %d tips; GMYC takes at most 4096", arg, n_tip), call. = FALSE)
  lengths <- tree$edge.length
  if (is.null(lengths)) stop(sprintf("`%s` has no branch lengths", arg), call. = FALSE)
  if (anyNA(lengths) || any(!is.finite(lengths)) || any(lengths < 0)) {
    stop(sprintf("`%s` must have finite, non-negative branch lengths", arg), call. = FALSE)
  }
  if (!ape::is.rooted(tree)) stop(sprintf("`%s` must be rooted", arg), call. = FALSE)
  if (!ape::is.binary(tree)) {
    stop(sprintf("`%s` must be binary (use ape::multi2di() to resolve polytomies)", arg), call. = FALSE)
  }
  depths <- ape::node.depth.edgelength(tree)[seq_len(n_tip)]
  spread <- max(depths) - min(depths)
  if (!(max(depths) > 0) || spread > tolerance * max(depths)) {
    stop(sprintf("`%s` must be ultrametric (root-to-tip distances differ by %.3g%%)", arg,
                 100 * spread / max(max(depths), .Machine$double.xmin)), call. = FALSE)
  }
  edge <- tree$edge
  storage.mode(edge) <- "integer"
  list(tree = tree,
       args = list(edge, as.double(lengths), as.character(tree$tip.label), n_tip,
                   n_tip + tree$Nnode, -unname(ape::branching.times(tree))))
}

#' GMYC species delimitation
#'
#' Fits the single-threshold generalized mixed Yule-coalescent (GMYC) model of
#' Pons et al. (2006), as generalised by Monaghan et al. (2009), to an
#' ultrametric gene tree. Every internal node is an event; a threshold time
#' splits them into speciation events of a Yule process among species (older
#' than the threshold) and coalescent events inside clusters (the threshold and
#' younger). The model is fitted at every internal node's time, with the two
#' scaling exponents found by a simplex search and the two rates in closed
#' form, and the best fit is tested against the null model of one coalescent
#' for the whole tree with a likelihood-ratio test on 2 degrees of freedom.
#'
#' @param tree An ultrametric, binary, rooted `phylo` tree (or the path of a
#'   Newick file), with 3 to 4096 tips. Resolve polytomies first, e.g. with
#'   [ape::multi2di()].
#' @param tolerance Largest relative spread of the root-to-tip distances for
#'   the tree to count as ultrametric. The default `1e-5` accepts trees whose
#'   branch lengths were rounded when written to a file.
#' @return An object of class `"gmyc"`: a list with
#'   \item{likelihood}{log-likelihoods of the null model and of the best GMYC
#'     fit;}
#'   \item{lr, p.value}{the likelihood ratio (never below 0) and its chi-square
#'     tail probability with 2 degrees of freedom;}
#'   \item{threshold, threshold_age}{the best threshold as a time (minus the
#'     age before the present) and as an age;}
#'   \item{clusters, entities}{the number of clusters at the threshold, and of
#'     clusters plus singletons (the delimited species);}
#'   \item{delimitation}{one row per tip: `label`, `species` (1 up; clusters
#'     first, then singletons in tip order);}
#'   \item{profile}{one row per threshold row: `row` (0-based), `time`, `age`,
#'     `loglik`, `clusters`, `lambda_div`, `lambda_coa`, `p_div`, `p_coa`. Row 0
#'     holds the null model (its rate and exponent in `lambda_div` and
#'     `p_div`); rows tied with the root are `NA`;}
#'   \item{tree, raw}{the tree and the routine's raw result.}
#' @references Pons J. et al. (2006) Sequence-based species delimitation for
#'   the DNA taxonomy of undescribed insects. Systematic Biology 55:595-609.
#'   Monaghan M.T. et al. (2009) Accelerated species inventory on Madagascar
#'   using coalescent-based models of species delineation. Systematic Biology
#'   58:298-311.
#' @seealso [bgmyc()] for the Bayesian form over the posterior of thresholds.
#' @examples
#' tree <- ape::read.tree(system.file("extdata", "example_tree.nwk", package = "sorvaten"))
#' fit <- gmyc(tree)
#' fit
#' head(as.data.frame(fit))
#' plot(fit)
#' @export
gmyc <- function(tree, tolerance = 1e-5) {
  tolerance <- check_number(tolerance, lower = 0)
  parts <- gmyc_tree_parts(tree, "tree", tolerance)
  raw <- do.call(.Call, c(list(C_gmyc), parts$args))
  times <- sort(parts$args[[6]])
  profile <- data.frame(row = seq_along(times) - 1L, time = times, age = -times,
                        loglik = raw$thresh_ll, clusters = raw$thresh_K,
                        lambda_div = raw$thresh_lam_div, lambda_coa = raw$thresh_lam_coa,
                        p_div = raw$thresh_p_div, p_coa = raw$thresh_p_coa)
  structure(list(
    method = "single",
    likelihood = c(null = raw$likelihood.null, gmyc = raw$likelihood.gmyc),
    lr = raw$likelihood.ratio,
    p.value = raw$p.value,
    threshold = raw$threshold,
    threshold_age = -raw$threshold,
    clusters = raw$clusters,
    entities = raw$entities,
    delimitation = delimitation_frame(parts$tree$tip.label, raw$cluster.tips),
    profile = profile,
    tree = parts$tree,
    raw = raw
  ), class = "gmyc")
}

#' @export
print.gmyc <- function(x, ...) {
  singletons <- x$entities - x$clusters
  cat("GMYC species delimitation (single threshold)\n")
  cat(sprintf("  tips:                        %d\n", nrow(x$delimitation)))
  cat(sprintf("  log-likelihood, null model:  %.4f\n", x$likelihood[["null"]]))
  cat(sprintf("  log-likelihood, GMYC model:  %.4f\n", x$likelihood[["gmyc"]]))
  cat(sprintf("  likelihood ratio:            %.4f (p = %.4g)\n", x$lr, x$p.value))
  cat(sprintf("  threshold:                   age %.6g (time %.6g)\n", x$threshold_age, x$threshold))
  cat(sprintf("  species:                     %d (%d clusters, %d singletons)\n",
              x$entities, x$clusters, singletons))
  invisible(x)
}

#' @export
summary.gmyc <- function(object, ...) {
  sizes <- table(object$delimitation$species)
  best <- object$profile[order(-object$profile$loglik), , drop = FALSE]
  best <- best[is.finite(best$loglik) & best$row > 0, c("row", "age", "loglik", "clusters")]
  structure(list(fit = object, sizes = as.vector(sizes), top = utils::head(best, 5L)),
                 class = "summary.gmyc")
}

#' @export
print.summary.gmyc <- function(x, ...) {
  print(x$fit)
  cat("\nSpecies sizes (number of tips):\n")
  print(table(size = x$sizes))
  cat("\nBest thresholds:\n")
  print(x$top, row.names = FALSE)
  invisible(x)
}

#' @export
as.data.frame.gmyc <- function(x, ...) x$delimitation

#' Plot a GMYC fit
#'
#' `which = "ltt"` draws the lineage-through-time curve of the tree (lineages
#' on a log scale against the age of each event) with the threshold marked;
#' `which = "likelihood"` draws the GMYC log-likelihood at every threshold,
#' with the null model as a horizontal line.
#'
#' @param x A `"gmyc"` object.
#' @param which `"ltt"` (default) or `"likelihood"`.
#' @param ... Further arguments for [graphics::plot()].
#' @return `x`, invisibly.
#' @examples
#' tree <- ape::read.tree(system.file("extdata", "example_tree.nwk", package = "sorvaten"))
#' fit <- gmyc(tree)
#' plot(fit)
#' plot(fit, which = "likelihood")
#' @export
plot.gmyc <- function(x, which = c("ltt", "likelihood"), ...) {
  which <- match.arg(which)
  p <- x$profile
  if (which == "ltt") {
    lineages <- seq_len(nrow(p)) + 1L
    graphics::plot(c(p$age, 0), c(lineages, utils::tail(lineages, 1L)), type = "s", log = "y",
                   xlim = rev(range(c(p$age, 0))), xlab = "age (time before present)",
                   ylab = "lineages", main = "Lineages through time", ...)
    graphics::abline(v = x$threshold_age, col = "red", lty = 2)
    graphics::legend("topleft", legend = sprintf("threshold: %d species", x$entities),
                     col = "red", lty = 2, bty = "n")
  } else {
    ok <- is.finite(p$loglik)
    graphics::plot(p$age[ok], p$loglik[ok], type = "l", xlim = rev(range(p$age)),
                   xlab = "threshold age", ylab = "log-likelihood", main = "GMYC likelihood", ...)
    graphics::abline(h = x$likelihood[["null"]], col = "grey50", lty = 3)
    graphics::abline(v = x$threshold_age, col = "red", lty = 2)
  }
  invisible(x)
}
