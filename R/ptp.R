# PTP and mPTP: species delimitation on a gene tree under the Poisson tree
# processes, with optional MCMC support values.

#' Species delimitation with the Poisson tree processes (PTP and mPTP)
#'
#' Finds the maximum-likelihood delimitation of species on a rooted gene tree
#' under the Poisson tree process. Branch lengths are treated as exponential
#' waiting times: branches between species (speciation branches) share one
#' rate, and branches inside species (coalescent branches) share one rate for
#' all species (`method = "single"`, PTP) or have one rate per species
#' (`method = "multi"`, mPTP). The best delimitation is tested against the
#' one-species null model with a likelihood-ratio test. Optionally, repeated
#' MCMC runs over delimitations give every inner node a support value: the
#' share of sampled delimitations in which the node separates species.
#'
#' The tree is written to a temporary Newick file with neutral tip and node
#' names (so that any label survives) and read by the package's own reader.
#' A tree whose root has two children is analysed as rooted. A tree whose root
#' has three children is unrooted: it is rooted on the outgroup when one is
#' given, otherwise in the middle of the longest tip branch. Only branches
#' strictly longer than `minbr` count; shorter ones are ignored everywhere.
#'
#' @param tree An [ape::phylo] tree with branch lengths (substitutions per
#'   site), binary except possibly for a basal trichotomy, or the path to a
#'   Newick file (read with [ape::read.tree()]).
#' @param method `"single"` (PTP: one coalescent rate for all species) or
#'   `"multi"` (mPTP: one coalescent rate per species). The default is PTP,
#'   the original model; mPTP copes better with species that differ in
#'   population size or sampling.
#' @param minbr Minimum branch length: only branches strictly longer count.
#'   The default 0.0001 is the mPTP default; it keeps near-zero branches, which
#'   carry no information on rates, out of the likelihood. Choose about one
#'   substitution per alignment length (here 1 / 600 would also be sensible).
#' @param pvalue Significance level of the likelihood-ratio test against the
#'   one-species model. Default 0.001, the PTP/mPTP default, which keeps the
#'   one-species answer unless the evidence for more is strong.
#' @param outgroup `NULL` (default) or tip labels of an outgroup. For an
#'   unrooted tree it places the root on the branch that separates the
#'   outgroup from the rest (the outgroup must be one side of a branch). A
#'   rooted tree keeps its root; there the outgroup is used only for cropping.
#' @param crop If `TRUE`, the outgroup is removed before the analysis (and
#'   its tips are absent from the delimitation). Default `FALSE`.
#' @param seed Seed of the sampler's own 48-bit generator (a whole number);
#'   only the MCMC draws random numbers. `NULL` (default) draws one from R's
#'   generator, so [set.seed()] makes the support values reproducible.
#' @param support If `TRUE`, run the MCMC sampler to estimate support values
#'   of the inner nodes. Default `FALSE`: the delimitation itself needs no
#'   sampling.
#' @param mcmc_steps Steps of each MCMC run. Default 1e6, which takes a
#'   fraction of a second on a tree of 1000 tips; use more for large trees.
#' @param mcmc_burnin Steps discarded at the start of each run; must be
#'   below `mcmc_steps`. Default 1e5 (10 percent of the default steps).
#' @param mcmc_sample Interval, in steps, of the log-likelihood lines that the
#'   sampler prints when `verbose = TRUE`. Default 1e5.
#' @param mcmc_runs Number of independent runs, each with a seed drawn from
#'   `seed`; the supports are their mean. Default 2, so that the agreement of
#'   the runs can be judged (`mcmc_sd` in the result).
#' @param mcmc_credible Probability mass of the interval of species counts
#'   that each run prints. Default 0.95.
#' @param mcmc_start Where each run starts: `"ml"` (default; the
#'   maximum-likelihood delimitation), `"null"` (one species) or `"random"`
#'   (a random delimitation), the latter two to check convergence.
#' @param verbose If `TRUE`, show the console report of the analysis.
#'
#' @return An object of class `"ptp"`, a list with
#'   \describe{
#'   \item{`delimitation`}{data frame with one row per analysed tip: `label`,
#'     `species` (integer from 1). All tips are one species when the test
#'     fails.}
#'   \item{`ml_delimitation`}{the best delimitation found, also when the test
#'     fails, in the same shape.}
#'   \item{`n_species`}{number of species (1 when the test fails).}
#'   \item{`null_logl`, `best_logl`}{log-likelihoods of the one-species model
#'     and of the best delimitation.}
#'   \item{`pvalue`, `lrt_passed`}{the test's p-value (1 or 2 when the best
#'     delimitation is not better than the null model) and its verdict.}
#'   \item{`edge_count`, `total_edges`}{branches longer than `minbr`, and all
#'     branches of the analysed tree.}
#'   \item{`method`, `minbr`, `alpha`, `seed`}{the settings used.}
#'   \item{`support`}{with `support = TRUE`: data frame with one row per
#'     inner node of `tree` (`node`, the ape node number, and `support`; `NA`
#'     for a node that is cropped away).}
#'   \item{`support_tree`}{with `support = TRUE`: a copy of `tree` with the
#'     supports as node labels.}
#'   \item{`asv`}{with `support = TRUE`: the average support of the
#'     maximum-likelihood delimitation in each run (`seed`, `asv`).}
#'   \item{`tree`}{the input tree.}
#'   }
#'
#' @references Zhang, J., Kapli, P., Pavlidis, P. and Stamatakis, A. (2013) A
#'   general species delimitation method with applications to phylogenetic
#'   placements. *Bioinformatics* 29, 2869--2876.
#'
#'   Kapli, P., Lutteropp, S., Zhang, J., Kobert, K., Pavlidis, P.,
#'   Stamatakis, A. and Flouri, T. (2017) Multi-rate Poisson tree processes
#'   for single-locus species delimitation under maximum likelihood and Markov
#'   chain Monte Carlo. *Bioinformatics* 33, 1630--1638.
#'
#' @examples
#' tree <- ape::read.tree(system.file("extdata", "example_tree.nwk", package = "sorvaten"))
#' fit <- ptp(tree, method = "multi")
#' fit
#' head(as.data.frame(fit))
#'
#' # support values from two short MCMC runs
#' fit2 <- ptp(tree, method = "multi", support = TRUE, seed = 1,
#'             mcmc_steps = 1e5, mcmc_burnin = 1e4)
#' summary(fit2)
#' @export
ptp <- function(tree, method = c("single", "multi"), minbr = 0.0001, pvalue = 0.001,
                outgroup = NULL, crop = FALSE, seed = NULL, support = FALSE,
                mcmc_steps = 1e6, mcmc_burnin = 1e5, mcmc_sample = 1e5, mcmc_runs = 2L,
                mcmc_credible = 0.95, mcmc_start = c("ml", "null", "random"), verbose = FALSE) {
  tree <- as_tree(tree, "tree")
  method <- match.arg(method)
  minbr <- check_number(minbr, "minbr")
  pvalue <- check_number(pvalue, "pvalue", lower = 0, upper = 1)
  crop <- check_flag(crop, "crop")
  support <- check_flag(support, "support")
  verbose <- check_flag(verbose, "verbose")
  ptp_check_tree(tree)
  tip_ids <- paste0("t", seq_along(tree$tip.label))
  outgroup_text <- ptp_outgroup(outgroup, tree, tip_ids, crop)
  if (support) {
    mcmc_steps <- check_count(mcmc_steps, "mcmc_steps", lower = 1)
    mcmc_burnin <- check_count(mcmc_burnin, "mcmc_burnin", lower = 0)
    mcmc_sample <- check_count(mcmc_sample, "mcmc_sample", lower = 1)
    mcmc_runs <- check_count(mcmc_runs, "mcmc_runs", lower = 1, upper = 1000)
    mcmc_credible <- check_number(mcmc_credible, "mcmc_credible", lower = 0, upper = 1)
    mcmc_start <- match.arg(mcmc_start)
    # with no sampled step after the burn-in every support would be 0 / 0
    if (mcmc_burnin >= mcmc_steps) stop("`mcmc_burnin` must be smaller than `mcmc_steps`", call. = FALSE)
    if (is.null(seed)) seed <- sample.int(.Machine$integer.max, 1L)
  }
  if (!is.null(seed)) {
    seed <- check_count(seed, "seed", lower = -.Machine$integer.max)
  } else {
    seed <- 1L
  }

  file <- ptp_write_tree(tree, tip_ids)
  on.exit(unlink(file), add = TRUE)
  method_code <- if (method == "multi") 1L else 0L
  console <- ptp_capture(verbose, if (support) {
    .Call(rmptp_mcmc, file, "", outgroup_text, method_code, minbr, pvalue, 0L, as.double(seed),
          as.integer(crop), as.double(mcmc_steps), mcmc_sample, as.double(mcmc_burnin), mcmc_runs,
          mcmc_credible, as.integer(mcmc_start == "null"), as.integer(mcmc_start == "random"),
          as.integer(mcmc_start == "ml"))
  } else {
    .Call(rmptp_ml, file, "", outgroup_text, method_code, minbr, pvalue, 0L, as.double(seed),
          as.integer(crop))
  })
  res <- console$value

  labels <- tree$tip.label[match(res$assignments$taxon, tip_ids)]
  ml_frame <- delimitation_frame(labels, res$assignments$species)
  frame <- ml_frame
  if (!res$lrt_passed) frame$species <- rep.int(1L, nrow(frame))
  out <- list(delimitation = frame, ml_delimitation = ml_frame, n_species = res$n_species,
              null_logl = res$null_logl, best_logl = res$best_logl, pvalue = res$pvalue,
              lrt_passed = res$lrt_passed, edge_count = res$edge_count,
              total_edges = res$total_edges, method = method, minbr = minbr, alpha = pvalue,
              seed = if (support) as.integer(res$seed) else NULL, tree = tree)
  if (support) {
    node_ids <- ape::Ntip(tree) + seq_len(tree$Nnode)
    values <- rep(NA_real_, tree$Nnode)
    known <- match(res$support$node_label, paste0("n", seq_len(tree$Nnode)))
    values[known[!is.na(known)]] <- res$support$support[!is.na(known)]
    out$support <- data.frame(node = node_ids, support = values)
    support_tree <- tree
    support_tree$node.label <- ifelse(is.na(values), "", formatC(values, format = "f", digits = 3))
    out$support_tree <- support_tree
    out$asv <- ptp_parse_asv(console$lines)
    out$mcmc <- list(steps = mcmc_steps, burnin = mcmc_burnin, runs = mcmc_runs,
                     credible = mcmc_credible, start = mcmc_start)
  }
  structure(out, class = "ptp")
}

