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
#' The delimitation reported is the one the test supports: all tips form one
#' species when the best delimitation is not significantly better than the
#' one-species model at level `alpha`; the best one is kept in
#' `ml_delimitation` either way. PTP picks its best delimitation by the
#' highest likelihood; mPTP picks it by the corrected Akaike information
#' criterion (AICc) across the numbers of species, not by the highest
#' likelihood, since a model with one rate per species always gains
#' likelihood from more species.
#'
#' Given many trees (a `multiPhylo` of bootstrap trees or a posterior sample),
#' the maximum-likelihood delimitation is found on every tree: the result
#' describes the summary tree (`summary_tree`) and adds the species count on
#' every tree, its 95% interval and the co-assignment matrix of the samples
#' over the trees. The trees are spread over the workers of the current
#' [future::plan()], one chunk of trees per worker, when \pkg{future} is
#' installed and `parallel` is `TRUE`, with the same result under any plan.
#'
#' @section Choosing the outgroup:
#' PTP reads the tree as rooted, and a species is a clade, so the root decides
#' which tips can form a species. Without an outgroup an unrooted tree is
#' rooted in the middle of its longest tip branch, as the method does; that
#' branch need not be near the true root, and a species can then end up nested
#' inside another. On the *Dolomedes* barcodes of the spider package
#' (neighbour-joining tree of K80 distances) the longest tip branch is a
#' *D. dondalei* haplotype: rooted there, *D. schauinslandi* sits inside
#' *D. minor*, and mPTP's best delimitation falls from 2 species to 1.
#'
#' Give as `outgroup` the tips of a lineage known to lie outside the others:
#' a related species or genus sequenced for the purpose or, within the data,
#' the most distant species (the one that joins the rest last in a UPGMA
#' tree of the distances). It must form a clade of the unrooted tree (the tips
#' on one side of a branch). `crop = TRUE` then leaves it out of the
#' delimitation. `plot()` draws the tree as it was rooted for the analysis,
#' which shows where the root fell. A tree rooted beforehand (for example
#' with [ape::root()]) keeps its root.
#'
#' @param tree An [ape::phylo] tree with branch lengths (substitutions per
#'   site), binary except possibly for a basal trichotomy; a `multiPhylo` of
#'   such trees with the same tips; or the path of a Newick or NEXUS file.
#' @param method `"single"` (PTP: one coalescent rate for all species) or
#'   `"multi"` (mPTP: one coalescent rate per species). The default is PTP,
#'   the original model; mPTP copes better with species that differ in
#'   population size or sampling.
#' @param minbr Minimum branch length: only branches strictly longer count.
#'   The default 0.0001 is the mPTP default; it keeps near-zero branches, which
#'   carry no information on rates, out of the likelihood. Choose about one
#'   substitution per alignment length (here 1 / 600 would also be sensible).
#' @param alpha Significance level of the likelihood-ratio test against the
#'   one-species model. Default 0.001, the PTP/mPTP default, which keeps the
#'   one-species answer unless the evidence for more is strong.
#' @param outgroup `NULL` (default) or tip labels of an outgroup. For an
#'   unrooted tree it places the root on the branch that separates the
#'   outgroup from the rest (the outgroup must be one side of a branch). A
#'   rooted tree keeps its root; there the outgroup is used only for cropping.
#'   See "Choosing the outgroup".
#' @param crop If `TRUE`, the outgroup is removed before the analysis (and
#'   its tips are absent from the delimitation). Default `FALSE`.
#' @param support If `TRUE`, run the MCMC sampler to estimate support values
#'   of the inner nodes (one tree only). Default `FALSE`: the delimitation
#'   itself needs no sampling.
#' @param n_iter Steps of each MCMC run. Default 1e6, which takes a fraction
#'   of a second on a tree of 1000 tips; use more for large trees.
#' @param burnin Steps discarded at the start of each run; must be below
#'   `n_iter`. Default 1e5 (10 percent of the default steps).
#' @param runs Number of independent MCMC runs, each with a seed drawn from
#'   `seed`; the supports are their mean. Default 2, so that the agreement of
#'   the runs can be judged (`mcmc_sd` in the result).
#' @param credible Probability mass of the interval of species counts that
#'   each run reports. Default 0.95.
#' @param start Where each run starts: `"ml"` (default; the
#'   maximum-likelihood delimitation), `"null"` (one species) or `"random"`
#'   (a random delimitation), the latter two to check convergence.
#' @param report_every Interval, in steps, of the log-likelihood lines that
#'   the sampler prints when `verbose = TRUE`. Default 1e5.
#' @param seed Seed of the sampler's own 48-bit generator (a whole number);
#'   only the MCMC draws random numbers. `NULL` (default) draws one from R's
#'   generator, so [set.seed()] makes the support values reproducible.
#' @param summary_tree With many trees, the tree (index or name) whose
#'   delimitation is the result's; default the first.
#' @param parallel With many trees, spread them over the workers of the
#'   current [future::plan()] when \pkg{future} is installed (default `TRUE`).
#' @param verbose If `TRUE`, show the console report of the analysis.
#'
#' @return An object of class `"ptp"`, a list with
#'   \describe{
#'   \item{`method`, `n_species`, `delimitation`}{`"PTP"` or `"mPTP"`, the
#'     number of species reported (1 when the test fails), and the reported
#'     delimitation: one row per analysed tip in the order of
#'     `tree$tip.label` (cropped tips left out), `label` and `species`
#'     (integers from 1 in order of first appearance).}
#'   \item{`ml_delimitation`, `ml_species`}{the best delimitation found, also
#'     when the test fails, in the same shape, and its number of species.}
#'   \item{`null_logl`, `best_logl`}{log-likelihoods of the one-species model
#'     and of the best delimitation.}
#'   \item{`p_value`, `alpha`, `significant`}{the test's p-value (1 or 2 when
#'     the best delimitation is not better than the null model), its level,
#'     and its verdict.}
#'   \item{`edge_count`, `total_edges`}{branches longer than `minbr`, and all
#'     branches of the analysed tree.}
#'   \item{`model`, `minbr`, `outgroup`, `crop`, `seed`}{the settings used
#'     (`model` is `"single"` or `"multi"`).}
#'   \item{`support`}{with `support = TRUE`: data frame with one row per
#'     inner node of `tree` (`node`, the ape node number, and `support`; `NA`
#'     for a node that is cropped away).}
#'   \item{`support_tree`}{with `support = TRUE`: a copy of `tree` with the
#'     supports as node labels.}
#'   \item{`asv`, `mcmc_sd`, `mcmc_interval`}{with `support = TRUE`: the
#'     average support of the maximum-likelihood delimitation in each run
#'     (`seed`, `asv`); the average standard deviation of the support values
#'     among the runs; and each run's `credible` interval of the number of
#'     species (`run`, `lower`, `upper`; a run can give several ranges).}
#'   \item{`tree`}{the input tree (the summary tree with many trees).}
#'   \item{`trees`, `species_interval`, `coassignment`, `summary_tree`}{with
#'     many trees: one row per tree (`tree`, `n_species`, `ml_species`,
#'     `p_value`, `significant`), the 95% interval of the reported species
#'     counts over the trees, the share of trees in which two samples are in
#'     the same reported species, and the index of the summary tree.}
#'   }
#'
#' @references Zhang, J., Kapli, P., Pavlidis, P. and Stamatakis, A. (2013) A
#'   general species delimitation method with applications to phylogenetic
#'   placements. *Bioinformatics* 29, 2869--2876.
#'   \doi{10.1093/bioinformatics/btt499}
#'
#'   Kapli, P., Lutteropp, S., Zhang, J., Kobert, K., Pavlidis, P.,
#'   Stamatakis, A. and Flouri, T. (2017) Multi-rate Poisson tree processes
#'   for single-locus species delimitation under maximum likelihood and Markov
#'   chain Monte Carlo. *Bioinformatics* 33, 1630--1638.
#'   \doi{10.1093/bioinformatics/btx025}
#'
#' @seealso [plot.ptp()], [print.ptp()]
#' @examples
#' tree <- ape::read.tree(system.file("extdata", "example_tree.nwk", package = "sorvaten"))
#' fit <- ptp(tree, method = "multi")
#' fit
#' head(as.data.frame(fit))
#'
#' # support values from two short MCMC runs
#' fit2 <- ptp(tree, method = "multi", support = TRUE, seed = 1,
#'             n_iter = 1e5, burnin = 1e4)
#' summary(fit2)
#' fit2$mcmc_interval
#' @export
ptp <- function(tree, method = c("single", "multi"), minbr = 0.0001, alpha = 0.001,
                outgroup = NULL, crop = FALSE, support = FALSE, n_iter = 1e6, burnin = 1e5,
                runs = 2L, credible = 0.95, start = c("ml", "null", "random"),
                report_every = 1e5, seed = NULL, summary_tree = 1, parallel = TRUE,
                verbose = FALSE) {
  enter("ptp")
  model <- check_choice(method, c("single", "multi"), "method")
  minbr <- check_number(minbr, "minbr")
  alpha <- check_number(alpha, "alpha", lower = 0, upper = 1)
  crop <- check_flag(crop, "crop")
  support <- check_flag(support, "support")
  parallel <- check_flag(parallel, "parallel")
  verbose <- check_flag(verbose, "verbose")
  trees <- as_trees(tree, "tree")
  summary_tree <- pick_summary_tree(summary_tree, trees)
  for (i in seq_along(trees)) ptp_check_tree(trees[[i]], tree_name("tree", i, length(trees)))
  check_same_tips(trees, "tree")
  if (support && length(trees) > 1L) {
    abort("`support = TRUE` takes one tree; with many trees, the co-assignment over the trees measures support")
  }
  mcmc <- NULL
  if (support) {
    mcmc <- list(steps = check_count(n_iter, "n_iter", lower = 1),
                 burnin = check_count(burnin, "burnin", lower = 0),
                 sample = check_count(report_every, "report_every", lower = 1),
                 runs = check_count(runs, "runs", lower = 1, upper = 1000),
                 credible = check_number(credible, "credible", lower = 0, upper = 1),
                 start = check_choice(start, c("ml", "null", "random"), "start"))
    # with no sampled step after the burn-in every support would be 0 / 0
    if (mcmc$burnin >= mcmc$steps) abort("`burnin` must be smaller than `n_iter`")
  }
  seed <- check_seed(seed)
  if (support && is.null(seed)) seed <- sample.int(.Machine$integer.max, 1L)
  settings <- list(model = model, minbr = minbr, alpha = alpha, crop = crop, outgroup = outgroup,
                   seed = if (is.null(seed)) 1L else seed, mcmc = mcmc, verbose = verbose)
  outgroups <- lapply(trees, function(t) ptp_outgroup(outgroup, t, crop))

  items <- lapply(seq_along(trees), function(i) list(tree = trees[[i]], outgroup = outgroups[[i]],
                                                     full = i == summary_tree))
  fits <- over_trees(items, ptp_tree_task, settings, parallel = parallel)
  fit <- fits[[summary_tree]]
  if (length(fits) > 1L) {
    fit <- add_tree_summary(fit, fits, summary_tree, names(trees),
                            c("n_species", "ml_species", "p_value", "significant"))
    fit$verdict <- test_verdict(fit, fit$ml_species)
  }
  fit
}

