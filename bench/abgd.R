# ABGD benchmark. Run from the package root:  R_LIBS=.lib Rscript bench/abgd.R
#
# For each size an alignment of 650 sites is simulated (species of 20
# sequences, about 12 % apart, 1 % within; the last row has five species of
# 1000, whose large groups the recursive step searches in vain) and written
# as FASTA. Each
# measurement runs in a fresh Rscript child:
#   - "kernel": ape::dist.dna(JC69) on the DNAbin read by ape, and, in the same
#     child, the ABGD routine with the JC69 model on the FASTA file with a
#     two-prior grid (file reading, all pairwise distances, the sorted pair list
#     and the gap search included). ratio = ape seconds / ABGD seconds.
#   - "run": abgd() with its defaults (K80, 10 priors) on the FASTA file.
# Peak MB is the child's VmHWM (whole process: R itself, the package, the
# n x n distance matrix and the sorted pair list); "R alone" is the VmHWM of a
# child that only loads the package.
suppressPackageStartupMessages(library(sorvaten))
sizes <- data.frame(n = c(500, 1000, 2000, 5000, 5000), per_species = c(20, 20, 20, 20, 1000))
sites <- 650

simulate_fasta <- function(n, path, per_species = 20, seed = 1) {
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
  writeLines(as.vector(rbind(sprintf(">s%05d", seq_len(n)), seqs)), path)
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

base <- child("invisible(NULL)")$values("PEAK")
rows <- list()
for (i in seq_len(nrow(sizes))) {
  n <- sizes$n[i]
  fasta <- tempfile(fileext = ".fasta")
  simulate_fasta(n, fasta, per_species = sizes$per_species[i])
  kernel <- child(c(
    sprintf("f <- '%s'", fasta),
    "x <- ape::read.dna(f, format = 'fasta')",
    "t_ape <- system.time(d <- ape::dist.dna(x, model = 'JC69'))[['elapsed']]",
    "rm(d); invisible(gc())",
    "t_abgd <- system.time(utils::capture.output(r <- .Call(sorvaten:::abgd_run_call, f, 0.001, 0.1, 2L, 1L, 1.5, 2)))[['elapsed']]",
    "cat('TIMES', t_ape, t_abgd, '\\n')"))
  times <- kernel$values("TIMES")
  run <- child(c(
    sprintf("f <- '%s'", fasta),
    "t <- system.time(res <- abgd(f))[['elapsed']]",
    "cat('RUN', t, length(res$priors), max(res$n_rec), '\\n')"))
  r <- run$values("RUN")
  rows[[length(rows) + 1]] <- data.frame(
    n = n, sites = sites, species_of = sizes$per_species[i], ape_JC69_s = times[1], abgd_JC69_s = times[2],
    ratio = round(times[1] / times[2], 2), abgd_K80_10_priors_s = r[1],
    priors = r[2], max_groups = r[3], peak_MB = round(run$values("PEAK")), R_alone_MB = round(base))
  unlink(fasta)
}
print(do.call(rbind, rows), row.names = FALSE)
