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
# 3. `Rscript bench/asap.R --tree [sizes...]` (default 1000 10000): the same
#    per size on tree-shaped data, as bench/simulate.R makes it (a Yule tree of
#    n/20 species, a coalescent inside each, 650 sites, 0.3 substitutions per
#    site over the tree's height), with the processor seconds of R's draws
#    alone (the floor: unif_rand and rpois, counted and replayed, see
#    draws_floor()) and the run's processor seconds over that floor. 5 x 10^4 needs the
#    memory lock: flock /tmp/bigmem.lock env R_LIBS=.lib Rscript bench/asap.R --tree 50000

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

# Tree-shaped codes of n sequences: one column per sequence.
tree_codes <- function(n) {
  source("bench/simulate.R", local = TRUE)
  tree <- simulate_species_tree(n, max(3L, n %/% 20L), seed = n)
  dna <- simulate_alignment(tree, sites = 650L, rate = 0.3, seed = n + 1L)
  # ape's bytes of a, c, g and t as the routine's character codes
  codes <- utf8ToInt("ACGT")[match(as.integer(dna), c(136L, 40L, 72L, 24L))]
  t(matrix(codes, nrow = nrow(dna)))
}

# R's draws of a run, replayed alone. A copy of the package built with
# -DSORVATEN_COUNT_DRAWS runs the same data with the same seed and logs its
# uniform draws (a count) and every 64th Poisson mean; here the same numbers
# of runif() and rpois() draws, with those means, are made again and timed.
# R's own vector functions call the same unif_rand() and rpois() in C, and
# consecutive means differ in the run as they do here, so each draw costs
# what it cost in the run.
counting_library <- function() {
  lib <- file.path(tempdir(), "sorvaten-counting")
  if (dir.exists(file.path(lib, "sorvaten"))) return(lib)
  dir.create(lib, showWarnings = FALSE)
  # built from a copy without the working tree's objects, which would be
  # taken as they are (and the copy's objects must not reach the tree)
  source_copy <- file.path(tempdir(), "sorvaten-counting-source")
  dir.create(source_copy, showWarnings = FALSE)
  file.copy(c("DESCRIPTION", "NAMESPACE", "R", "src", "inst"), source_copy, recursive = TRUE)
  unlink(list.files(file.path(source_copy, "src"), pattern = "[.](o|so|d)$", recursive = TRUE, full.names = TRUE))
  makevars <- tempfile(fileext = ".mk")
  writeLines("CPPFLAGS += -DSORVATEN_COUNT_DRAWS", makevars)
  status <- system2(file.path(R.home("bin"), "R"), c("CMD", "INSTALL", "--no-multiarch", "-l", lib, source_copy),
                    stdout = FALSE, stderr = FALSE, env = paste0("R_MAKEVARS_USER=", makevars))
  if (status != 0) stop("could not build the counting copy of the package")
  lib
}

draws_floor <- function(log_file) {
  con <- file(log_file, "rb")
  on.exit(close(con))
  uniform <- readBin(con, "double", 1L)
  every <- readBin(con, "double", 1L)
  means <- readBin(con, "double", (file.size(log_file) - 16) / 8)
  set.seed(1)
  # small chunks, so that the vectors stay in cache and their allocation is
  # not what is timed; processor seconds, as the run's
  chunk <- 1e5
  cpu <- function(expr) system.time(expr, gcFirst = FALSE)[["user.self"]]
  t_unif <- 0
  left <- uniform
  while (left > 0) {
    m <- min(left, chunk)
    t_unif <- t_unif + cpu(stats::runif(m))
    left <- left - m
  }
  t_pois <- 0
  for (from in seq(1, length(means), by = chunk)) {
    mu <- means[from:min(length(means), from + chunk - 1)]
    t_pois <- t_pois + cpu(stats::rpois(length(mu), mu))
  }
  t_pois <- t_pois * every
  c(uniform = uniform, poisson = length(means) * every, seconds = t_unif + t_pois,
    unif_s = t_unif, pois_s = t_pois)
}

one_tree_size <- function(n, counting = FALSE) {
  suppressPackageStartupMessages(library(sorvaten))
  codes <- tree_codes(n)
  t_dist <- system.time(d <- distances(codes, 2))[["elapsed"]]
  rm(codes)
  set.seed(1)
  times <- system.time(res <- .Call(sorvaten:::asap_run_call, d, n, 650L, 0L, 0.01, 0.5, 0.5))
  t_run <- times[["elapsed"]]
  cpu_run <- times[["user.self"]] + times[["sys.self"]]
  if (counting) {
    f <- draws_floor(Sys.getenv("SORVATEN_ASAP_DRAWS"))
    cat(sprintf("FLOOR %.0f %.0f %.2f %.2f %.2f\n", f[["uniform"]], f[["poisson"]], f[["seconds"]], f[["unif_s"]], f[["pois_s"]]))
    return(invisible())
  }
  peak <- peak_mb()
  cat(sprintf("RUN %d %d %.2f %.2f %.0f %.2f %.2f\n", n, length(res$rank), t_dist, t_run, peak,
              peak * 2^20 / (n * (n - 1) / 2), cpu_run))
}

args <- commandArgs(TRUE)
if (length(args) == 2 && args[1] == "--one") {
  one_size(as.integer(args[2]))
} else if (length(args) == 3 && args[1] == "--one-tree") {
  one_tree_size(as.integer(args[2]), counting = args[3] == "counting")
} else if (length(args) >= 1 && args[1] == "--tree") {
  sizes <- if (length(args) > 1) as.integer(args[-1]) else c(1000L, 10000L)
  script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  counting <- counting_library()
  child <- function(n, kind, env = character()) {
    out <- system2(file.path(R.home("bin"), "Rscript"), c(script, "--one-tree", n, kind), stdout = TRUE, env = env)
    as.numeric(strsplit(utils::tail(out, 1), " ")[[1]][-1])
  }
  rows <- lapply(sizes, function(n) {
    run <- child(n, "plain")
    log_file <- tempfile()
    floor <- child(n, "counting", c(paste0("R_LIBS=", counting), paste0("SORVATEN_ASAP_DRAWS=", log_file)))
    unlink(log_file)
    data.frame(n = n, partitions = run[2], dist_s = run[3], run_s = run[4], run_cpu_s = run[7],
               peak_MB = run[5], bytes_per_pair = run[6], uniform_draws = floor[1],
               poisson_draws = floor[2], draws_cpu_s = floor[3],
               run_over_draws = round(run[7] / floor[3], 2))
  })
  print(do.call(rbind, rows), row.names = FALSE)
} else {
  suppressPackageStartupMessages(library(sorvaten))
  kernel_against_ape()
  sizes <- if (length(args)) as.integer(args) else c(1000L, 10000L)
  cat(sprintf("%6s %11s %10s %10s %9s %14s\n", "n", "partitions", "dist_s", "run_s", "peak_MB", "bytes_per_pair"))
  script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  for (n in sizes) system2(file.path(R.home("bin"), "Rscript"), c(script, "--one", n))
}
