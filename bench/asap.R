# Times ASAP on simulated barcode alignments of 650 sites.
#   R_LIBS=.lib Rscript bench/asap.R [sizes...]
# Each size runs in a fresh R process, so that its peak memory (VmHWM, the
# resident high-water mark of the whole process, R included) is its own.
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

one_size <- function(n) {
  suppressPackageStartupMessages(library(sorvaten))
  set.seed(n)
  codes <- simulate_alignment(n)
  t_dist <- system.time(d <- .Call(sorvaten:::asap_dist_call, as.vector(codes), n, nrow(codes)))[["elapsed"]]
  t_run <- system.time(res <- .Call(sorvaten:::asap_run_call, d, n, nrow(codes), 0L, 0.01, 0.5, 0.5))[["elapsed"]]
  cat(sprintf("%6d %11d %10.2f %10.2f %9.0f\n", n, length(res$rank), t_dist, t_run, peak_mb()))
}

args <- commandArgs(TRUE)
if (length(args) == 2 && args[1] == "--one") {
  one_size(as.integer(args[2]))
} else {
  sizes <- if (length(args)) as.integer(args) else c(200L, 500L, 1000L, 2000L)
  cat(sprintf("%6s %11s %10s %10s %9s\n", "n", "partitions", "dist_s", "run_s", "peak_MB"))
  script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  for (n in sizes) system2(file.path(R.home("bin"), "Rscript"), c(script, "--one", n))
}
