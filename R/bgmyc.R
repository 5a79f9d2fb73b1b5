# bGMYC: the GMYC model sampled by Markov chain Monte Carlo over its two
# scaling exponents and the threshold, on one tree or a posterior sample of
# trees.

# One chain on one tree, with its own seed. Returns the samples and, for every
# distinct threshold row that the chain visited, the entity of every tip.
bgmyc_one_tree <- function(args, seed, kinds, settings) {
  set.seed(seed, kind = kinds[1], normal.kind = kinds[2], sample.kind = kinds[3])
  handle <- do.call(.Call, c(list(C_gmyc_setup), args))
  n <- attr(handle, "n_thresh")
  t_bounds <- if (is.null(settings$t_bounds)) c(2, n) else settings$t_bounds
  start <- settings$start
  if (is.na(start[3])) start[3] <- (attr(handle, "stthresh_c") + 1 + n) %/% 2
  start[3] <- min(max(start[3], 1), n)
  run <- .Call(C_bgmyc_mcmc, handle, settings$n_iter, settings$burnin, settings$thin,
               as.double(c(settings$py_bounds, settings$pc_bounds, t_bounds)),
               as.double(settings$tune), as.double(start), as.integer(!settings$verbose))
  rows <- sort(unique(as.integer(run$par[, "t"])))
  entities <- vapply(rows, function(t) .Call(C_gmyc_clusters, handle, t - 1L),
                     integer(length(args[[3]])))
  list(par = run$par, accept = run$accept, rows = rows,
       entities = matrix(entities, ncol = length(rows)),
       times = attr(handle, "ev_times"), labels = args[[3]], null_ll = attr(handle, "null_ll"))
}

bgmyc_tree_task <- function(item, kinds, settings) {
  bgmyc_one_tree(item$args, item$seed, kinds, settings)
}

# Tips joined when their co-assignment probability reaches the cutoff, by
# single linkage: the connected groups of that graph.
linked_groups <- function(prob, cutoff) {
  # the cells at or above the cutoff, by columns, above the diagonal
  n <- nrow(prob)
  cells <- which(prob >= cutoff) - 1
  row <- cells %% n + 1
  col <- cells %/% n + 1
  above <- row < col
  components(n, as.integer(row[above]), as.integer(col[above]))
}