# The fit of one tree; for a tree other than the summary tree, only what the
# summary of many trees uses: the delimitation and the numbers.
ptp_tree_task <- function(item, settings) {
  fit <- ptp_result(ptp_run(item$tree, item$outgroup, settings), item$tree, settings)
  if (item$full) fit else fit[c("method", "n_species", "delimitation", "ml_species", "p_value", "significant")]
}

# One analysis of one tree by the routines, with the console report kept.
ptp_run <- function(tree, outgroup, settings) {
  file <- ptp_write_tree(tree)
  on.exit(unlink(file), add = TRUE)
  code <- if (settings$model == "multi") 1L else 0L
  m <- settings$mcmc
  ptp_capture(settings$verbose, run_routine(if (!is.null(m)) {
    .Call(rmptp_mcmc, file, "", outgroup, code, settings$minbr, settings$alpha, 0L,
          as.double(settings$seed), as.integer(settings$crop), as.double(m$steps), m$sample,
          as.double(m$burnin), m$runs, m$credible, as.integer(m$start == "null"),
          as.integer(m$start == "random"), as.integer(m$start == "ml"))
  } else {
    .Call(rmptp_ml, file, "", outgroup, code, settings$minbr, settings$alpha, 0L,
          as.double(settings$seed), as.integer(settings$crop))
  }, ptp_explain))
}

