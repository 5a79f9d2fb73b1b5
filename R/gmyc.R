# GMYC: the single-threshold generalized mixed Yule-coalescent model.

# Checks an ultrametric, binary, rooted tree and returns the six arguments of
# C_gmyc and C_gmyc_setup: the edge matrix, edge lengths, tip labels, numbers
# of tips and nodes, and the time of every internal node (minus its age, so the
# root has the smallest time and the present is 0). Ties from identical
# sequences are counted in `ties` for the caller to warn about.
gmyc_tree_parts <- function(tree, arg = "tree", tolerance = 1e-5) {
  n_tip <- length(tree$tip.label)
  if (n_tip < 3L) abort(sprintf("`%s` must have at least 3 tips", arg))
  lengths <- tree$edge.length
  if (is.null(lengths)) abort(sprintf("`%s` has no branch lengths; GMYC needs a dated (ultrametric) tree", arg))
  if (anyNA(lengths) || any(!is.finite(lengths)) || any(lengths < 0)) {
    abort(sprintf("`%s` must have finite, non-negative branch lengths", arg))
  }
  root_children <- sum(tree$edge[, 1L] == n_tip + 1L)
  if (root_children > 2L) {
    abort(sprintf(paste("`%s` must be rooted: its root has %d children (a basal polytomy, as an",
                        "unrooted tree has); root it on an outgroup with ape::root(), or resolve",
                        "the polytomy with ape::multi2di()"), arg, root_children))
  }
  if (!ape::is.binary(tree)) {
    abort(sprintf("`%s` must be binary: resolve its polytomies with ape::multi2di()", arg))
  }
  depths <- ape::node.depth.edgelength(tree)[seq_len(n_tip)]
  height <- max(depths)
  if (!(height > 0)) {
    abort(sprintf("`%s` has height zero (every tip sits at the root); GMYC needs a dated tree with branch lengths", arg))
  }
  spread <- height - min(depths)
  if (spread > tolerance * height) {
    abort(sprintf(paste("`%s` must be ultrametric (root-to-tip distances differ by %.3g%%): GMYC",
                        "needs a dated tree, e.g. from BEAST, ape::chronos() or phangorn::upgma();",
                        "if the differences come from rounding, raise `tolerance`"),
                  arg, 100 * spread / height))
  }
  times <- -unname(ape::branching.times(tree))
  edge <- tree$edge
  storage.mode(edge) <- "integer"
  list(tree = tree,
       args = list(edge, as.double(lengths), as.character(tree$tip.label), n_tip,
                   n_tip + tree$Nnode, times),
       ties = c(zero_tips = sum(lengths[edge[, 2L] <= n_tip] <= tolerance * height),
                present_nodes = sum(-times <= tolerance * height)))
}

# The parts of every tree of `trees` (the `tree` argument): checked one by one,
# with the same tips, and a warning for those that hold identical sequences.
gmyc_trees_parts <- function(trees, tolerance) {
  parts <- lapply(seq_along(trees), function(i) {
    gmyc_tree_parts(trees[[i]], tree_name("tree", i, length(trees)), tolerance)
  })
  check_same_tips(lapply(parts, `[[`, "tree"), "tree")
  warn_ties(t(vapply(parts, `[[`, numeric(2), "ties")), "tree", length(trees))
  parts
}