#' Bayesian GMYC species delimitation
#'
#' Samples the single-threshold GMYC model (see [gmyc()]) by a
#' Metropolis-Hastings chain over its two scaling exponents (`py` for the Yule
#' part, `pc` for the coalescent part) and the threshold, after Reid and
#' Carstens (2012). The priors are flat within the bounds; the exponents are
#' proposed from gamma distributions centred on their current values and the
#' threshold row by a rounded normal step. Given a posterior sample of trees
#' (`multiPhylo`), one independent chain runs on every tree and the samples are
#' pooled, so that the result also reflects the uncertainty of the tree.
#'
#' Results follow R's seed: before the chains start, one seed per tree is drawn
#' from the session's generator (or from `set.seed(seed)` when `seed` is
#' given), and each chain starts with `set.seed()` of its own seed under the
#' session's generator kinds. When `parallel` is `TRUE` and the \pkg{future}
#' package is installed, the trees are cut into one chunk per worker of the
#' current [future::plan()] and each chunk runs as one future, so the chains
#' can be spread over cores or machines; otherwise they run in a plain loop.
#' Both give identical results, and both leave the session's generator as it
#' was after drawing the seeds.
#'
#' GMYC and bGMYC can disagree: GMYC reports the single best threshold, while
#' bGMYC averages over thresholds and exponents (and trees), so its point
#' delimitation joins samples that are together in most of the posterior.
#'
#' @param tree An ultrametric, binary, rooted `phylo` tree, a `multiPhylo`
#'   sample of such trees with the same tips (e.g. from [ape::read.nexus()]),
#'   or the path of a Newick or NEXUS file.
#' @param n_iter Iterations per chain. Default 50000 (about 2 seconds on a
#'   1000-tip tree); lengthen the chain when the sampled thresholds in
#'   `samples` have not settled.
#' @param burnin Iterations discarded at the start of each chain. Default
#'   10000 (a fifth of the default chain).
#' @param thin Keep every `thin`-th iteration after the burn-in. Default 100,
#'   which leaves 400 nearly independent samples per chain.
#' @param py_bounds,pc_bounds Open bounds of the flat priors on the Yule and
#'   coalescent exponents. Default `c(0, 2)` each: 1 is the plain Yule and
#'   coalescent model, and values far above 2 are not plausible for either.
#' @param t_bounds Bounds of the threshold as a 1-based row of the sorted
#'   event list (row 1 is the root). Default `NULL`: every row after the root.
#' @param tune Gamma shapes of the `py` and `pc` proposals (larger shapes give
#'   smaller steps) and the standard deviation of the threshold step in rows.
#'   Default `c(20, 10, 5)`, which moves all three parameters: on the bundled
#'   example tree the acceptance rates are about 0.85, 0.5 and 0.3.
#' @param start Starting `py`, `pc` and threshold row. Default `c(1, 0.5, NA)`;
#'   `NA` starts the threshold in the middle of the candidate rows.
#' @param cutoff Co-assignment probability at which two tips are put in the
#'   same species in the point delimitation (joined by single linkage).
#'   Default 0.5: together in the majority of the samples.
#' @param parallel Spread the trees of a `multiPhylo` over the workers of the
#'   current [future::plan()] when \pkg{future} is installed (default `TRUE`).
#' @param seed `NULL` (the default) draws the chains' seeds from R's generator
#'   as it stands; a whole number draws them from `set.seed(seed)` and leaves
#'   the session's generator untouched.
#' @param verbose Print each chain's progress and acceptance rates (default
#'   `FALSE`).
#' @param tolerance Ultrametric tolerance, as in [gmyc()].
#' @return An object of class `"bgmyc"`: a list with
#'   \item{method, n_species, delimitation}{`"bGMYC"`, the number of species
#'     of the point delimitation, and that delimitation: one row per tip in the
#'     order of the (first) tree's tip labels, `label` and `species`;}
#'   \item{samples}{one row per kept sample: `tree`, `py`, `pc`, `t` (row),
#'     `threshold` (the threshold's age), `loglik`, `species` (entities at
#'     the sampled threshold);}
#'   \item{accept}{acceptance rates of `py`, `pc` and `t`, one row per tree;}
#'   \item{species}{the posterior distribution of the number of species: a
#'     data frame of `species` and `probability`;}
#'   \item{coassignment}{the matrix of pairwise co-assignment probabilities:
#'     the share of the pooled samples in which two tips fall in the same
#'     entity at the sampled threshold;}
#'   \item{cutoff, settings}{the cutoff and the chain settings;}
#'   \item{tree}{the (first) tree, which orders the co-assignment plot.}
#' @references Reid N.M. and Carstens B.C. (2012) Phylogenetic estimation
#'   error can decrease the accuracy of species delimitation: a Bayesian
#'   implementation of the general mixed Yule-coalescent model. BMC
#'   Evolutionary Biology 12:196. \doi{10.1186/1471-2148-12-196}
#' @examples
#' tree <- ape::read.tree(system.file("extdata", "example_tree.nwk", package = "sorvaten"))
#' set.seed(1)
#' fit <- bgmyc(tree, n_iter = 5000, burnin = 1000, thin = 20)
#' fit
#' head(as.data.frame(fit))
#' plot(fit)
#' @export
bgmyc <- function(tree, n_iter = 50000, burnin = 10000, thin = 100,
                  py_bounds = c(0, 2), pc_bounds = c(0, 2), t_bounds = NULL,
                  tune = c(20, 10, 5), start = c(1, 0.5, NA), cutoff = 0.5,
                  parallel = TRUE, seed = NULL, verbose = FALSE, tolerance = 1e-5) {
  enter("bgmyc")
  n_iter <- check_count(n_iter, lower = 1)
  burnin <- check_count(burnin, upper = n_iter - 1)
  thin <- check_count(thin, lower = 1)
  if ((n_iter - burnin) %/% thin < 1L) {
    abort("`n_iter`, `burnin` and `thin` leave no sample to keep")
  }
  check_bounds <- function(x, arg) {
    if (!is.numeric(x) || length(x) != 2L || anyNA(x) || !(x[1] < x[2])) {
      arg_fail(arg, "two numbers, lower below upper")
    }
    as.double(x)
  }
  py_bounds <- check_bounds(py_bounds, "py_bounds")
  pc_bounds <- check_bounds(pc_bounds, "pc_bounds")
  if (!is.null(t_bounds)) t_bounds <- check_bounds(t_bounds, "t_bounds")
  if (!is.numeric(tune) || length(tune) != 3L || anyNA(tune) || any(!is.finite(tune)) || any(tune <= 0)) {
    arg_fail("tune", "three positive numbers")
  }
  if (!(is.numeric(start) || all(is.na(start))) || length(start) != 3L || anyNA(start[1:2]) ||
      any(!is.finite(start[1:2])) || any(start[1:2] <= 0) ||
      (!is.na(start[3]) && (start[3] < 1 || start[3] != round(start[3])))) {
    arg_fail("start", "positive py and pc and a whole threshold row (or NA)")
  }
  cutoff <- check_number(cutoff, lower = 0, upper = 1, lower_open = TRUE)
  parallel <- check_flag(parallel)
  seed <- check_seed(seed)
  verbose <- check_flag(verbose)
  tolerance <- check_number(tolerance, lower = 0)

  parts <- gmyc_trees_parts(as_trees(tree, "tree"), tolerance)
  labels <- parts[[1L]]$tree$tip.label
  settings <- list(n_iter = n_iter, burnin = burnin, thin = thin, py_bounds = py_bounds,
                   pc_bounds = pc_bounds, t_bounds = t_bounds, tune = as.double(tune),
                   start = as.double(start), verbose = verbose, seed = seed)

  # One seed per chain from the session's generator, drawn before any chain
  # runs, so that the chains do not depend on how they are spread.
  seeds <- with_seed(seed, sample.int(.Machine$integer.max, length(parts)))
  kinds <- RNGkind()
  items <- lapply(seq_along(parts), function(i) list(args = parts[[i]]$args, seed = seeds[i]))
  runs <- run_routine(over_trees(items, bgmyc_tree_task, kinds, settings, parallel = parallel))
  fit <- bgmyc_pool(runs, labels, cutoff, settings)
  fit$tree <- parts[[1L]]$tree
  fit
}

