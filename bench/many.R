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
  gmyc = function() gmyc(trees),
  ptp = function() ptp(trees, method = "multi"),
  bgmyc = function() bgmyc(trees, n_iter = 2000, burnin = 500, thin = 10, seed = 1)
)

future::plan("sequential")
sequential <- lapply(calls, function(f) time_of(f()))
start <- system.time(future::plan("multisession", workers = 2))[["elapsed"]]
warm <- system.time(future.apply::future_lapply(1:2, function(i) requireNamespace("sorvaten")))[["elapsed"]]
two <- lapply(calls, function(f) time_of(f()))
future::plan("sequential")

same <- vapply(names(calls), function(m) identical(sequential[[m]]$value, two[[m]]$value), TRUE)
table <- data.frame(
  call = sprintf("%s(<%d trees of %d tips>)", names(calls), n_trees, n_tips),
  sequential_s = vapply(sequential, `[[`, 1, "seconds"),
  two_workers_s = vapply(two, `[[`, 1, "seconds"),
  identical = same)
table$speedup <- round(table$sequential_s / table$two_workers_s, 2)
print(table, row.names = FALSE)
cat(sprintf("starting two workers: %.2f s, loading the package on them: %.2f s\n", start, warm))
stopifnot(all(same))
