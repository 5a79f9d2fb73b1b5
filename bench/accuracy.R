# How right is delimit()'s answer? Scores each method's conclusion and best
# split, the default consensus and the plain majority of the best splits
# against the known species: on simulated data sets (bench/accuracy-model.R,
# run by bench/accuracy-run.R) and on real barcodes (spider's Dolomedes and
# Anoteropsis, ape's woodmouse, the bundled example).
#
#   make accuracy                                   # runs what is missing, then scores
#   R_LIBS=.lib Rscript bench/accuracy.R report     # scores the report seeds
#   R_LIBS=.lib Rscript bench/accuracy.R choose     # scores the seeds that chose the rule
#
# The rule was chosen on the "choose" seeds; the README's table is the
# "report" seeds, which played no part in choosing it. The verdicts of ABGD
# and ASAP are drawn again from what the runs kept, so that the table follows
# the package's rule as it is now; the tests' verdicts come with the fits.
suppressPackageStartupMessages({
  library(ape)
  library(sorvaten)
})
args <- commandArgs(TRUE)
set <- if (length(args) && !startsWith(args[1L], "--")) args[1L] else "report"
dir <- sub("^--dir=", "", c(grep("^--dir=", args, value = TRUE), "bench/accuracy-cache")[1L])
# --model=grafted scores the runs of the grafted model (bench/accuracy-run.R)
model <- sub("^--model=", "", c(grep("^--model=", args, value = TRUE), "msc")[1L])
methods <- c("ABGD", "ASAP", "GMYC", "bGMYC", "PTP", "mPTP")
match_ratio_of <- sorvaten:::match_ratio_of

# ---- the rule as it is now, on what a run kept ------------------------------

# the level of delimit()'s PTP and mPTP tests
ptp_alpha <- sorvaten:::delimit_ptp_alpha

reconclude <- function(fit) {
  if (inherits(fit, "abgd")) {
    found <- which(vapply(fit$runs, function(r) isTRUE(r$gap_found), NA))
    run <- fit$runs[[if (length(found)) found[1L] else 1L]]
    fit[c("priors", "n_init", "n_rec", "initial", "recursive", "gap_found")] <-
      run[c("priors", "n_init", "n_rec", "initial", "recursive", "gap_found")]
    fit$settings$gap_width <- run$gap_width
    fit <- sorvaten:::abgd_hold(fit)
    best <- data.frame(label = fit$labels, species = sorvaten:::renumber(fit$initial[, fit$chosen]))
    return(sorvaten:::conclude(fit, best, sorvaten:::abgd_verdict(fit, FALSE)))
  }
  if (inherits(fit, "asap")) {
    fit$chosen <- sorvaten:::asap_choose(fit$partitions, fit$alpha)
    best <- data.frame(label = fit$labels, species = sorvaten:::renumber(fit$groups[, fit$chosen]))
    return(sorvaten:::conclude(fit, best, sorvaten:::asap_verdict(fit)))
  }
  if (inherits(fit, "ptp") && !identical(fit$alpha, ptp_alpha)) {
    # a run made while delimit() tested PTP and mPTP at a level of its own
    fit$alpha <- ptp_alpha
    fit$significant <- fit$p_value < fit$alpha
    best <- fit$best_split
    return(sorvaten:::conclude(fit, best, sorvaten:::test_verdict(fit, max(best$species))))
  }
  fit
}

haplotypes_of <- function(map) {
  structure(list(map = map, counts = table(map$haplotype)[unique(map$haplotype)]), class = "haplotypes")
}

# Each method's conclusion and best split on every sample.
on_samples <- function(fit, map) {
  d <- fit$delimitation
  labels <- map$label
  rows <- if (all(labels %in% d$label)) match(labels, d$label) else match(map$haplotype, d$label)
  best <- if (is.data.frame(fit$best_split)) fit$best_split$species[match(d$label[rows], fit$best_split$label)]
  list(conclusion = sorvaten:::renumber(d$species[rows]),
       best = sorvaten:::renumber(if (is.null(best)) d$species[rows] else best))
}

majority <- function(parts) {
  parts <- Filter(Negate(is.null), parts)
  m <- length(parts)
  if (!m) return(NULL)
  sorvaten:::agreeing_groups(do.call(cbind, lapply(parts, as.double)), m %/% 2L + 1L)
}

# One data set: the partitions to score, named.
score_record <- function(rec) {
  truth <- sorvaten:::renumber(rec$species)
  fits <- lapply(rec$fits, reconclude)
  ran <- !vapply(fits, inherits, NA, "delimit_failure")
  parts <- lapply(fits[ran], on_samples, map = rec$haplotypes)
  columns <- lapply(names(parts), function(m) {
    frame <- data.frame(label = rec$haplotypes$label, species = parts[[m]]$conclusion)
    attr(frame, "verdict") <- fits[[m]]$verdict
    attr(frame, "best_split") <- parts[[m]]$best
    frame
  })
  names(columns) <- names(parts)
  d <- do.call(delimitations, columns)
  out <- list()
  for (m in methods) {
    out[[paste0(m, ".conclusion")]] <- if (m %in% names(parts)) parts[[m]]$conclusion
    out[[paste0(m, ".best")]] <- if (m %in% names(parts)) parts[[m]]$best
  }
  # the consensus's deep gaps come from the samples' K80 distances, as in
  # delimit() (runs made before it kept them have none)
  out$consensus <- consensus_delimitation(d, distances = rec$x)$delimitation$species
  out$consensus_tests <- consensus_delimitation(d, gap = NULL)$delimitation$species
  out$consensus_any <- consensus_delimitation(d, evidence = 1L, distances = rec$x)$delimitation$species
  out$majority <- consensus_delimitation(d, rule = "majority")$delimitation$species
  # the majority as other tools form it: ASAP's rank-1 partition, PTP and
  # mPTP rooted in the middle of the longest tip branch
  tools <- lapply(parts, `[[`, "best")
  if (ran[["ASAP"]]) tools$ASAP <- sorvaten:::renumber(rec$fits$ASAP$groups[, 1L])
  for (m in c("PTP", "mPTP")) {
    f <- rec$unrooted[[m]]
    if (!is.null(f) && !inherits(f, "delimit_failure")) tools[[m]] <- on_samples(f, rec$haplotypes)$best
  }
  out$majority_tools <- majority(tools)
  list(truth = truth, parts = out)
}