# Pools the chains: samples, the posterior of the number of species, the
# co-assignment probabilities and the point delimitation.
bgmyc_pool <- function(runs, labels, cutoff, settings) {
  samples <- vector("list", length(runs))
  entities <- vector("list", length(runs))
  visits <- vector("list", length(runs))
  for (k in seq_along(runs)) {
    run <- runs[[k]]
    t <- as.integer(run$par[, "t"])
    column <- match(t, run$rows)
    species <- apply(run$entities, 2L, max)[column]
    samples[[k]] <- data.frame(tree = k, py = run$par[, "py"], pc = run$par[, "pc"], t = t,
                               threshold = -run$times[t], loglik = run$par[, "loglik"],
                               lr = 2 * (run$par[, "loglik"] - run$null_ll), species = species)
    entities[[k]] <- run$entities[match(labels, run$labels), , drop = FALSE]
    visits[[k]] <- tabulate(column, length(run$rows))
  }
  samples <- do.call(rbind, samples)
  # each visited threshold row counts as often as the chain sampled it
  prob <- coassignment_matrix(do.call(cbind, entities), labels, unlist(visits))
  counts <- table(samples$species)
  delimitation <- delimitation_frame(labels, linked_groups(prob, cutoff))
  fit <- structure(list(
    method = "bGMYC",
    n_species = max(delimitation$species),
    delimitation = delimitation,
    samples = samples,
    accept = do.call(rbind, lapply(runs, function(r) stats::setNames(r$accept, c("py", "pc", "t")))),
    species = data.frame(species = as.integer(names(counts)),
                         probability = as.vector(counts) / nrow(samples)),
    coassignment = prob,
    cutoff = cutoff,
    settings = settings
  ), class = "bgmyc")
  conclude(fit, delimitation, bgmyc_verdict(fit, max(delimitation$species)))
}