# Binary apart from a basal trichotomy, with usable branch lengths.
ptp_check_tree <- function(tree) {
  if (is.null(tree$edge.length)) stop("`tree` must have branch lengths", call. = FALSE)
  if (any(!is.finite(tree$edge.length))) {
    stop("`tree` has missing or infinite branch lengths", call. = FALSE)
  }
  n_tips <- ape::Ntip(tree)
  if (n_tips < 2L) stop("`tree` must have at least 2 tips", call. = FALSE)
  children <- tabulate(tree$edge[, 1L], nbins = n_tips + tree$Nnode)[n_tips + seq_len(tree$Nnode)]
  root <- n_tips + 1L
  inner <- children[-1L]
  if (any(inner != 2L) || !(children[1L] == 2L || (children[1L] == 3L && n_tips >= 3L))) {
    stop("`tree` must be binary, with at most a basal trichotomy; resolve polytomies with ape::multi2di()",
         call. = FALSE)
  }
  if (root %in% tree$edge[, 2L]) stop("`tree` is not a valid phylo tree", call. = FALSE)
  invisible(tree)
}

# The outgroup as the comma-separated neutral tip names the routine reads.
ptp_outgroup <- function(outgroup, tree, tip_ids, crop) {
  if (is.null(outgroup)) {
    if (crop) stop("`crop = TRUE` needs an `outgroup`", call. = FALSE)
    return(NULL)
  }
  if (!is.character(outgroup) || length(outgroup) < 1L || anyNA(outgroup)) {
    arg_fail("outgroup", "NULL or a character vector of tip labels")
  }
  missing <- setdiff(outgroup, tree$tip.label)
  if (length(missing)) {
    stop(sprintf("`outgroup`: not tip labels of `tree`: %s", paste(missing, collapse = ", ")),
         call. = FALSE)
  }
  if (anyDuplicated(tree$tip.label[tree$tip.label %in% outgroup])) {
    stop("`outgroup` names a tip label that occurs more than once in `tree`", call. = FALSE)
  }
  paste(tip_ids[match(unique(outgroup), tree$tip.label)], collapse = ",")
}