# ---- classes of data sets ---------------------------------------------------

classes_of <- function(cell, gaps) {
  multi <- cell$S > 1L
  c("single population" = !multi,
    "several species" = multi,
    "  every species with a barcode gap" = multi && gaps,
    "  distinct (theta 0.2%, D >= 3%, 5+ per species)" = multi && cell$theta == 0.002 && cell$D >= 0.03 &&
      cell$per != "1-2",
    "  mostly singletons" = multi && cell$per == "1-2",
    "  mostly singletons, D = 8%" = multi && cell$per == "1-2" && cell$D == 0.08,
    "  close species (D <= 1%)" = multi && cell$D <= 0.01,
    "  2 species x 5, D = 3%" = multi && cell$S == 2L && cell$per == "5" && cell$D == 0.03,
    "  4 species x 5, D = 3%" = multi && cell$S == 4L && cell$per == "5" && cell$D == 0.03)
}

# ---- real barcodes ----------------------------------------------------------

real_sets <- function() {
  source("tests/testthat/helper-heldout.R", local = TRUE)
  sets <- heldout_data()
  data(woodmouse, package = "ape", envir = environment())
  sets$woodmouse <- list(x = woodmouse, species = setNames(rep("sylvaticus", nrow(woodmouse)), rownames(woodmouse)))
  sets
}

score_real <- function(name, set) {
  res <- suppressWarnings(delimit(set$x, reference = set$species, seed = 1, verbose = FALSE))
  truth <- sorvaten:::renumber(set$species[res$delimitations$table$label])
  cons <- consensus_delimitation(res)
  maj <- consensus_delimitation(res, rule = "majority")
  best <- sorvaten:::best_splits(res$delimitations, res$delimitations$methods)
  data.frame(data = name, samples = length(truth), species = max(truth),
             consensus = cons$n_species, consensus_mr = round(match_ratio_of(cons$delimitation$species, truth), 2),
             majority = maj$n_species, majority_mr = round(match_ratio_of(maj$delimitation$species, truth), 2),
             best_of_methods = paste(sprintf("%s %d", names(best), vapply(best, function(s) length(unique(s)), 1L)), collapse = ", "))
}

# ---- the table --------------------------------------------------------------

runs_dir <- file.path(dir, if (model == "msc") set else paste0(set, "-", model))
files <- list.files(runs_dir, pattern = "[.]rds$", full.names = TRUE)
if (!length(files)) stop(sprintf("no runs in %s; run bench/accuracy-run.R %s first", runs_dir, set))
scored <- list()
for (f in files) {
  rec <- readRDS(f)
  if (!is.null(rec$error)) {
    cat(sprintf("%s: %s\n", basename(f), rec$error))
    next
  }
  s <- score_record(rec)
  s$classes <- classes_of(rec$cell, rec$all_gaps)
  scored[[basename(f)]] <- s
}
kinds <- c(paste0(rep(methods, each = 2), c(".conclusion", ".best")), "majority_tools", "majority", "consensus")
measure <- function(s, kind, what) {
  p <- s$parts[[kind]]
  if (is.null(p)) return(NA_real_)
  switch(what, mr = match_ratio_of(p, s$truth), off = abs(max(p) - max(s$truth)), one = as.numeric(max(p) == 1L))
}
class_names <- names(scored[[1L]]$classes)
in_class <- vapply(scored, function(s) s$classes, logical(length(class_names)))
table_of <- function(what, kinds) {
  out <- sapply(kinds, function(k) {
    values <- vapply(scored, measure, 1, kind = k, what = what)
    apply(in_class, 1L, function(sel) mean(values[sel], na.rm = TRUE))
  })
  out <- matrix(out, nrow = length(class_names), dimnames = list(class_names, kinds))
  data.frame(data = class_names, n = rowSums(in_class), round(out, 2), check.names = FALSE, row.names = NULL)
}
options(width = 250)
cat(sprintf("\nAccuracy on the %s seeds: %d simulated data sets (model: %s)\n", set, length(scored), model))
cat("\nMean match ratio with the true species (1: every species delimited exactly):\n")
print(table_of("mr", c("majority_tools", "majority", "consensus_tests", "consensus_any", "consensus")), row.names = FALSE)
cat("\nShare of data sets answered as one species:\n")
print(table_of("one", c("majority_tools", "majority", "consensus_tests", "consensus_any", "consensus")), row.names = FALSE)
cat("\nEach method, mean match ratio of its conclusion (.conclusion) and of its best split (.best):\n")
print(table_of("mr", kinds[1:12]), row.names = FALSE)
cat("\nMean |species - true species|:\n")
print(table_of("off", kinds), row.names = FALSE)
if (set == "report" && !("--no-real" %in% args)) {
  cat("\nReal barcodes (delimit() with its defaults, seed 1):\n")
  sets <- real_sets()
  print(do.call(rbind, lapply(names(sets), function(n) score_real(n, sets[[n]]))), row.names = FALSE)
}
