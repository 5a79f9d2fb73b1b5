# delimit() at the size of a barcoding campaign, on tree-shaped barcodes
# (bench/simulate.R: a Yule tree of n/20 species, a coalescent within each,
# 650 sites at 0.5 substitutions per site per unit of height). Run from the
# repository root, one size per process:
#   R_LIBS=.lib Rscript bench/delimit.R [samples] [methods...]
# (default: 1000 samples, all methods). Sizes of 10^4 and more take over 4 GB:
# run them under `flock /tmp/bigmem.lock`.
#
# delimit() runs with its defaults on two threads. Each step (the haplotypes,
# the trees, every method, the comparison) is timed by delimit() itself, and
# its peak resident memory is read at its end (VmHWM, reset at its start
# through /proc/self/clear_refs): R, the alignment and the step's own working
# memory. The resident memory at its start (VmRSS) shows what the run holds
# by then. The table ends with the whole run and the peak of the process.
suppressPackageStartupMessages({
  library(ape)
  library(sorvaten)
})
source("bench/simulate.R")
options(sorvaten.threads = 2L)
args <- commandArgs(TRUE)
n <- if (length(args)) as.integer(args[1]) else 1000L
methods <- if (length(args) > 1L) args[-1] else c("ABGD", "ASAP", "GMYC", "bGMYC", "PTP", "mPTP")

status_mb <- function(field) {
  status <- readLines("/proc/self/status")
  as.numeric(gsub("[^0-9]", "", grep(sprintf("^%s", field), status, value = TRUE))) / 1024
}
peak_mb <- function() status_mb("VmHWM")

simulated <- system.time(b <- simulate_barcodes(n, rate = 0.5, seed = n))[["elapsed"]]
cat(sprintf("%d samples simulated in %.1f s\n", n, simulated))
haplotypes <- length(collapse_haplotypes(b$alignment)$counts)
cat(sprintf("%d haplotypes\n", haplotypes))
gc()
peaks <- c()
resident <- c()
started <- proc.time()[["elapsed"]]
res <- withCallingHandlers(
  delimit(b$alignment, methods = methods, reference = b$species, seed = 1, verbose = TRUE),
  sorvaten_progress = function(m) {
    if (m$status == "start") {
      resident[[m$step]] <<- status_mb("VmRSS")
      cat("5", file = "/proc/self/clear_refs")
    } else {
      peaks[[m$step]] <<- peak_mb()
    }
  })
total <- proc.time()[["elapsed"]] - started

steps <- res$timings
table <- data.frame(samples = n, haplotypes = length(res$haplotypes$counts), step = steps$step,
                    seconds = round(steps$seconds, 1),
                    start_MB = round(vapply(steps$step, function(s) {
                      if (is.null(resident[[s]])) NA_real_ else resident[[s]]
                    }, 0)),
                    peak_MB = round(unlist(peaks[steps$step])))
table <- rbind(table, data.frame(samples = n, haplotypes = length(res$haplotypes$counts),
                                 step = c("outside the steps", "delimit()"),
                                 seconds = round(c(total - sum(steps$seconds), total), 1),
                                 start_MB = NA, peak_MB = c(NA, round(max(unlist(peaks))))))
print(table, row.names = FALSE)
cat(sprintf("\nmatch ratio against the simulated species: %s\n",
            paste(sprintf("%s %.3f", names(res$fits), match_ratio(res$delimitations, b$species)$match_ratio),
                  collapse = ", ")))
cat(sprintf("trees: %s\n", paste(sprintf("%s: %s", names(res$trees$how), res$trees$how), collapse = "; ")))
