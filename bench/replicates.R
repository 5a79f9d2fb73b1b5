# The cost of bootstrap supports: delimit(x, replicates = B) on two workers
# (future's multisession plan, parallel = TRUE) beside B times one plain
# delimit() run, on the bundled example and on spider's Dolomedes. Run from
# the repository root:
#   R_LIBS=.lib Rscript bench/replicates.R [B] [rounds]
#
# Every method runs with delimit()'s defaults; inside the replicates PTP's
# support MCMC is off, as delimit() does unless asked. Starting the two workers is paid once and shown
# apart. `ratio` is the time of the run with B replicates (its main run
# included) over B times the time of one run: at most 0.5 with two perfect
# workers; the target is 0.6. `sequential_ratio` is the same for the plain
# loop (parallel = FALSE, no workers): the work of the replicates alone, which
# two workers can at best halve. The script checks that the plain loop gives
# the same supports as the two workers. On a machine whose cores are shared
# with other work, two workers give less than two cores: `ceiling` is what
# they give to plain arithmetic of the same length, cut the same way.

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
start <- system.time(two_workers())[["elapsed"]]
rows <- lapply(names(inputs), function(name) {
  x <- inputs[[name]]
  per_round <- lapply(seq_len(rounds), function(r) {
    one <- time_of(one_run(x))$seconds
    many <- time_of(with_replicates(x, TRUE))
    c(one = one, many = many$seconds)
  })
  one <- median(vapply(per_round, `[[`, 1, "one"))
  many <- median(vapply(per_round, `[[`, 1, "many"))
  spread <- suppressWarnings(with_replicates(x, TRUE))
  future::plan("sequential")
  plain <- time_of(with_replicates(x, FALSE))
  steps <- rep(round(plain$seconds * rate / B), B)
  plain_one <- time_of(lapply(steps, burn))$seconds
  two_workers()
  plain_two <- time_of(sorvaten:::over_trees(steps, burn, parallel = TRUE))$seconds
  sequential <- plain$seconds
  plain <- plain$value
  data.frame(data = sprintf("%s (%d x %d)", name, nrow(x), ncol(x)), B = B, one_run_s = round(one, 2),
             replicates_s = round(many, 2), ratio = round(many / (B * one), 3),
             sequential_ratio = round(sequential / (B * one), 3),
             ceiling = round(plain_one / plain_two, 2),
             identical = identical(spread, plain),
             species_supported = sum(!is.na(plain$species$support)), species = nrow(plain$species))
})
future::plan("sequential")
table <- do.call(rbind, rows)
print(table, row.names = FALSE)
cat(sprintf("starting two workers: %.2f s (not in the times)\n", start))
stopifnot(table$identical)