#' Print, summarise and extract a bGMYC result
#'
#' `print()` gives the chains' acceptance rates, the posterior mode and 95%
#' interval of the number of species, and the size of the point delimitation;
#' `summary()` adds posterior summaries of the parameters; `as.data.frame()`
#' gives the point delimitation.
#'
#' @param x,object A `"bgmyc"` object from [bgmyc()].
#' @param row.names,optional Not used (part of the generic).
#' @param ... Not used; `as.data.frame()` refuses unknown arguments.
#' @return `print()` returns `x` invisibly; `summary()` an object of class
#'   `"summary.bgmyc"`; `as.data.frame()` the point delimitation, one row per
#'   tip: `label` and `species`.
#' @examples
#' tree <- ape::read.tree(system.file("extdata", "example_tree.nwk", package = "sorvaten"))
#' fit <- bgmyc(tree, n_iter = 5000, burnin = 1000, thin = 20, seed = 1)
#' fit
#' summary(fit)
#' head(as.data.frame(fit))
#' @export
print.bgmyc <- function(x, ...) {
  s <- x$samples
  mode <- x$species$species[which.max(x$species$probability)]
  range <- count_interval(s$species)
  cat("Bayesian GMYC species delimitation\n")
  cat(sprintf("  trees: %d, samples: %d, tips: %d\n", nrow(x$accept), nrow(s), nrow(x$delimitation)))
  cat(sprintf("  acceptance rates (py / pc / t): %.3f / %.3f / %.3f\n",
              mean(x$accept[, 1]), mean(x$accept[, 2]), mean(x$accept[, 3])))
  cat(sprintf("  species: mode %d, 95%% interval %d to %d\n", mode, range[1], range[2]))
  best <- if (is.data.frame(x$best_split)) x$best_split else x$delimitation
  cat(sprintf("  point delimitation (co-assignment >= %g): %d species\n", x$cutoff,
              max(best$species)))
  if (!is.null(x$verdict)) {
    cat(sprintf("  Conclusion: %d species (%s; see ?verdicts)\n", x$n_species, x$verdict$text))
  }
  stuck <- colMeans(x$accept) < 0.01
  if (any(stuck)) {
    cat(sprintf(paste("  The chain barely moves in %s (acceptance below 0.01): the samples do not",
                      "describe the posterior; check the tree for identical sequences, or change `tune`.\n"),
                paste(c("py", "pc", "t")[stuck], collapse = ", ")))
  }
  invisible(x)
}

#' @rdname print.bgmyc
#' @export
summary.bgmyc <- function(object, ...) {
  s <- object$samples
  stats <- t(sapply(s[c("py", "pc", "threshold", "species", "loglik")], function(v) {
    c(mean = mean(v), stats::quantile(v, c(0.025, 0.5, 0.975), names = FALSE))
  }))
  colnames(stats) <- c("mean", "2.5%", "50%", "97.5%")
  structure(list(fit = object, parameters = stats), class = "summary.bgmyc")
}

#' @rdname print.bgmyc
#' @export
print.summary.bgmyc <- function(x, ...) {
  print(x$fit)
  cat("\nPosterior summaries:\n")
  print(signif(x$parameters, 4))
  cat("\nNumber of species:\n")
  print(x$fit$species, row.names = FALSE, digits = 3)
  invisible(x)
}

#' @rdname print.bgmyc
#' @export
as.data.frame.bgmyc <- function(x, row.names = NULL, optional = FALSE, ...) {
  check_dots_empty(..., fn = "as.data.frame.bgmyc()")
  x$delimitation
}

