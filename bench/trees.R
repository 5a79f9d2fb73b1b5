# The trees of delimit(): the distances and each way of building the
# substitution tree, on tree-shaped barcodes (bench/simulate.R) of 10^3,
# 4 x 10^3 and 10^4 distinct haplotypes, and on spider's real barcodes and the
# bundled example. Run from the repository root:
#   R_LIBS=.lib Rscript bench/trees.R [haplotypes...] [real] [distances]
#                                     [--trees=nj,upgma,...] [--cubic-limit=N]
# (default: 1000 4000 10000 real; "real" is spider's barcodes and the example;
# "distances" measures the distances alone, against ape's at every size;
# --trees keeps only the named trees; --cubic-limit lets ape::nj() and
# phangorn::NJ() run up to N haplotypes instead of 4000)
#
# 1. K80 distances with pairwise deletion: ape::dist.dna() against the
#    package's (haplotype_distances(), two threads), and the largest
#    difference between the two.
#    Seconds are elapsed; cpu_s is the process's CPU time (two threads count
#    twice), which a machine shared with other work changes less.
# 2. Per tree: the seconds, the CPU seconds, the peak memory it added to the process (VmHWM
#    after /proc/self/clear_refs, less the resident size before), and how well
#    PTP and mPTP delimit on it (match ratio against the true species of the
#    haplotypes; PTP without its MCMC). Neighbour joining and its variants are
#    cubic in the haplotypes: they run only up to `cubic_limit` of them, and
#    ape::bionj(), eight times slower than ape::nj(), up to 10^3;
#    ape::fastme.bal() never above 4000 (26 minutes there).
# Sizes of 10^4 take over 4 GB: run them under `flock /tmp/bigmem.lock`.
suppressPackageStartupMessages({
  library(ape)
  library(sorvaten)
})
source("bench/simulate.R")
options(sorvaten.threads = 2L)
args <- commandArgs(TRUE)
option <- function(name) {
  given <- grep(sprintf("^--%s=", name), args, value = TRUE)
  if (length(given)) sub("^[^=]*=", "", given[1])
}
chosen_trees <- option("trees")
# ape's distances, ape::fastme.bal() and, by default, neighbour joining run up to this size
ape_limit <- 4000L
cubic_limit <- as.integer(if (is.null(option("cubic-limit"))) ape_limit else option("cubic-limit"))
args <- grep("^--", args, value = TRUE, invert = TRUE)
if (!length(args)) args <- c("1000", "4000", "10000", "real")
# "distances": the distances alone, without the trees
sizes <- as.integer(setdiff(args, c("real", "distances")))

resident_mb <- function(field) {
  status <- readLines("/proc/self/status")
  as.numeric(gsub("[^0-9]", "", grep(paste0("^", field), status, value = TRUE))) / 1024
}
# seconds and added peak memory of one expression
measure <- function(expr) {
  gc()
  cat("5", file = "/proc/self/clear_refs")
  before <- resident_mb("VmRSS")
  time <- system.time(value <- expr)
  list(value = value, seconds = time[["elapsed"]], cpu = time[["user.self"]] + time[["sys.self"]],
       peak_mb = resident_mb("VmHWM") - before)
}

builders <- list(
  nj = function(d) ape::nj(d),
  bionj = function(d) ape::bionj(d),
  fastme.bal = function(d) ape::fastme.bal(d),
  phangorn_NJ = function(d) phangorn::NJ(d),
  upgma = function(d) ultrametric_tree(d))
if (!requireNamespace("phangorn", quietly = TRUE)) builders$phangorn_NJ <- NULL
if (!is.null(chosen_trees)) builders <- builders[intersect(names(builders), strsplit(chosen_trees, ",")[[1]])]
cubic <- c("nj", "bionj", "fastme.bal", "phangorn_NJ")

# PTP and mPTP on a tree of haplotypes, scored against their species
score <- function(tree, species) {
  tree$edge.length <- pmax(tree$edge.length, 0)
  fits <- list(PTP = ptp(tree, support = FALSE), mPTP = ptp(tree, method = "multi", support = FALSE))
  vapply(fits, function(f) match_ratio(f, species[f$delimitation$label])$match_ratio, 1)
}

tree_rows <- function(data, h, species, skip = character(0)) {
  d <- haplotype_distances(h)
  if (length(h$counts) > 1000L) skip <- c(skip, "bionj")
  if (length(h$counts) > ape_limit) skip <- c(skip, "fastme.bal")
  rows <- list()
  for (name in setdiff(names(builders), skip)) {
    m <- measure(builders[[name]](d))
    s <- score(m$value, species)
    rows[[name]] <- data.frame(data = data, haplotypes = length(h$counts), tree = name,
                               seconds = round(m$seconds, 2), cpu_s = round(m$cpu, 2),
                               peak_MB = round(m$peak_mb),
                               PTP = round(s[["PTP"]], 3), mPTP = round(s[["mPTP"]], 3))
    print(rows[[name]], row.names = FALSE)
  }
  do.call(rbind, rows)
}
haplotype_distances <- sorvaten:::haplotype_distances

# the haplotypes of a simulated campaign: enough samples for `n` distinct
# sequences, then the first n of them (whole species, in order)
simulated <- function(n) {
  b <- simulate_barcodes(ceiling(n * 2.6), rate = 0.5, seed = n)
  h <- collapse_haplotypes(b$alignment)
  stopifnot(length(h$counts) >= n)
  keep <- names(h$counts)[seq_len(n)]
  h <- collapse_haplotypes(h$alignment[keep, ])
  list(h = h, species = b$species[keep])
}

invisible(haplotype_distances(simulated(100)$h))  # the first call loads what the others reuse
distance_rows <- list()
tree_table <- list()
for (n in sizes) {
  sim <- simulated(n)
  ours <- measure(haplotype_distances(sim$h))
  theirs <- if (n <= ape_limit || "distances" %in% args) measure(ape::dist.dna(sim$h$alignment, model = "K80", pairwise.deletion = TRUE))
  distance_rows[[length(distance_rows) + 1L]] <- data.frame(
    haplotypes = n, ape_s = if (is.null(theirs)) NA else round(theirs$seconds, 2),
    ours_s = round(ours$seconds, 2), ratio = if (is.null(theirs)) NA else round(ours$seconds / theirs$seconds, 3),
    ape_cpu_s = if (is.null(theirs)) NA else round(theirs$cpu, 2), ours_cpu_s = round(ours$cpu, 2),
    peak_MB = round(ours$peak_mb),
    max_difference = if (is.null(theirs)) NA else signif(max(abs(ours$value - theirs$value)), 2))
  rm(ours, theirs)
  if ("distances" %in% args) next
  tree_table[[length(tree_table) + 1L]] <- tree_rows(sprintf("simulated %d", n), sim$h, sim$species,
                                                     skip = if (n > cubic_limit) cubic)
}

# real barcodes (spider) and the bundled example, on the haplotypes
if (requireNamespace("spider", quietly = TRUE) && "real" %in% args) {
  source("tests/testthat/helper-heldout.R")
  for (name in names(data <- heldout_data())) {
    set <- data[[name]]
    h <- collapse_haplotypes(set$x)
    if ("distances" %in% args) next
  tree_table[[length(tree_table) + 1L]] <- tree_rows(name, h, set$species[names(h$counts)])
  }
}

options(width = 120)
cat("\nK80 distances with pairwise deletion (two threads)\n")
print(do.call(rbind, distance_rows), row.names = FALSE)
cat("\nSubstitution trees: time, added peak, and PTP/mPTP match ratio on them\n")
print(do.call(rbind, tree_table), row.names = FALSE)