ptp_write_tree <- function(tree, tip_ids) {
  neutral <- tree
  neutral$tip.label <- tip_ids
  neutral$node.label <- paste0("n", seq_len(tree$Nnode))
  neutral$root.edge <- NULL
  file <- tempfile(fileext = ".nwk")
  ape::write.tree(neutral, file = file, digits = 17)
  file
}

# Runs `expr` with the console report collected (and shown when verbose).
ptp_capture <- function(verbose, expr) {
  lines <- utils::capture.output(value <- force(expr), split = verbose)
  list(value = value, lines = lines)
}

ptp_parse_asv <- function(lines) {
  pattern <- "^ML average support based on run with seed (-?[0-9]+) : ([-0-9.naife]+)$"
  hits <- grep(pattern, lines, value = TRUE)
  data.frame(seed = as.numeric(sub(pattern, "\\1", hits)),
             asv = as.numeric(sub(pattern, "\\2", hits)))
}

#' @export
print.ptp <- function(x, ...) {
  model <- if (x$method == "multi") "mPTP (one coalescent rate per species)" else
    "PTP (one coalescent rate)"
  cat(sprintf("%s delimitation of %d tips\n", model, nrow(x$delimitation)))
  cat(sprintf("  branches longer than %g: %d of %d\n", x$minbr, x$edge_count, x$total_edges))
  cat(sprintf("  log-likelihood: null model %.4f, best delimitation %.4f\n", x$null_logl, x$best_logl))
  verdict <- if (x$lrt_passed) "better than one species" else "not better than one species"
  cat(sprintf("  likelihood-ratio test: p = %.4g (%s at %g)\n", x$pvalue, verdict, x$alpha))
  cat(sprintf("  species: %d\n", x$n_species))
  if (!is.null(x$support)) {
    asv <- if (nrow(x$asv)) sprintf(", average support of the delimitation %.3f", mean(x$asv$asv)) else ""
    cat(sprintf("  MCMC: %d run(s) of %d steps, seed %d%s\n", x$mcmc$runs, x$mcmc$steps, x$seed, asv))
  }
  invisible(x)
}