ptp_explain <- function(text) {
  if (grepl("outgroup", text, fixed = TRUE)) {
    return(paste("the outgroup must be the tips on one side of a branch of `tree`;",
                 "choose tips that form a clade, or leave `outgroup` out"))
  }
  "the analysis of `tree` failed"
}

# The result of one tree: delimitations in the tree's tip order.
ptp_result <- function(run, tree, settings) {
  res <- run$value
  rows <- match(ptp_tip_ids(tree), res$assignments$taxon)
  kept <- !is.na(rows)
  labels <- tree$tip.label[kept]
  ml_frame <- delimitation_frame(labels, res$assignments$species[rows[kept]])
  frame <- ml_frame
  if (!res$lrt_passed) frame$species <- rep.int(1L, nrow(frame))
  out <- list(method = if (settings$model == "multi") "mPTP" else "PTP",
              n_species = max(frame$species), delimitation = frame,
              ml_delimitation = ml_frame, ml_species = max(ml_frame$species),
              null_logl = res$null_logl, best_logl = res$best_logl, p_value = res$pvalue,
              alpha = settings$alpha, significant = res$lrt_passed, edge_count = res$edge_count,
              total_edges = res$total_edges, model = settings$model, minbr = settings$minbr,
              outgroup = settings$outgroup, crop = settings$crop,
              seed = if (!is.null(settings$mcmc)) as.integer(res$seed) else NULL, tree = tree)
  if (!is.null(settings$mcmc)) {
    node_ids <- ape::Ntip(tree) + seq_len(tree$Nnode)
    values <- rep(NA_real_, tree$Nnode)
    known <- match(res$support$node_label, paste0("n", seq_len(tree$Nnode)))
    values[known[!is.na(known)]] <- res$support$support[!is.na(known)]
    out$support <- data.frame(node = node_ids, support = values)
    support_tree <- tree
    support_tree$node.label <- ifelse(is.na(values), "", formatC(values, format = "f", digits = 3))
    out$support_tree <- support_tree
    out$asv <- ptp_parse_asv(run$lines)
    out$mcmc_sd <- ptp_parse_sd(run$lines)
    out$mcmc_interval <- ptp_parse_hpd(run$lines)
    out$mcmc <- settings$mcmc
  }
  fit <- structure(out, class = "ptp")
  conclude(fit, ml_frame, test_verdict(fit, fit$ml_species))
}

