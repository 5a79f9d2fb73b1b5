# gmyc() and ptp() over 100 bootstrap trees of 200 tips, sequentially and
# spread over two workers with future. Run from the repository root:
#   R_LIBS=.lib Rscript bench/many.R
#
# The alignment (200 sequences of 600 sites, 20 species) is simulated along a
# tree with species structure; each bootstrap replicate resamples the sites
# and builds a UPGMA tree (ultrametric, for GMYC) and a neighbour-joining tree
# (for PTP). Building the trees is not timed. Two workers pay the start of
# two R sessions once per plan (shown separately), then split the trees.

suppressPackageStartupMessages(library(sorvaten))
source("bench/simulate.R")

n_trees <- 100L
truth <- simulate_species_tree(200L, 20L, seed = 200)
dna <- simulate_alignment(truth, sites = 600L, rate = 0.15, seed = 1)
set.seed(2)
boot <- lapply(seq_len(n_trees), function(i) dna[, sample.int(ncol(dna), replace = TRUE)])
distances <- lapply(boot, ape::dist.dna, model = "K80")
upgma <- structure(lapply(distances, function(d) ape::as.phylo(stats::hclust(d, "average"))),
                   class = "multiPhylo")
nj <- structure(lapply(distances, ape::nj), class = "multiPhylo")

time_of <- function(expr) {
  t <- system.time(value <- suppressWarnings(expr))[["elapsed"]]
  list(seconds = t, value = value)
}

future::plan("sequential")
gmyc_seq <- time_of(gmyc(upgma))
ptp_seq <- time_of(ptp(nj, method = "multi"))

start <- system.time(future::plan("multisession", workers = 2))[["elapsed"]]
# the first call on new workers also loads the package there
warm <- system.time(future.apply::future_lapply(1:2, function(i) requireNamespace("sorvaten")))[["elapsed"]]
gmyc_two <- time_of(gmyc(upgma))
ptp_two <- time_of(ptp(nj, method = "multi"))
future::plan("sequential")

stopifnot(identical(gmyc_seq$value, gmyc_two$value), identical(ptp_seq$value, ptp_two$value))
table <- data.frame(
  call = c("gmyc(<100 UPGMA trees>)", "ptp(<100 NJ trees>, method = \"multi\")"),
  sequential_s = c(gmyc_seq$seconds, ptp_seq$seconds),
  two_workers_s = c(gmyc_two$seconds, ptp_two$seconds))
table$speedup <- round(table$sequential_s / table$two_workers_s, 2)
print(table, row.names = FALSE)
cat(sprintf("starting two workers: %.2f s, loading the package on them: %.2f s\n", start, warm))
cat(sprintf("species over the trees: GMYC %d to %d, mPTP %d to %d (95%% intervals); identical results: yes\n",
            gmyc_seq$value$species_interval[1], gmyc_seq$value$species_interval[2],
            ptp_seq$value$species_interval[1], ptp_seq$value$species_interval[2]))