# Identical sequences give zero-length tip branches and nodes at age zero
# (tied with the present), on which the coalescent rate and so the likelihood
# grow without bound. Ties between older nodes are harmless and not counted.
warn_ties <- function(ties, arg, n_trees = 1L) {
  ties <- matrix(ties, ncol = 2L)
  affected <- ties[, 1L] > 0
  if (!any(affected)) return(invisible())
  counts <- c(max(ties[affected, 1L]), max(ties[affected, 2L]))
  what <- sprintf("%d zero-length tip branch%s (%s at age zero)", counts[1],
                  if (counts[1] == 1) "" else "es", plural(counts[2], "node"))
  where <- if (n_trees > 1L) sprintf("%d of the %d trees in `%s` have up to %s", sum(affected), n_trees, arg, what)
           else sprintf("`%s` has %s", arg, what)
  warn(sprintf(paste("%s, as identical sequences give; the GMYC likelihood and its test are not",
                     "reliable on them: collapse identical haplotypes first (collapse_haplotypes())"), where))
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
#' The delimitation is always the maximum-likelihood one. When the test does
#' not reject the one-species model at level `alpha`, `significant` is
#' `FALSE` and `print()` says that the delimitation is not supported.
#'
#' Given many trees (a `multiPhylo`, e.g. bootstrap trees or a posterior
#' sample read with [ape::read.nexus()]), GMYC is fitted on every tree: the
#' result describes the summary tree (`summary_tree`) as for one tree, and
#' adds the number of species on every tree, its 95% interval and the
#' co-assignment matrix of the samples over the trees. When \pkg{future} is
#' installed and `parallel` is `TRUE`, each worker of the current
#' [future::plan()] fits one chunk of the trees, so the same call runs on the
#' cores of one machine or on a cluster; the result does not depend on the
#' plan.
#'
#' @param tree An ultrametric, binary, rooted `phylo` tree with at least 3
#'   tips, a `multiPhylo` of such trees with the same tips, or the path of a
#'   Newick or NEXUS file. Resolve polytomies first, e.g. with
#'   [ape::multi2di()]; collapse identical sequences first (see
#'   [collapse_haplotypes()]): their zero-length branches give a warning.
#' @param alpha Level of the likelihood-ratio test. Default 0.05, the level at
#'   which Pons et al. (2006) and Monaghan et al. (2009) accept the GMYC model
#'   over the single coalescent.
#' @param tolerance Largest relative spread of the root-to-tip distances for
#'   the tree to count as ultrametric. The default `1e-5` accepts trees whose
#'   branch lengths were rounded when written to a file.
#' @param summary_tree With many trees, the tree (index or name) whose
#'   delimitation is the result's; default the first.
#' @param parallel With many trees, spread them over the workers of the
#'   current [future::plan()] when \pkg{future} is installed (default `TRUE`).
#' @return An object of class `"gmyc"`: a list with
#'   \item{method, n_species, delimitation}{`"GMYC"`, the number of delimited
#'     species (clusters plus singletons) and the delimitation: one row per
#'     tip in the order of `tree$tip.label`, `label` and `species` (integers
#'     from 1 in order of first appearance);}
#'   \item{alpha, significant}{the level, and whether the test rejects the
#'     one-species model at that level;}
#'   \item{likelihood}{log-likelihoods of the null model and of the best GMYC
#'     fit;}
#'   \item{lr, p_value}{the likelihood ratio (never below 0) and its chi-square
#'     tail probability with 2 degrees of freedom;}
#'   \item{threshold, threshold_age}{the best threshold as a time (minus the
#'     age before the present) and as an age;}
#'   \item{clusters, entities}{the number of clusters at the threshold, and of
#'     clusters plus singletons (the delimited species);}
#'   \item{profile}{one row per threshold row: `row` (0-based), `time`, `age`,
#'     `loglik`, `clusters`, `lambda_div`, `lambda_coa`, `p_div`, `p_coa`. Row 0
#'     holds the null model (its rate and exponent in `lambda_div` and
#'     `p_div`); rows tied with the root are `NA`;}
#'   \item{zero_length_tips}{the number of zero-length tip branches: when
#'     above 0 (identical sequences), the likelihoods and the test are not
#'     reliable, and `print()` says so instead of a verdict;}
#'   \item{tree, raw}{the tree and the routine's raw result;}
#'   \item{trees, species_interval, coassignment, summary_tree}{with many
#'     trees only: one row per tree (`tree`, `n_species`, `clusters`, `lr`,
#'     `p_value`, `significant`, `threshold_age`), the 95% interval of the
#'     number of species over the trees, the share of trees in which two
#'     samples are in the same species (rows and columns in the summary
#'     tree's tip order), and the index of the summary tree.}
#' @references Pons J. et al. (2006) Sequence-based species delimitation for
#'   the DNA taxonomy of undescribed insects. Systematic Biology 55:595-609.
#'   \doi{10.1080/10635150600852011}
#'
#'   Monaghan M.T. et al. (2009) Accelerated species inventory on Madagascar
#'   using coalescent-based models of species delineation. Systematic Biology
#'   58:298-311. \doi{10.1093/sysbio/syp027}
#' @seealso [bgmyc()] for the Bayesian form over the posterior of thresholds;
#'   [plot.gmyc()].
#' @examples
#' tree <- ape::read.tree(system.file("extdata", "example_tree.nwk", package = "sorvaten"))
#' fit <- gmyc(tree)
#' fit
#' head(as.data.frame(fit))
#'
#' # many trees: here the example tree with its branch lengths jittered
#' set.seed(1)
#' trees <- lapply(1:5, function(i) {
#'   t <- tree
#'   t$edge.length <- t$edge.length * runif(length(t$edge.length), 0.9, 1.1)
#'   ape::chronopl(t, lambda = 0)   # make it ultrametric again
#' })
#' class(trees) <- "multiPhylo"
#' many <- gmyc(trees)
#' many$trees
#' @export
gmyc <- function(tree, alpha = 0.05, tolerance = 1e-5, summary_tree = 1, parallel = TRUE) {
  enter("gmyc")
  alpha <- check_number(alpha, "alpha", lower = 0, upper = 1)
  tolerance <- check_number(tolerance, "tolerance", lower = 0)
  parallel <- check_flag(parallel, "parallel")
  trees <- as_trees(tree, "tree")
  summary_tree <- pick_summary_tree(summary_tree, trees)
  parts <- gmyc_trees_parts(trees, tolerance)

  items <- lapply(seq_along(parts), function(i) list(args = parts[[i]]$args, full = i == summary_tree))
  raws <- run_routine(over_trees(items, gmyc_tree_task, parallel = parallel))
  fits <- lapply(seq_along(parts), function(i) gmyc_result(raws[[i]], parts[[i]], alpha))
  fit <- fits[[summary_tree]]
  if (length(fits) > 1L) {
    fit <- add_tree_summary(fit, fits, summary_tree, names(trees),
                            c("n_species", "clusters", "lr", "p_value", "significant", "threshold_age"))
    fit$verdict <- test_verdict(fit, fit$verdict$best_species)
  }
  fit
}

# The fit of one tree; for a tree other than the summary tree, without the
# profile over the thresholds, which the summary of many trees does not use.
gmyc_tree_task <- function(item) {
  raw <- do.call(.Call, c(list(C_gmyc), item$args))
  if (item$full) raw else raw[!startsWith(names(raw), "thresh_")]
}

pick_summary_tree <- function(summary_tree, trees) {
  if (is.character(summary_tree) && length(summary_tree) == 1L && !is.null(names(trees)) &&
      summary_tree %in% names(trees)) {
    return(match(summary_tree, names(trees)))
  }
  if (is.character(summary_tree)) {
    abort(sprintf("`summary_tree`: no tree is named '%s'", summary_tree[1L]))
  }
  check_count(summary_tree, "summary_tree", lower = 1, upper = length(trees))
}

# The result of one tree.
gmyc_result <- function(raw, parts, alpha) {
  times <- sort(parts$args[[6]])
  profile <- if (!is.null(raw$thresh_ll)) {
    data.frame(row = seq_along(times) - 1L, time = times, age = -times,
               loglik = raw$thresh_ll, clusters = raw$thresh_K,
               lambda_div = raw$thresh_lam_div, lambda_coa = raw$thresh_lam_coa,
               p_div = raw$thresh_p_div, p_coa = raw$thresh_p_coa)
  }
  delimitation <- delimitation_frame(parts$tree$tip.label, raw$cluster.tips)
  fit <- structure(list(
    method = "GMYC",
    n_species = max(delimitation$species),
    delimitation = delimitation,
    alpha = alpha,
    significant = raw$p.value < alpha,
    likelihood = c(null = raw$likelihood.null, gmyc = raw$likelihood.gmyc),
    lr = raw$likelihood.ratio,
    p_value = raw$p.value,
    threshold = raw$threshold,
    threshold_age = -raw$threshold,
    clusters = raw$clusters,
    entities = raw$entities,
    profile = profile,
    zero_length_tips = unname(parts$ties[["zero_tips"]]),
    tree = parts$tree,
    raw = raw
  ), class = "gmyc")
  conclude(fit, delimitation, test_verdict(fit, max(delimitation$species)))
}

#' Print, summarise and extract a GMYC fit
#'
#' `print()` gives the likelihoods, the test and its verdict at the fit's
#' `alpha`, the threshold (as an age) and the number of species; `summary()`
#' adds the species sizes and the best thresholds; `as.data.frame()` gives the
#' delimitation.
#'
#' @param x,object A `"gmyc"` object from [gmyc()].
#' @param alpha Level of the test for the verdict; by default the one the fit
#'   was made with.
#' @param row.names,optional Not used (part of the generic).
#' @param ... Not used; `as.data.frame()` refuses unknown arguments.
#' @return `print()` returns `x` invisibly; `summary()` an object of class
#'   `"summary.gmyc"`; `as.data.frame()` the delimitation, one row per tip in
#'   the order of `tree$tip.label`: `label` and `species`.
#' @examples
#' tree <- ape::read.tree(system.file("extdata", "example_tree.nwk", package = "sorvaten"))
#' fit <- gmyc(tree)
#' print(fit, alpha = 0.01)
#' summary(fit)
#' head(as.data.frame(fit))
#' @export
print.gmyc <- function(x, alpha = x$alpha, ...) {
  alpha <- check_number(alpha, "alpha", lower = 0, upper = 1)
  singletons <- x$entities - x$clusters
  cat("GMYC species delimitation (single threshold)\n")
  cat(sprintf("  tips:                        %d\n", nrow(x$delimitation)))
  cat(sprintf("  log-likelihood, null model:  %.4f\n", x$likelihood[["null"]]))
  cat(sprintf("  log-likelihood, GMYC model:  %.4f\n", x$likelihood[["gmyc"]]))
  cat(sprintf("  likelihood ratio:            %.4f (p = %.4g)\n", x$lr, x$p_value))
  cat(sprintf("  threshold age:               %.6g\n", x$threshold_age))
  cat(sprintf("  best split:                  %d species (%s, %s)\n", x$entities,
              plural(x$clusters, "cluster"), plural(singletons, "singleton")))
  if (isTRUE(x$zero_length_tips > 0)) {
    cat(sprintf(paste("  The tree has %d zero-length tip branch%s (identical sequences): the likelihoods,",
                      "and so the test, are not reliable; collapse identical haplotypes first.\n"),
                x$zero_length_tips, if (x$zero_length_tips == 1) "" else "es"))
  } else if (x$p_value < alpha) {
    cat(sprintf("  The test rejects the one-species model at alpha = %g.\n", alpha))
  } else {
    cat(sprintf(paste("  The test does not reject the one-species model at alpha = %g:",
                      "the %d species above are the best fit, not a supported delimitation.\n"),
                alpha, x$entities))
  }
  concluded <- if (x$p_value < alpha) x$entities else 1L
  cat(sprintf("  Conclusion at alpha = %g: %d species (see ?verdicts).\n", alpha, concluded))
  if (!is.null(x$trees)) print_tree_summary(x, x$trees$p_value < alpha)
  invisible(x)
}

#' @rdname print.gmyc
#' @export
summary.gmyc <- function(object, ...) {
  sizes <- table(object$delimitation$species)
  best <- object$profile[order(-object$profile$loglik), , drop = FALSE]
  best <- best[is.finite(best$loglik) & best$row > 0, c("row", "age", "loglik", "clusters")]
  structure(list(fit = object, sizes = as.vector(sizes), top = utils::head(best, 5L)),
                 class = "summary.gmyc")
}

#' @rdname print.gmyc
#' @export
print.summary.gmyc <- function(x, ...) {
  print(x$fit)
  cat("\nSpecies sizes (number of tips):\n")
  print(table(size = x$sizes))
  cat("\nBest thresholds:\n")
  print(x$top, row.names = FALSE)
  invisible(x)
}

#' @rdname print.gmyc
#' @export
as.data.frame.gmyc <- function(x, row.names = NULL, optional = FALSE, ...) {
  check_dots_empty(..., fn = "as.data.frame.gmyc()")
  x$delimitation
}

#' Plot a GMYC fit
#'
#' `which = "tree"` (the default) draws the ladderized tree with its GMYC
#' clusters coloured (one distinct colour per cluster, singletons in grey) and
#' the threshold marked as a dashed line at its age. `which = "ltt"` draws
#' the lineage-through-time curve of the tree (lineages on a log scale against
#' the age of each event) with the threshold marked; `which = "likelihood"`
#' draws the GMYC log-likelihood at every threshold, with the null model as a
#' horizontal line.
#'
#' @param x A `"gmyc"` object.
#' @param which `"tree"` (default), `"ltt"` or `"likelihood"`.
#' @param show_tip_labels For the tree: draw the tip labels (by default up to
#'   120 tips).
#' @param ... Further arguments for [ape::plot.phylo()] or [graphics::plot()].
#' @return `x`, invisibly.
#' @examples
#' tree <- ape::read.tree(system.file("extdata", "example_tree.nwk", package = "sorvaten"))
#' fit <- gmyc(tree)
#' plot(fit)
#' plot(fit, which = "ltt")
#' plot(fit, which = "likelihood")
#' @export
plot.gmyc <- function(x, which = c("tree", "ltt", "likelihood"), show_tip_labels = NULL, ...) {
  which <- check_choice(which, c("tree", "ltt", "likelihood"), "which")
  p <- x$profile
  verdict <- if (x$significant) "" else sprintf(" (not significant at %g)", x$alpha)
  if (which == "tree") {
    keep_margins()
    best <- if (is.data.frame(x$best_split)) x$best_split else x$delimitation
    title <- if (x$significant) {
      sprintf("GMYC: %d species (%s)", x$entities, plural(x$clusters, "cluster"))
    } else {
      sprintf("GMYC best split: %d species (%s)\nconclusion: one species, test not significant at %g",
              x$entities, plural(x$clusters, "cluster"), x$alpha)
    }
    pp <- draw_species_tree(x$tree, best, show_tip_labels, main = title, ...)
    height <- max(ape::node.depth.edgelength(x$tree))
    at <- pp$xx[length(x$tree$tip.label) + 1L] + height - x$threshold_age
    graphics::abline(v = at, col = "red", lty = 2)
    # the label runs away from the nearer edge of the plot, so that it is never cut
    usr <- graphics::par("usr")
    graphics::mtext(sprintf("threshold age %.3g", x$threshold_age), side = 1, at = at, line = 0.2,
                    col = "red", cex = 0.8, adj = if (at < mean(usr[1:2])) 0 else 1)
  } else if (which == "ltt") {
    lineages <- seq_len(nrow(p)) + 1L
    graphics::plot(c(p$age, 0), c(lineages, utils::tail(lineages, 1L)), type = "s", log = "y",
                   xlim = rev(range(c(p$age, 0))), xlab = "age (time before present)",
                   ylab = "lineages", main = "Lineages through time", ...)
    graphics::abline(v = x$threshold_age, col = "red", lty = 2)
    graphics::legend("topleft", legend = sprintf("threshold: %d species%s", x$entities, verdict),
                     col = "red", lty = 2, bty = "n")
  } else {
    ok <- is.finite(p$loglik)
    graphics::plot(p$age[ok], p$loglik[ok], type = "l", xlim = rev(range(p$age)),
                   xlab = "threshold age", ylab = "log-likelihood", main = "GMYC likelihood", ...)
    graphics::abline(h = x$likelihood[["null"]], col = "grey50", lty = 3)
    graphics::abline(v = x$threshold_age, col = "red", lty = 2)
    graphics::legend("bottomleft", legend = c("null model", "threshold"), col = c("grey50", "red"),
                     lty = c(3, 2), bty = "n")
  }
  invisible(x)
}