# Binary apart from a basal trichotomy, with usable branch lengths.
ptp_check_tree <- function(tree, arg = "tree") {
  if (is.null(tree$edge.length)) abort(sprintf("`%s` must have branch lengths", arg))
  if (any(!is.finite(tree$edge.length))) {
    abort(sprintf("`%s` has missing or infinite branch lengths", arg))
  }
  n_tips <- ape::Ntip(tree)
  if (n_tips < 2L) abort(sprintf("`%s` must have at least 2 tips", arg))
  children <- tabulate(tree$edge[, 1L], nbins = n_tips + tree$Nnode)[n_tips + seq_len(tree$Nnode)]
  root <- n_tips + 1L
  inner <- children[-1L]
  if (any(inner != 2L) || !(children[1L] == 2L || (children[1L] == 3L && n_tips >= 3L))) {
    abort(sprintf("`%s` must be binary, with at most a basal trichotomy; resolve polytomies with ape::multi2di()", arg))
  }
  if (root %in% tree$edge[, 2L]) abort(sprintf("`%s` is not a valid phylo tree", arg))
  invisible(tree)
}

# The outgroup as the comma-separated neutral tip names the routine reads.
ptp_outgroup <- function(outgroup, tree, crop) {
  if (is.null(outgroup)) {
    if (crop) abort("`crop = TRUE` needs an `outgroup`")
    return(NULL)
  }
  if (!is.character(outgroup) || length(outgroup) < 1L || anyNA(outgroup)) {
    arg_fail("outgroup", "NULL or a character vector of tip labels")
  }
  missing <- setdiff(outgroup, tree$tip.label)
  if (length(missing)) {
    abort(sprintf("`outgroup`: not tip labels of `tree`: %s", shorten(missing)))
  }
  paste(ptp_tip_ids(tree)[match(unique(outgroup), tree$tip.label)], collapse = ",")
}

