# The cost of bootstrap supports: delimit(x, replicates = B) in the plain loop
# (parallel = FALSE) and on two workers (future's multisession plan,
# parallel = TRUE), on the bundled example and on spider's Dolomedes. Run
# from the repository root:
#   R_LIBS=.lib Rscript bench/replicates.R [B] [rounds]
#
# Every method runs with delimit()'s defaults; inside the replicates PTP's
# support MCMC is off, as delimit() does unless asked. Starting the two
# workers is paid once and shown apart. `speed_up` is the plain loop's time
# over the two workers' (medians over the rounds, the main run included in
# both). On a machine whose cores are shared with other work two workers give
# less than two cores: `ceiling` is the speed-up that two workers give plain
# arithmetic of the same length, cut into the same B tasks, and `share` is
# speed_up / ceiling (the target: 0.9). `overhead_per_replicate_s` is what
# the two workers take beyond the ceiling's time, per replicate:
# (two_workers_s - plain_loop_s / ceiling) / B. The script checks that the
# plain loop gives the same supports as the two workers, and prints the load
# average before and after.

suppressPackageStartupMessages(library(sorvaten))

args <- as.integer(commandArgs(TRUE))
B <- if (length(args) >= 1) args[1] else 20L
rounds <- if (length(args) >= 2) args[2] else 3L

data(dolomedes, package = "spider", envir = environment())
inputs <- list(example = ape::read.dna(system.file("extdata", "example.fasta", package = "sorvaten"),
                                       format = "fasta"),
               Dolomedes = dolomedes)

time_of <- function(expr) {
  gc()
  t <- system.time(value <- suppressWarnings(expr))[["elapsed"]]
  list(seconds = t, value = value)
}
one_run <- function(x) delimit(x, seed = 1, verbose = FALSE)
with_replicates <- function(x, parallel) {
  delimit(x, seed = 1, verbose = FALSE, replicates = B, parallel = parallel)$replicates
}

burn <- function(m) {
  s <- 0
  for (i in seq_len(m)) s <- s + i
  s
}
rate <- 1e7 / system.time(burn(1e7))[["elapsed"]]   # loop steps per second

# two workers with the package loaded on both
two_workers <- function() {
  future::plan("multisession", workers = 2)
  invisible(sorvaten:::over_trees(1:2, function(i) requireNamespace("sorvaten"), parallel = TRUE))
}
load_before <- readLines("/proc/loadavg")
start <- system.time(two_workers())[["elapsed"]]
rows <- lapply(names(inputs), function(name) {
  x <- inputs[[name]]
  one <- median(vapply(seq_len(rounds), function(r) time_of(one_run(x))$seconds, 1))
  # the workers stay up (idle) while the plain loop runs here
  per_round <- lapply(seq_len(rounds), function(r) {
    spread <- time_of(with_replicates(x, TRUE))
    plain <- time_of(with_replicates(x, FALSE))
    list(two = spread$seconds, plain = plain$seconds, same = identical(spread$value, plain$value),
         value = plain$value)
  })
  two <- median(vapply(per_round, `[[`, 1, "two"))
  sequential <- median(vapply(per_round, `[[`, 1, "plain"))
  steps <- rep(round(sequential * rate / B), B)
  plain_one <- time_of(lapply(steps, burn))$seconds
  plain_two <- time_of(sorvaten:::over_trees(steps, burn, parallel = TRUE))$seconds
  ceiling <- plain_one / plain_two
  plain <- per_round[[1]]$value
  data.frame(data = sprintf("%s (%d x %d)", name, nrow(x), ncol(x)), B = B, one_run_s = round(one, 2),
             plain_loop_s = round(sequential, 2), two_workers_s = round(two, 2),
             speed_up = round(sequential / two, 2), ceiling = round(ceiling, 2),
             share = round(sequential / two / ceiling, 2),
             overhead_per_replicate_s = round((two - sequential / ceiling) / B, 3),
             identical = all(vapply(per_round, `[[`, TRUE, "same")),
             species_supported = sum(!is.na(plain$species$support)), species = nrow(plain$species))
})
future::plan("sequential")
table <- do.call(rbind, rows)
print(table, row.names = FALSE)
cat(sprintf("starting two workers: %.2f s (not in the times)\n", start))
cat(sprintf("load average before: %s; after: %s\n", load_before, readLines("/proc/loadavg")))
stopifnot(table$identical)
