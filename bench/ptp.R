# Speed and memory of PTP: maximum-likelihood delimitation (file reading
# included) and MCMC sampling on random trees of 100, 1000 and 5000 tips
# (random topology, uniform branch lengths). Each size runs in a fresh Rscript
# child, so that the peak resident memory (VmHWM from /proc/self/status: R
# itself, the package and the native work) belongs to that size alone. The
# MCMC time is one run of rmptp_mcmc, so it includes reading and the three
# dynamic programmes of that routine (start of the run, ML comparison, final
# result); the steps per second leave that set-up out.
#   R_LIBS=.lib Rscript bench/ptp.R
args <- commandArgs(TRUE)

peak_mb <- function() {
  status <- readLines("/proc/self/status")
  as.numeric(gsub("[^0-9]", "", grep("^VmHWM", status, value = TRUE))) / 1024
}

if (length(args) && args[1] == "--child") {
  suppressPackageStartupMessages(library(sorvaten))
  n <- as.integer(args[2])
  steps <- as.numeric(args[3])
  set.seed(n)
  # uniform branch lengths: nearly every branch counts, the costly case for
  # the dynamic programme
  tree <- ape::rtree(n, br = stats::runif, min = 0, max = 0.05)
  file <- tempfile(fileext = ".nwk")
  ape::write.tree(tree, file, digits = 17)
  ml <- function(method) {
    system.time(.Call(sorvaten:::rmptp_ml, file, "", NULL, method, 1e-4, 1e-3, 1L, 1, 0L))[["elapsed"]]
  }
  ml(0L)  # warm-up: page in the library
  t_single <- min(replicate(3, ml(0L)))
  t_multi <- min(replicate(3, ml(1L)))
  mcmc <- function(steps) {
    system.time(utils::capture.output(
      .Call(sorvaten:::rmptp_mcmc, file, "", NULL, 1L, 1e-4, 1e-3, 1L, 1, 0L,
            steps, as.integer(steps), 0, 1L, 0.95, 0L, 0L, 1L)))[["elapsed"]]
  }
  t_base <- min(replicate(3, mcmc(1)))  # reading and the routine's three programmes
  t_mcmc <- mcmc(steps)
  cat(sprintf("%d %.4f %.4f %.0f %.4f %.4f %.1f\n", n, t_single, t_multi, steps, t_mcmc, t_base,
              peak_mb()))
  quit(save = "no")
}

script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
rows <- lapply(c(100L, 1000L, 5000L), function(n) {
  steps <- 2e6
  out <- system2(file.path(R.home("bin"), "Rscript"), c(script, "--child", n, steps), stdout = TRUE)
  as.numeric(strsplit(out[length(out)], " ")[[1]])
})
table <- as.data.frame(do.call(rbind, rows))
names(table) <- c("tips", "ml_single_s", "ml_multi_s", "mcmc_steps", "mcmc_s", "mcmc_setup_s", "peak_mb")
table$steps_per_s <- signif(table$mcmc_steps / pmax(table$mcmc_s - table$mcmc_setup_s, 1e-3), 3)
cat("PTP / mPTP: ML delimitation incl. reading the Newick file (best of 3); one mPTP MCMC run\n")
cat("(mcmc_setup_s: the same call with one step; steps_per_s excludes it)\n")
print(table, row.names = FALSE)