# The neutral names the routines read instead of the user's labels.
ptp_tip_ids <- function(tree) paste0("t", seq_along(tree$tip.label))

ptp_write_tree <- function(tree) {
  file <- tempfile(fileext = ".nwk")
  writeLines(ptp_newick(tree), file)
  file
}

# The Newick text that ape::write.tree(digits = 17) writes for the tree with
# neutral names (tips t1, t2, ..., inner nodes n1, n2, ...; no root edge),
# made at once instead of node by node. In cladewise order every edge is
# written as "(" or "," (the first child of its parent or not), then, for a
# tip, its name and length; a node is closed, with ")", its name and length,
# after the last edge below it, inner nodes before outer ones.
ptp_newick <- function(tree) {
  tree <- ape::reorder.phylo(tree, "cladewise")
  n <- length(tree$tip.label)
  parent <- tree$edge[, 1L]
  child <- tree$edge[, 2L]
  edges <- length(child)
  length_text <- paste0(":", sprintf("%.17g", tree$edge.length))
  names <- c(ptp_tip_ids(tree), paste0("n", seq_len(tree$Nnode)))
  tip <- child <= n
  body <- paste0(ifelse(duplicated(parent), ",", "("), ifelse(tip, paste0(names[child], length_text), ""))
  # the position of the last edge below every node, from the leaves up
  last <- integer(n + tree$Nnode)
  for (k in rev(seq_len(edges))) {
    below <- if (tip[k]) k else last[child[k]]
    if (below > last[parent[k]]) last[parent[k]] <- below
  }
  inner <- which(!tip)
  root <- n + 1L
  closers <- c(if (length(inner)) paste0(")", names[child[inner]], length_text[inner]),
               paste0(")", names[root], ";"))
  at <- c(last[child[inner]], last[root])
  depth <- c(inner, 0L)  # the position of the edge into the node: deeper nodes come later
  text <- c(body, closers)
  key <- order(c(seq_len(edges), at), c(rep(-Inf, edges), -depth))
  paste(text[key], collapse = "")
}

# Runs `expr` with the console report collected (and shown when verbose).
ptp_capture <- function(verbose, expr) {
  lines <- utils::capture.output(value <- force(expr), split = verbose)
  list(value = value, lines = lines)
}

ptp_parse_sd <- function(lines) {
  pattern <- "^Average standard deviation of support values among runs: (-?[0-9.]+)$"
  hits <- grep(pattern, lines, value = TRUE)
  if (length(hits)) as.numeric(sub(pattern, "\\1", hits[length(hits)])) else NA_real_
}

# Each run's "HPD (a,b) (c,d) " line: the ranges of species counts in its
# credible set.
ptp_parse_hpd <- function(lines) {
  hits <- grep("^HPD ", lines, value = TRUE)
  ranges <- lapply(seq_along(hits), function(k) {
    m <- regmatches(hits[k], gregexpr("\\(([0-9]+),([0-9]+)\\)", hits[k]))[[1L]]
    if (!length(m)) return(NULL)
    ends <- do.call(rbind, lapply(strsplit(gsub("[()]", "", m), ","), as.integer))
    data.frame(run = k, lower = ends[, 1L], upper = ends[, 2L])
  })
  out <- do.call(rbind, ranges)
  if (is.null(out)) data.frame(run = integer(), lower = integer(), upper = integer()) else out
}

ptp_parse_asv <- function(lines) {
  pattern <- "^ML average support based on run with seed (-?[0-9]+) : ([-0-9.naife]+)$"
  hits <- grep(pattern, lines, value = TRUE)
  data.frame(seed = as.numeric(sub(pattern, "\\1", hits)),
             asv = as.numeric(sub(pattern, "\\2", hits)))
}