#' Plot a bGMYC result
#'
#' `which = "coassignment"` (the default) draws the matrix of pairwise
#' co-assignment probabilities with the samples in the order of the
#' ladderized tree, labelled (up to 150 samples), with a colour key, and the
#' species of the point delimitation outlined along the diagonal.
#' `which = "species"` draws the posterior distribution of the number of
#' species.
#'
#' @param x A `"bgmyc"` object.
#' @param which `"coassignment"` (default) or `"species"`.
#' @param show_tip_labels Label the samples of the matrix (by default up to
#'   150), as `show_tip_labels` does in the other plot methods. The former
#'   name `show_labels` still works, with a warning.
#' @param ... Further arguments for [graphics::image()] or
#'   [graphics::barplot()].
#' @return `x`, invisibly.
#' @examples
#' tree <- ape::read.tree(system.file("extdata", "example_tree.nwk", package = "sorvaten"))
#' fit <- bgmyc(tree, n_iter = 5000, burnin = 1000, thin = 20, seed = 1)
#' plot(fit)
#' plot(fit, which = "species")
#' @export
plot.bgmyc <- function(x, which = c("coassignment", "species"), show_tip_labels = NULL, ...) {
  which <- check_choice(which, c("coassignment", "species"), "which")
  dots <- list(...)
  if ("show_labels" %in% names(dots)) {
    warning("plot.bgmyc(): `show_labels` is now called `show_tip_labels`, as in the other plot methods",
            call. = FALSE)
    if (is.null(show_tip_labels)) show_tip_labels <- dots$show_labels
    dots$show_labels <- NULL
  }
  if (which == "species") {
    do.call(graphics::barplot, c(list(x$species$probability, names.arg = x$species$species,
                      xlab = "number of species", ylab = "posterior probability",
                      main = "bGMYC: number of species", col = "grey70"), dots))
    return(invisible(x))
  }
  order <- tree_tip_order(x$tree, rownames(x$coassignment))
  n <- length(order)
  show_labels <- check_flag(if (is.null(show_tip_labels)) n <= 150L else show_tip_labels,
                            "show_tip_labels")
  p <- x$coassignment[order, order]
  colours <- grDevices::hcl.colors(50, "YlGnBu", rev = TRUE)
  saved <- graphics::par(c("mar", "mfrow", "fig"))
  on.exit(graphics::par(saved))
  label_room <- if (show_labels) max(graphics::strwidth(rownames(p), "inches", cex = 0.6)) / 0.2 + 1 else 1
  graphics::layout(matrix(1:2, 1L), widths = c(6, 1))
  graphics::par(mar = c(label_room, label_room, 3, 0.5))
  do.call(graphics::image, c(list(seq_len(n), seq_len(n), p[, n:1], zlim = c(0, 1), col = colours,
                                  axes = FALSE, xlab = "", ylab = "",
                                  main = "bGMYC co-assignment probability"), dots))
  if (show_labels) {
    cex <- min(0.6, 30 / n + 0.2)
    graphics::axis(1, at = seq_len(n), labels = rownames(p), las = 2, cex.axis = cex, tick = FALSE,
                   line = -0.7)
    graphics::axis(2, at = n:1, labels = rownames(p), las = 2, cex.axis = cex, tick = FALSE,
                   line = -0.7)
  }
  # the point delimitation's species, outlined where their samples are adjacent
  best <- if (is.data.frame(x$best_split)) x$best_split else x$delimitation
  blocks <- species_runs(best$species[match(rownames(p), best$label)])
  graphics::rect(blocks$first - 0.5, n - blocks$last + 0.5, blocks$last + 0.5, n - blocks$first + 1.5,
                 border = "firebrick", lwd = 1.2)
  graphics::box()
  graphics::par(mar = c(label_room, 0.5, 3, 3))
  graphics::image(1, seq(0, 1, length.out = 50), matrix(seq(0, 1, length.out = 50), 1L), col = colours,
                  axes = FALSE, xlab = "", ylab = "")
  graphics::axis(4, las = 1, cex.axis = 0.8)
  graphics::box()
  invisible(x)
}

# The tip labels of `tree` in the order a ladderized plot draws them, from top
# to bottom, restricted to `labels`.
tree_tip_order <- function(tree, labels) {
  if (is.null(tree)) return(seq_along(labels))
  tree <- ape::reorder.phylo(ape::ladderize(tree), "cladewise")
  n_tip <- length(tree$tip.label)
  drawn <- tree$tip.label[tree$edge[tree$edge[, 2L] <= n_tip, 2L]]
  match(rev(drawn), labels)
}
