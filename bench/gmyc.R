# Benchmarks of GMYC and bGMYC on simulated ultrametric trees with species
# structure: a Yule tree of species, with a coalescent grafted below every
# species' tip. Run from the repository root:
#   R_LIBS=.lib Rscript bench/gmyc.R [tips...]
#
# With sizes given, the three routines run at each of them (about 20 tips a
# species, as bench/simulate.R's barcodes have); without, the fixed cases
# below. A run of 5 x 10^4 tips needs the machine's memory lock:
#   flock /tmp/bigmem.lock env R_LIBS=.lib Rscript bench/gmyc.R 50000
#
# Every measurement runs in a fresh Rscript child, so that "peak MB" is the
# child's peak resident memory (VmHWM from /proc/self/status): R itself, the
# simulated tree, and the native working memory of the one call measured.
# Seconds are elapsed time of the call alone (the simulation is not counted).

source("bench/simulate.R")

tree_parts <- function(tree) {
  edge <- tree$edge
  storage.mode(edge) <- "integer"
  list(edge, tree$edge.length, tree$tip.label, length(tree$tip.label),
       length(tree$tip.label) + tree$Nnode, -unname(ape::branching.times(tree)))
}

peak_mb <- function() {
  status <- readLines("/proc/self/status")
  as.numeric(gsub("[^0-9]", "", grep("^VmHWM", status, value = TRUE))) / 1024
}

run_child <- function(task, n_tips) {
  suppressPackageStartupMessages(library(sorvaten))
  species <- as.integer(Sys.getenv("GMYC_BENCH_SPECIES", max(3L, n_tips %/% 10L)))
  tree <- simulate_species_tree(n_tips, species, seed = n_tips)
  parts <- tree_parts(tree)
  call_with <- function(routine) do.call(.Call, c(list(routine), parts))
  seconds <- switch(task,
    gmyc = system.time(call_with(sorvaten:::C_gmyc))[["elapsed"]],
    setup = system.time(call_with(sorvaten:::C_gmyc_setup))[["elapsed"]],
    bgmyc = {
      handle <- call_with(sorvaten:::C_gmyc_setup)
      n <- attr(handle, "n_thresh")
      set.seed(1)
      system.time(.Call(sorvaten:::C_bgmyc_mcmc, handle, 50000L, 10000L, 100L,
                        c(0, 2, 0, 2, 2, n), c(20, 10, 5), c(1, 0.5, n %/% 2), 1L))[["elapsed"]]
    })
  cat(sprintf("%s %d %.3f %.1f\n", task, n_tips, seconds, peak_mb()))
}

args <- commandArgs(trailingOnly = TRUE)
if (length(args) == 3 && args[1] == "--child") {
  run_child(args[2], as.integer(args[3]))
  quit(save = "no")
}

cases <- data.frame(
  task = c("gmyc", "gmyc", "setup", "setup", "bgmyc"),
  tips = c(1000L, 4096L, 1000L, 4096L, 1000L),
  what = c("C_gmyc", "C_gmyc", "C_gmyc_setup", "C_gmyc_setup", "C_bgmyc_mcmc, 50000 iterations"),
  target = c(2, 60, NA, 5, 5)
)
if (length(args)) {
  sizes <- as.integer(args)
  cases <- data.frame(
    task = rep(c("gmyc", "setup", "bgmyc"), each = length(sizes)),
    tips = rep(sizes, 3L),
    what = rep(c("C_gmyc", "C_gmyc_setup", "C_bgmyc_mcmc, 50000 iterations"), each = length(sizes)),
    target = NA)
  cases <- cases[order(cases$tips), ]
}
rows <- lapply(seq_len(nrow(cases)), function(i) {
  env <- if (length(args)) sprintf("GMYC_BENCH_SPECIES=%d", max(3L, cases$tips[i] %/% 20L)) else character()
  out <- system2(file.path(R.home("bin"), "Rscript"),
                 c("bench/gmyc.R", "--child", cases$task[i], cases$tips[i]), stdout = TRUE, env = env)
  fields <- strsplit(utils::tail(out, 1), " ")[[1]]
  row <- data.frame(routine = cases$what[i], tips = cases$tips[i], seconds = as.numeric(fields[3]),
                    target_s = cases$target[i], peak_MB = as.numeric(fields[4]))
  message(paste(format(row), collapse = "  "))
  row
})
table <- do.call(rbind, rows)
print(table, row.names = FALSE)