#' Print, summarise and extract a PTP or mPTP result
#'
#' `print()` gives the likelihoods, the test and its verdict, and the number
#' of species reported; `summary()` adds the species sizes and the support
#' values; `as.data.frame()` gives the reported delimitation.
#'
#' @section Reading the MCMC support:
#' A node's support is the share of the sampled delimitations (after the
#' burn-in, weighted by their fit) in which the node is a speciation event:
#' the branches below it are speciation branches, so it separates species.
#'
#' The average support value (ASV) is the method's own summary of how well
#' the samples back the maximum-likelihood (ML) delimitation: the mean, over
#' the root of each ML species, of the share of samples in which that node is
#' *not* a speciation event (the species is not split), together with the
#' share in which the speciation nodes right above single-tip species are
#' speciation events. It scores only those nodes, so a chain that lumps the
#' ML species into fewer ones still scores near 1. Read it with the interval
#' of the number of species that each run samples: `print()` says in words
#' when the runs' intervals leave out the ML count.
#'
#' @param x,object A `"ptp"` object from [ptp()].
#' @param row.names,optional Not used (part of the generic).
#' @param which For `as.data.frame()`: `"reported"` (default; one species
#'   when the test fails) or `"ml"` (the best delimitation found).
#' @param ... Not used; `as.data.frame()` refuses unknown arguments.
#' @return `print()` returns `x` invisibly; `summary()` an object of class
#'   `"summary.ptp"`; `as.data.frame()` a data frame with one row per analysed
#'   tip in the order of `tree$tip.label`: `label` and `species`.
#' @examples
#' tree <- ape::read.tree(system.file("extdata", "example_tree.nwk", package = "sorvaten"))
#' fit <- ptp(tree)
#' fit
#' summary(fit)
#' head(as.data.frame(fit, which = "ml"))
#' @export
print.ptp <- function(x, ...) {
  model <- if (x$model == "multi") "mPTP (one coalescent rate per species)" else
    "PTP (one coalescent rate)"
  cat(sprintf("%s delimitation of %d tips\n", model, nrow(x$delimitation)))
  cat(sprintf("  branches longer than %g: %d of %d\n", x$minbr, x$edge_count, x$total_edges))
  cat(sprintf("  log-likelihood: null model %.4f, best delimitation %.4f\n", x$null_logl, x$best_logl))
  verdict <- if (x$significant) "better than one species" else "not better than one species"
  cat(sprintf("  likelihood-ratio test: p = %.4g (%s at alpha = %g)\n", x$p_value, verdict, x$alpha))
  if (x$significant) {
    cat(sprintf("  species: %d\n", x$n_species))
  } else if (x$ml_species == 1L) {
    cat("  species: 1 (the best delimitation is itself one species)\n")
  } else {
    cat(sprintf(paste("  species: 1 (the test does not reject one species; the best delimitation, with %d",
                      "species, is in `best_split`; see ?verdicts)\n"), x$ml_species))
  }
  if (!is.null(x$support)) cat(ptp_mcmc_lines(x), sep = "\n")
  if (!is.null(x$trees)) print_tree_summary(x, x$trees$significant)
  invisible(x)
}

