# ABGD benchmark. Run from the package root:
#   R_LIBS=.lib Rscript bench/abgd.R [sizes...]        (default sizes: 1000 10000)
#
# Alignments of 650 sites are simulated (species of 20 sequences, about 12 %
# apart, 1 % within) and written as FASTA.
#
# 1. The distance kernel against ape, in one process, at 2000 sequences:
#    ape::dist.dna(model = "JC69") on the DNAbin, and ABGD's JC69 distances
#    inside its routine on the FASTA file (file reading included). To time the
#    distances alone, the file ends with a sequence of gaps: the routine
#    computes every distance, then stops at the first pair without a common
#    site, before the sorted list and the gap search. Ratio = ours / ape's.
# 2. Per size, in a fresh Rscript child: the whole routine (JC69, two priors:
#    reading, distances, the sorted list, the gap search) on the default
#    threads, abgd() with its defaults (K80, 10 priors), and the peak resident
#    size (VmHWM) of the child: R itself, the package, the n x n matrix and the
#    sorted pair list. 5 x 10^4 sequences would need the n x n matrix of 20 GB
#    and a sorted list of 10 GB, more than this 24 GB machine holds.
#
# 3. `Rscript bench/abgd.R --tree [sizes...]` (default 1000 10000): per size, in
#    a fresh child, the routine with K80 and the default prior grid (10
#    priors, gap width 1.5) on tree-shaped data as bench/simulate.R makes it
#    (a Yule tree of n/20 species, a coalescent inside each, 650 sites, 0.3
#    substitutions per site over the tree's height), its seconds and the
#    child's peak, also over R alone per pair. 5 x 10^4 needs the memory
#    lock: flock /tmp/bigmem.lock env R_LIBS=.lib Rscript bench/abgd.R --tree 50000
suppressPackageStartupMessages(library(sorvaten))
sites <- 650

simulate_fasta <- function(n, path, per_species = 20, seed = 1, gaps_last = FALSE) {
  set.seed(seed)
  bases <- c("A", "C", "G", "T")
  mutate <- function(s, rate) {
    hit <- which(stats::runif(length(s)) < rate)
    s[hit] <- sample(bases, length(hit), replace = TRUE)
    s
  }
  root <- sample(bases, sites, replace = TRUE)
  centres <- lapply(seq_len(ceiling(n / per_species)),
                    function(i) mutate(root, 0.12 * stats::runif(1, 0.8, 1.6)))
  species <- rep(seq_along(centres), length.out = n)
  seqs <- vapply(species, function(i) paste(mutate(centres[[i]], 0.01 * stats::runif(1, 0.2, 1.5)),
                                            collapse = ""), "")
  if (gaps_last) seqs <- c(seqs, strrep("-", sites))
  writeLines(as.vector(rbind(sprintf(">s%05d", seq_along(seqs)), seqs)), path)
}

child <- function(code) {
  script <- tempfile(fileext = ".R")
  writeLines(c("suppressPackageStartupMessages(library(sorvaten))", code,
               "hwm <- grep('^VmHWM', readLines('/proc/self/status'), value = TRUE)",
               "cat('PEAK', as.numeric(gsub('[^0-9]', '', hwm)) / 1024, '\\n')"), script)
  out <- system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE)
  values <- function(tag) as.numeric(strsplit(sub(paste0("^", tag, " "), "", grep(paste0("^", tag, " "), out, value = TRUE)), " ")[[1]])
  list(values = values, out = out)
}

withr_threads <- function(threads, expr) {
  old <- options(sorvaten.threads = threads)
  on.exit(options(old))
  expr
}

median_time <- function(f, reps = 3) median(vapply(seq_len(reps), function(i) system.time(f())[["elapsed"]], 1))

