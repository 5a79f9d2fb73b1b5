# Runs delimit() on the data sets of the accuracy benchmark and keeps what
# each method found, one file per data set, so that rules can be scored on
# them without running the methods again (bench/accuracy.R does the scoring).
#
#   R_LIBS=.lib Rscript bench/accuracy-run.R choose --single-populations=10   # the seeds that chose the rule
#   R_LIBS=.lib Rscript bench/accuracy-run.R report --single-populations=10   # the seeds the table reports
#   options: --cores=2 --reps=N --dir=bench/accuracy-cache --max-samples=N --model=msc|grafted
#
# A data set already in the cache is not run again.
# phangorn (the sequences, the midpoint) is loaded once, before the workers
# are forked, and not by each of them
suppressPackageStartupMessages({
  library(ape)
  library(sorvaten)
  library(phangorn)
})
source("tests/testthat/helper-species-model.R")

args <- commandArgs(TRUE)
option <- function(name, default) {
  hit <- grep(sprintf("^--%s=", name), args, value = TRUE)
  if (length(hit)) sub("^[^=]*=", "", hit[1L]) else default
}
set <- if (length(args) && !startsWith(args[1L], "--")) args[1L] else "choose"
cores <- as.integer(option("cores", "2"))
dir <- option("dir", "bench/accuracy-cache")
max_samples <- as.numeric(option("max-samples", "Inf"))
# "msc" (the multispecies coalescent, the benchmark's model) or "grafted" (a
# coalescent tree per species set on its tip, as other studies simulate; its
# runs go to <set>-grafted)
model <- option("model", "msc")
stopifnot(model %in% c("msc", "grafted"))
runs_dir <- file.path(dir, if (model == "msc") set else paste0(set, "-grafted"))
options(sorvaten.threads = 1L)

# The grid: S species, samples per species, root depth D, diversity theta.
grid <- function() {
  multi <- expand.grid(S = c(2L, 4L, 10L, 30L, 100L), per = c("1-2", "5", "15"),
                       D = c(0.005, 0.01, 0.03, 0.08), theta = c(0.002, 0.01), stringsAsFactors = FALSE)
  single <- expand.grid(S = 1L, per = c("5", "15", "50"), D = 0, theta = c(0.002, 0.01),
                        stringsAsFactors = FALSE)
  rbind(single, multi)
}

# The seeds of each set never overlap: rules are chosen on one and reported on
# the other.
set_seeds <- list(choose = 1:3, report = 1001:1005)
# single populations are few in the grid and decide the false alarms of the
# tests: more seeds of them (--single-populations=N seeds, from the set's own
# range: choose 4, 5, ...; report 1006, ...)
singles <- as.integer(option("single-populations", "0"))
reps <- as.integer(option("reps", length(set_seeds[[set]])))
seeds <- set_seeds[[set]][seq_len(reps)]

cell_name <- function(cell) {
  sprintf("S%d-n%s-D%g-t%g", cell$S, cell$per, 100 * cell$D, 100 * cell$theta)
}

# What scoring needs of a fit, without the n x n matrices.
slim_fit <- function(fit) {
  if (inherits(fit, "delimit_failure")) return(fit)
  fit$distances <- NULL
  fit$raw <- NULL
  fit$mcmc <- NULL
  fit
}

run_one <- function(cell, seed) {
  file <- file.path(runs_dir, sprintf("%s-%d.rds", cell_name(cell), seed))
  if (file.exists(file)) return(file)
  # a seed of its own for every cell and replicate
  data_seed <- seed * 1000L + as.integer(rownames(cell))
  sim <- simulate_cell(cell$S, cell$per, cell$D, cell$theta, data_seed, model = model)
  if (nrow(sim$x) > max_samples) return(NA_character_)
  off <- list(support = FALSE)
  seconds <- system.time(res <- tryCatch(suppressWarnings(
    delimit(sim$x, seed = seed, verbose = FALSE, settings = list(PTP = off, mPTP = off))),
    error = function(e) e))[["elapsed"]]
  record <- list(cell = cell, seed = seed, data_seed = data_seed, species = sim$species,
                 x = sim$x, all_gaps = all_gaps(sim$x, sim$species), seconds = seconds)
  if (inherits(res, "error")) {
    record$error <- conditionMessage(res)
  } else {
    record$fits <- lapply(res$fits, slim_fit)
    record$haplotypes <- res$haplotypes$map
    record$how <- res$trees$how
    # PTP and mPTP on the neighbour-joining tree unrooted (ptp() then roots
    # it in the middle of its longest tip branch) and rooted at its midpoint
    if (!is.null(res$trees$substitution)) {
      h <- collapse_haplotypes(sim$x)
      for (root in c("none", "midpoint")) {
        tree <- tryCatch(substitution_tree(h, method = "nj", root = root), error = function(e) NULL)
        if (is.null(tree) || length(h$counts) > 2000L) next
        record[[if (root == "none") "unrooted" else "midpoint"]] <- lapply(c(PTP = "single", mPTP = "multi"), function(m) {
          tryCatch(slim_fit(suppressWarnings(ptp(tree, method = m))), error = function(e) {
            structure(list(message = conditionMessage(e)), class = "delimit_failure")
          })
        })
      }
    }
  }
  dir.create(dirname(file), recursive = TRUE, showWarnings = FALSE)
  saveRDS(record, file)
  file
}

cells <- grid()
jobs <- expand.grid(cell = seq_len(nrow(cells)), seed = seeds)
if (singles > 0L) {
  more <- max(set_seeds[[set]]) + seq_len(singles)
  jobs <- rbind(jobs, expand.grid(cell = which(cells$S == 1L), seed = more))
}
# the smallest cells first: the table fills from the many quick data sets
size <- with(cells[jobs$cell, ], S * ifelse(per == "1-2", 1.3, as.numeric(ifelse(per == "1-2", "1", per))))
jobs <- jobs[order(size), ]
started <- Sys.time()
done <- parallel::mclapply(seq_len(nrow(jobs)), function(j) {
  run_one(cells[jobs$cell[j], , drop = FALSE], jobs$seed[j])
}, mc.cores = cores, mc.preschedule = TRUE)
failed <- vapply(done, inherits, NA, "try-error")
cat(sprintf("%s: %d data sets in %.1f min%s\n", set, nrow(jobs),
            as.numeric(difftime(Sys.time(), started, units = "mins")),
            if (any(failed)) sprintf(", %d failed: %s", sum(failed), conditionMessage(attr(done[[which(failed)[1]]], "condition"))) else ""))