# What the MCMC runs found, in words: the range of the node supports, the
# average support value of the ML delimitation and the interval of species
# counts by run, and a flag when the sampled counts leave out the ML count.
ptp_mcmc_lines <- function(x, indent = "  ") {
  runs <- x$mcmc$runs
  values <- x$support$support[!is.na(x$support$support)]
  by_run <- function(text) if (runs == 1L) text else paste0("run ", seq_along(text), ": ", text)
  lines <- c(
    sprintf("MCMC: %s of %d steps, seed %d", plural(runs, "run"), x$mcmc$steps, x$seed),
    sprintf("  node support: %s", if (length(values)) sprintf("%.3f to %.3f", min(values), max(values)) else "none"),
    "    (the share of sampled delimitations in which a node is a speciation event)")
  if (nrow(x$asv)) {
    lines <- c(lines,
      sprintf("  average support value (ASV) of the ML delimitation%s: %s", if (runs > 1L) ", by run" else "",
              paste(by_run(sprintf("%.3f", x$asv$asv)), collapse = ", ")),
      "    (it scores only the nodes next to the ML species: near 1 when the samples seldom split",
      "    those species, even where they lump them; the interval below shows the lumping)")
  }
  interval <- x$mcmc_interval
  if (nrow(interval)) {
    text <- vapply(split(interval, factor(interval$run, seq_len(runs))), function(r) {
      if (!nrow(r)) return("none")
      paste(ifelse(r$lower == r$upper, r$lower, sprintf("%d to %d", r$lower, r$upper)), collapse = " and ")
    }, "")
    lines <- c(lines, sprintf("  %g%% interval of the number of species%s: %s", 100 * x$mcmc$credible,
                              if (runs > 1L) ", by run" else "", paste(by_run(text), collapse = "; ")))
    ml <- x$ml_species
    holds_ml <- vapply(split(interval, factor(interval$run, seq_len(runs))),
                       function(r) any(r$lower <= ml & ml <= r$upper), NA)
    if (!any(holds_ml)) {
      side <- if (all(interval$upper < ml)) "fewer species than" else if (all(interval$lower > ml))
        "more species than" else "other numbers of species than"
      lines <- c(lines, sprintf("  The sampled species counts exclude the ML count (%d): the sampler favours", ml),
                 sprintf("  %s the ML delimitation, which the data therefore support only weakly.", side))
    } else if (!all(holds_ml)) {
      lines <- c(lines, sprintf("  The interval of %s excludes the ML count (%d): the runs disagree; run them longer.",
                                paste0("run ", which(!holds_ml), collapse = ", "), ml))
    }
  }
  paste0(indent, lines)
}

#' @rdname print.ptp
#' @export
summary.ptp <- function(object, ...) {
  sizes <- table(object$delimitation$species)
  out <- list(method = object$method, n_tips = nrow(object$delimitation),
              n_species = object$n_species, significant = object$significant,
              p_value = object$p_value, null_logl = object$null_logl, best_logl = object$best_logl,
              species_sizes = stats::setNames(as.integer(sizes), names(sizes)),
              singletons = sum(sizes == 1L), asv = object$asv, mcmc_sd = object$mcmc_sd,
              mcmc_interval = object$mcmc_interval,
              mcmc_lines = if (!is.null(object$support)) ptp_mcmc_lines(object, indent = ""),
              support = if (!is.null(object$support)) summary(object$support$support) else NULL)
  class(out) <- "summary.ptp"
  out
}

#' @rdname print.ptp
#' @export
print.summary.ptp <- function(x, ...) {
  cat(sprintf("%s: %d species among %d tips (%d singletons); test %s, p = %.4g\n",
              x$method, x$n_species, x$n_tips, x$singletons,
              if (x$significant) "passed" else "failed", x$p_value))
  cat(sprintf("log-likelihood: null %.4f, best %.4f\n", x$null_logl, x$best_logl))
  cat("tips per species:\n")
  print(x$species_sizes)
  if (!is.null(x$support)) {
    cat("support of the inner nodes (the share of sampled delimitations in which the node is a speciation event):\n")
    print(x$support)
    cat(x$mcmc_lines, sep = "\n")
    cat(sprintf("average standard deviation of the support values among runs: %.4f\n", x$mcmc_sd))
  }
  invisible(x)
}

#' @rdname print.ptp
#' @export
as.data.frame.ptp <- function(x, row.names = NULL, optional = FALSE, which = c("reported", "ml"), ...) {
  check_dots_empty(..., fn = "as.data.frame.ptp()")
  which <- check_choice(which, c("reported", "ml"), "which")
  if (which == "ml") x$ml_delimitation else x$delimitation
}

