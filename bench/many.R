# gmyc(), ptp() and bgmyc() over 30 trees of 1000 tips, sequentially and on
# two workers (future's multisession plan), in one process. Run from the
# repository root:
#   R_LIBS=.lib Rscript bench/many.R [trees] [tips]
#
# The trees are ultrametric trees with species structure (a Yule tree of
# 100 species, a coalescent inside each), one simulation per tree. Two
# workers pay the start of two R sessions and the loading of the package
# once per plan (shown separately, not in the times); then each worker gets
# one chunk of trees and sends back the species of every tip and a few
# numbers per tree. The script checks that both runs give identical results.
#
# The ceiling: what two workers give on this machine to a job that is all
# parallel work. For each call, the same number of tasks of plain arithmetic,
# as long in all as the call's sequential run, are timed the same two ways
# (on the workers through the package's own chunking).
# On a machine whose two cores are shared with others, or with the fixed cost
# of sending futures, it is below 2; a call cannot beat it.

suppressPackageStartupMessages(library(sorvaten))
source("bench/simulate.R")

args <- as.integer(commandArgs(TRUE))
n_trees <- if (length(args) >= 1) args[1] else 30L
n_tips <- if (length(args) >= 2) args[2] else 1000L
# (the same tip labels in every tree, as in a posterior sample)
trees <- structure(lapply(seq_len(n_trees), function(k) {
  tree <- simulate_species_tree(n_tips, n_tips %/% 10, seed = 100 + k)
  tree$tip.label <- paste0("t", seq_len(n_tips))
  tree
}), class = "multiPhylo")

time_of <- function(expr) {
  gc()
  t <- system.time(value <- suppressWarnings(expr))[["elapsed"]]
  list(seconds = t, value = value)
}
calls <- list(
  gmyc = function(parallel) gmyc(trees, parallel = parallel),
  ptp = function(parallel) ptp(trees, method = "multi", parallel = parallel),
  bgmyc = function(parallel) bgmyc(trees, n_iter = 2000, burnin = 500, thin = 10, seed = 1,
                                   parallel = parallel)
)
burn <- function(m) {
  s <- 0
  for (i in seq_len(m)) s <- s + i
  s
}
rate <- 1e7 / system.time(burn(1e7))[["elapsed"]]   # loop steps per second

start <- system.time(future::plan("multisession", workers = 2))[["elapsed"]]
spread <- function(items, task) sorvaten:::over_trees(items, task, parallel = TRUE)
warm <- system.time(spread(1:2, function(i) requireNamespace("sorvaten")))[["elapsed"]]
# The speed of this machine's cores drifts over seconds: each call is timed
# in five rounds, its four runs side by side, and each ratio is the median of
# the rounds' ratios.
rounds <- lapply(1:5, function(round) lapply(calls, function(f) {
  one <- time_of(f(FALSE))
  two <- time_of(f(TRUE))
  steps <- rep(round(one$seconds * rate / n_trees), n_trees)
  list(one = one$seconds, two = two$seconds, same = identical(one$value, two$value),
       plain_one = time_of(lapply(steps, burn))$seconds,
       plain_two = time_of(spread(steps, burn))$seconds)
}))
future::plan("sequential")

per_round <- function(m, f) vapply(rounds, function(r) f(r[[m]]), 1)
table <- data.frame(
  call = sprintf("%s(<%d trees of %d tips>)", names(calls), n_trees, n_tips),
  sequential_s = vapply(names(calls), function(m) median(per_round(m, function(r) r$one)), 1),
  two_workers_s = vapply(names(calls), function(m) median(per_round(m, function(r) r$two)), 1),
  identical = vapply(names(calls), function(m) all(vapply(rounds, function(r) r[[m]]$same, TRUE)), TRUE))
speedups <- lapply(names(calls), function(m) per_round(m, function(r) r$one / r$two))
ceilings <- lapply(names(calls), function(m) per_round(m, function(r) r$plain_one / r$plain_two))
table$speedup <- round(vapply(speedups, median, 1), 2)
table$speedup_range <- vapply(speedups, function(x) sprintf("%.2f-%.2f", min(x), max(x)), "")
table$ceiling <- round(vapply(ceilings, median, 1), 2)
table$ceiling_range <- vapply(ceilings, function(x) sprintf("%.2f-%.2f", min(x), max(x)), "")
table$of_ceiling <- round(table$speedup / table$ceiling, 2)
print(table, row.names = FALSE)
cat(sprintf("starting two workers: %.2f s, loading the package on them: %.2f s\n", start, warm))
stopifnot(table$identical)