#' @export
summary.ptp <- function(object, ...) {
  sizes <- table(object$delimitation$species)
  out <- list(method = object$method, n_tips = nrow(object$delimitation),
              n_species = object$n_species, lrt_passed = object$lrt_passed,
              pvalue = object$pvalue, null_logl = object$null_logl, best_logl = object$best_logl,
              species_sizes = stats::setNames(as.integer(sizes), names(sizes)),
              singletons = sum(sizes == 1L), asv = object$asv,
              support = if (!is.null(object$support)) summary(object$support$support) else NULL)
  class(out) <- "summary.ptp"
  out
}

#' @export
print.summary.ptp <- function(x, ...) {
  cat(sprintf("%s: %d species among %d tips (%d singletons); test %s, p = %.4g\n",
              if (x$method == "multi") "mPTP" else "PTP", x$n_species, x$n_tips, x$singletons,
              if (x$lrt_passed) "passed" else "failed", x$pvalue))
  cat(sprintf("log-likelihood: null %.4f, best %.4f\n", x$null_logl, x$best_logl))
  cat("tips per species:\n")
  print(x$species_sizes)
  if (!is.null(x$support)) {
    cat("support values of the inner nodes:\n")
    print(x$support)
    if (nrow(x$asv)) {
      cat("average support of the ML delimitation per run:\n")
      print(x$asv, row.names = FALSE)
    }
  }
  invisible(x)
}

#' @export
as.data.frame.ptp <- function(x, ...) x$delimitation

#' @export
plot.ptp <- function(x, ...) {
  tree <- if (!is.null(x$support_tree)) x$support_tree else x$tree
  species <- x$ml_delimitation$species[match(tree$tip.label, x$ml_delimitation$label)]
  n <- max(c(species, 1L), na.rm = TRUE)
  colours <- c("#1b9e77", "#d95f02", "#7570b3", "#e7298a", "#66a61e", "#e6ab02", "#a6761d",
               "#1f78b4", "#b2182b", "#4d9221")
  tip_colour <- ifelse(is.na(species), "grey50", colours[((species - 1L) %% length(colours)) + 1L])
  ape::plot.phylo(tree, tip.color = tip_colour, show.node.label = !is.null(x$support_tree), ...)
  graphics::title(sprintf("%s: %d species", if (x$method == "multi") "mPTP" else "PTP",
                          x$n_species))
  invisible(x)
}