#' Plot a PTP or mPTP result
#'
#' Draws the tree as it was rooted for the analysis (an unrooted tree rooted
#' on the outgroup, or in the middle of its longest tip branch; cropped tips
#' left out), ladderized, with the reported species coloured: one distinct
#' colour per species of several tips, singletons in grey, and a single
#' colour when the test failed and one species is reported. With support
#' values, those of at least `support_min` are written at their nodes.
#'
#' @param x A `"ptp"` object from [ptp()].
#' @param which `"reported"` (default) or `"ml"`: the delimitation to colour.
#' @param support_min Smallest support value shown; default 0.5, so that only
#'   nodes that separate species in most sampled delimitations are labelled.
#'   When no node reaches it (as where the sampler favours fewer species than
#'   the ML delimitation, with an outgroup or without), a note under the tree
#'   says so and gives the largest support.
#' @param show_tip_labels Draw the tip labels (by default up to 120 tips).
#' @param ... Further arguments for [ape::plot.phylo()].
#' @return `x`, invisibly.
#' @examples
#' tree <- ape::read.tree(system.file("extdata", "example_tree.nwk", package = "sorvaten"))
#' fit <- ptp(tree, method = "multi", support = TRUE, seed = 1, n_iter = 1e5, burnin = 1e4)
#' plot(fit, support_min = 0.8)
#' @export
plot.ptp <- function(x, which = c("reported", "ml"), support_min = 0.5, show_tip_labels = NULL, ...) {
  which <- check_choice(which, c("reported", "ml"), "which")
  support_min <- check_number(support_min, "support_min", lower = 0, upper = 1)
  tree <- x$tree
  if (!is.null(x$support)) {
    shown <- !is.na(x$support$support) & x$support$support >= support_min
    tree$node.label <- ifelse(shown, formatC(x$support$support, format = "f", digits = 2), "")
  } else {
    tree$node.label <- NULL
  }
  tree <- ptp_analysis_tree(tree, x)
  delimitation <- if (which == "ml") x$ml_delimitation else x$delimitation
  n_species <- max(delimitation$species)
  verdict <- if (x$significant) "" else if (x$ml_species == 1L)
    " (the best fit is one species)" else
    sprintf(" (test failed at alpha %g; the best fit, %d species, is not supported)", x$alpha,
            x$ml_species)
  keep_margins()
  draw_species_tree(tree, delimitation, show_tip_labels,
                    main = sprintf("%s: %d species%s", x$method, n_species, verdict), ...)
  if (!is.null(x$support) && !any(shown)) {
    # say why the supports that print() reports are not drawn
    graphics::mtext(sprintf("no node support reaches support_min = %g (largest %.2f); support_min = 0 shows all",
                            support_min, max(x$support$support, na.rm = TRUE)),
                    side = 1, line = 0.3, cex = 0.75, col = "grey30")
  }
  if (!is.null(tree$node.label) && any(nzchar(tree$node.label))) {
    labels <- tree$node.label
    nodes <- length(tree$tip.label) + which(nzchar(labels))
    # right of the node, between its two branches, where nothing else is drawn
    ape::nodelabels(labels[nzchar(labels)], nodes, frame = "none", adj = c(-0.15, 0.5),
                    cex = 0.65, col = "grey15")
  }
  invisible(x)
}

# The tree as the routine analysed it: an unrooted tree (three branches at the
# root) is rooted in the middle of the branch above the outgroup or above the
# tip with the longest branch (the first one in the order the tree is written,
# on ties); the cropped outgroup is removed.
ptp_analysis_tree <- function(tree, x) {
  n_tip <- length(tree$tip.label)
  outgroup <- x$outgroup
  if (sum(tree$edge[, 1L] == n_tip + 1L) == 3L) {
    side <- if (!is.null(outgroup)) outgroup else {
      written <- ape::reorder.phylo(tree, "cladewise")
      tips <- written$edge[written$edge[, 2L] <= n_tip, , drop = FALSE]
      lengths <- written$edge.length[written$edge[, 2L] <= n_tip]
      tree$tip.label[tips[which.max(lengths), 2L]]
    }
    # node labels stay with their nodes: the routine keeps each node's support
    # on that node whichever way the tree is rooted
    tree <- ape::root(tree, outgroup = side, resolve.root = TRUE, edgelabel = FALSE)
    at_root <- which(tree$edge[, 1L] == length(tree$tip.label) + 1L)
    tree$edge.length[at_root] <- sum(tree$edge.length[at_root]) / 2
    # the new root is no node of the user's tree, and has no support
    if (!is.null(tree$node.label)) tree$node.label[1L] <- ""
  }
  if (isTRUE(x$crop)) tree <- ape::drop.tip(tree, outgroup)
  tree
}