if (length(commandArgs(TRUE)) >= 1 && commandArgs(TRUE)[1] == "--tree") {
  sizes <- if (length(commandArgs(TRUE)) > 1) as.integer(commandArgs(TRUE)[-1]) else c(1000L, 10000L)
  base <- child("invisible(NULL)")$values("PEAK")
  for (n in sizes) {
    fasta <- tempfile(fileext = ".fasta")
    local({
      source("bench/simulate.R", local = TRUE)
      tree <- simulate_species_tree(n, max(3L, n %/% 20L), seed = n)
      ape::write.dna(simulate_alignment(tree, sites = 650L, rate = 0.3, seed = n + 1L), fasta,
                     format = "fasta", colsep = "", nbcol = -1)
    })
    run <- child(c(
      sprintf("f <- '%s'", fasta),
      "t <- system.time(utils::capture.output(r <- .Call(sorvaten:::abgd_run_call, f, 0.001, 0.1, 10L, 0L, 1.5, 2)))[['elapsed']]",
      "cat('RUN', t, length(r$priors), max(r$n_init), max(r$n_rec), '\\n')"))
    r <- run$values("RUN")
    peak <- run$values("PEAK")
    print(data.frame(n = n, routine_K80_s = r[1], priors = r[2], max_initial = r[3], max_recursive = r[4],
                     peak_MB = round(peak), R_alone_MB = round(base),
                     bytes_a_pair = round((peak - base) * 2^20 / (n * (n - 1) / 2), 1)), row.names = FALSE)
    unlink(fasta)
  }
  quit(save = "no")
}

# ---- 1. the kernel against ape, one process ---------------------------------
n <- 2000
fasta <- tempfile(fileext = ".fasta")
simulate_fasta(n, fasta)
stopped <- tempfile(fileext = ".fasta")
simulate_fasta(n, stopped, gaps_last = TRUE)
dna <- ape::read.dna(fasta, format = "fasta")
distances_only <- function() {
  err <- tryCatch(utils::capture.output(.Call(sorvaten:::abgd_run_call, stopped, 0.001, 0.1, 2L, 1L, 1.5, 2)),
                  error = conditionMessage)
  stopifnot(grepl("no common site", err))
}
t_ape <- median_time(function() ape::dist.dna(dna, model = "JC69"))
t_one <- median_time(function() withr_threads(1, distances_only()))
t_two <- median_time(function() withr_threads(2, distances_only()))
cat(sprintf("ABGD's JC69 distances, %d x %d: ape %.3f s; ours %.3f s on 1 thread (%.3f x ape), %.3f s on 2 threads (%.3f x ape)\n\n",
            n, sites, t_ape, t_one, t_one / t_ape, t_two, t_two / t_ape))

# ---- 2. sizes, a child each ------------------------------------------------
sizes <- if (length(commandArgs(TRUE))) as.integer(commandArgs(TRUE)) else c(1000L, 10000L)
base <- child("invisible(NULL)")$values("PEAK")
rows <- list()
for (n in sizes) {
  fasta <- tempfile(fileext = ".fasta")
  simulate_fasta(n, fasta)
  routine <- child(c(
    sprintf("f <- '%s'", fasta),
    "t <- system.time(utils::capture.output(r <- .Call(sorvaten:::abgd_run_call, f, 0.001, 0.1, 2L, 1L, 1.5, 2)))[['elapsed']]",
    "cat('TIME', t, '\\n')"))
  run <- child(c(
    sprintf("f <- '%s'", fasta),
    "t <- system.time(res <- abgd(f))[['elapsed']]",
    "cat('RUN', t, length(res$priors), max(res$n_rec), '\\n')"))
  r <- run$values("RUN")
  rows[[length(rows) + 1]] <- data.frame(
    n = n, routine_JC69_2_priors_s = routine$values("TIME"), routine_peak_MB = round(routine$values("PEAK")),
    abgd_K80_10_priors_s = r[1], abgd_peak_MB = round(run$values("PEAK")), priors = r[2],
    max_groups = r[3], R_alone_MB = round(base))
  unlink(fasta)
}
cat(sprintf("threads: %d (option sorvaten.threads)\n", getOption("sorvaten.threads")))
print(do.call(rbind, rows), row.names = FALSE)
