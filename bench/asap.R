# ASAP benchmark on simulated barcode alignments of 650 sites. Run from the
# repository root:
#   R_LIBS=.lib Rscript bench/asap.R [sizes...]      (default sizes: 1000 10000)
#
# 1. The p-distance kernel against ape, in one process: ape::dist.dna(model =
#    "raw") and asap_dist_call on 2000 sequences, on one thread and on two,
#    and asap_dist_call on 10^4 sequences on two threads.
# 2. Per size, in a fresh process (so that its peak memory is its own): the
#    distances (two threads), the run, and the peak resident size (VmHWM) of
#    the whole process, R and the input vector of distances included, also
#    per pair of sequences. 5 x 10^4 takes long: run it alone,
#    `Rscript bench/asap.R 50000`.
# The alignment: n/10 species whose sequences descend from a random root with
# about 8% substitutions per species and 0.5% per sample.

peak_mb <- function() {
  status <- readLines("/proc/self/status")
  kb <- as.numeric(gsub("[^0-9]", "", grep("^VmHWM", status, value = TRUE)))
  kb / 1024
}

simulate_alignment <- function(n, sites = 650, species = max(2, n %/% 10)) {
  mutate <- function(s, rate) {
    hit <- runif(length(s)) < rate
    s[hit] <- sample(4L, sum(hit), replace = TRUE)
    s
  }
  root <- sample(4L, sites, replace = TRUE)
  centres <- lapply(seq_len(species), function(i) mutate(root, 0.08))
  who <- sort(sample(species, n, replace = TRUE))
  codes <- vapply(who, function(i) mutate(centres[[i]], 0.005), integer(sites))
  # one column per sequence: as a vector it is sequence after sequence
  matrix(utf8ToInt("ACGT")[codes], nrow = sites)
}

distances <- function(codes, threads) {
  old <- options(sorvaten.threads = threads)
  on.exit(options(old))
  .Call(sorvaten:::asap_dist_call, as.vector(codes), ncol(codes), nrow(codes))
}

kernel_against_ape <- function() {
  median_time <- function(f) median(vapply(1:3, function(i) system.time(f())[["elapsed"]], 1))
  set.seed(2000)
  codes <- simulate_alignment(2000)
  dna <- ape::as.DNAbin(matrix(tolower(intToUtf8(codes, multiple = TRUE)), ncol(codes), byrow = TRUE))
  t_ape <- median_time(function() ape::dist.dna(dna, model = "raw"))
  t_one <- median_time(function() distances(codes, 1))
  t_two <- median_time(function() distances(codes, 2))
  stopifnot(isTRUE(all.equal(distances(codes, 2), as.vector(t(as.matrix(ape::dist.dna(dna, "raw")))[
    upper.tri(diag(2000))]))))
  cat(sprintf("p-distances, 2000 x 650: ape %.3f s; ours %.3f s on 1 thread (%.3f x ape), %.3f s on 2 threads (%.3f x ape)\n",
              t_ape, t_one, t_one / t_ape, t_two, t_two / t_ape))
  set.seed(10000)
  codes <- simulate_alignment(10000)
  t_big <- system.time(distances(codes, 2))[["elapsed"]]
  cat(sprintf("p-distances, 10^4 x 650 on 2 threads: %.2f s\n\n", t_big))
}

one_size <- function(n) {
  suppressPackageStartupMessages(library(sorvaten))
  set.seed(n)
  codes <- simulate_alignment(n)
  t_dist <- system.time(d <- distances(codes, 2))[["elapsed"]]
  rm(codes)
  t_run <- system.time(res <- .Call(sorvaten:::asap_run_call, d, n, 650L, 0L, 0.01, 0.5, 0.5))[["elapsed"]]
  peak <- peak_mb()
  cat(sprintf("%6d %11d %10.2f %10.2f %9.0f %14.2f\n", n, length(res$rank), t_dist, t_run, peak,
              peak * 2^20 / (n * (n - 1) / 2)))
}

args <- commandArgs(TRUE)
if (length(args) == 2 && args[1] == "--one") {
  one_size(as.integer(args[2]))
} else {
  suppressPackageStartupMessages(library(sorvaten))
  kernel_against_ape()
  sizes <- if (length(args)) as.integer(args) else c(1000L, 10000L)
  cat(sprintf("%6s %11s %10s %10s %9s %14s\n", "n", "partitions", "dist_s", "run_s", "peak_MB", "bytes_per_pair"))
  script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  for (n in sizes) system2(file.path(R.home("bin"), "Rscript"), c(script, "--one", n))
}
