# What each user function adds to its routines, at 2000 sequences or tips, in
# one process: the user function's time against the routine calls it makes,
# on the same input (the median of `reps` alternating runs of each). Run from
# the repository root:
#   R_LIBS=.lib Rscript bench/wrappers.R [reps]
# "overhead" is wrapper / routines - 1: the checks, the temporary files, and
# reading the results back.

suppressPackageStartupMessages(library(sorvaten))
source("bench/simulate.R")
reps <- if (length(commandArgs(TRUE))) as.integer(commandArgs(TRUE)[1]) else 3L
options(sorvaten.threads = 1)
n <- 2000L

tree <- simulate_species_tree(n, n %/% 10L, seed = 7)
dna <- simulate_alignment(tree, sites = 650L, rate = 0.3, seed = 8)
fasta <- tempfile(fileext = ".fasta")
ape::write.dna(dna, fasta, format = "fasta", colsep = "", nbcol = -1)
newick <- tempfile(fileext = ".nwk")
ape::write.tree(tree, newick)
gmyc_args <- list(`storage.mode<-`(tree$edge, "integer"), tree$edge.length, tree$tip.label,
                  n, n + tree$Nnode, -unname(ape::branching.times(tree)))
codes <- as.integer(charToRaw(paste(toupper(apply(as.character(dna), 1, paste, collapse = "")), collapse = "")))

cases <- list(
  abgd = list(
    wrapper = function() abgd(dna, steps = 2, model = "JC69"),
    routine = function() utils::capture.output(invisible(
      .Call(sorvaten:::abgd_run_call, fasta, 0.001, 0.1, 2L, 1L, 1.5, 2)))),
  asap = list(
    wrapper = function() asap(dna, seed = 1),
    routine = function() {
      d <- .Call(sorvaten:::asap_dist_call, codes, n, 650L)
      set.seed(1)
      .Call(sorvaten:::asap_run_call, d, n, 650L, 0L, 0.01, 0.5, 0.5)
    }),
  gmyc = list(
    wrapper = function() suppressWarnings(gmyc(tree)),
    routine = function() do.call(.Call, c(list(sorvaten:::C_gmyc), gmyc_args))),
  bgmyc = list(
    wrapper = function() suppressWarnings(bgmyc(tree, n_iter = 20000, burnin = 2000, thin = 20, seed = 1)),
    routine = function() {
      h <- do.call(.Call, c(list(sorvaten:::C_gmyc_setup), gmyc_args))
      k <- attr(h, "n_thresh")
      set.seed(1)
      run <- .Call(sorvaten:::C_bgmyc_mcmc, h, 20000L, 2000L, 20L, c(0, 2, 0, 2, 2, k),
                   c(20, 10, 5), c(1, 0.5, (attr(h, "stthresh_c") + 1 + k) %/% 2), 1L)
      for (t in unique(as.integer(run$par[, "t"]))) .Call(sorvaten:::C_gmyc_clusters, h, t - 1L)
    }),
  ptp = list(
    wrapper = function() ptp(tree, method = "multi"),
    routine = function() utils::capture.output(invisible(
      .Call(sorvaten:::rmptp_ml, newick, "", NULL, 1L, 1e-4, 0.001, 0L, 1, 0L))))
)

rows <- lapply(names(cases), function(m) {
  w <- r <- numeric(reps)
  for (k in seq_len(reps)) {
    r[k] <- system.time(cases[[m]]$routine())[["elapsed"]]
    w[k] <- system.time(cases[[m]]$wrapper())[["elapsed"]]
  }
  data.frame(user_function = paste0(m, "()"), routines_s = median(r), wrapper_s = median(w),
             overhead = sprintf("%+.0f%%", 100 * (median(w) / median(r) - 1)))
})
print(do.call(rbind, rows), row.names = FALSE)
