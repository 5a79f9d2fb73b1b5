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
# workers; the target is 0.6. The script checks that the sequential run of
# the replicates gives the same supports as the two workers.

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

start <- system.time(future::plan("multisession", workers = 2))[["elapsed"]]
invisible(future::value(future::future(requireNamespace("sorvaten"))))
rows <- lapply(names(inputs), function(name) {
  x <- inputs[[name]]
  per_round <- lapply(seq_len(rounds), function(r) {
    one <- time_of(one_run(x))$seconds
    many <- time_of(with_replicates(x, TRUE))
    c(one = one, many = many$seconds)
  })
  one <- median(vapply(per_round, `[[`, 1, "one"))
  many <- median(vapply(per_round, `[[`, 1, "many"))
  two_workers <- suppressWarnings(with_replicates(x, TRUE))
  future::plan("sequential")
  plain <- suppressWarnings(with_replicates(x, FALSE))
  future::plan("multisession", workers = 2)
  data.frame(data = sprintf("%s (%d x %d)", name, nrow(x), ncol(x)), B = B, one_run_s = round(one, 2),
             replicates_s = round(many, 2), ratio = round(many / (B * one), 3),
             identical = identical(two_workers, plain),
             species_supported = sum(!is.na(plain$species$support)), species = nrow(plain$species))
})
future::plan("sequential")
table <- do.call(rbind, rows)
print(table, row.names = FALSE)
cat(sprintf("starting two workers: %.2f s (not in the times)\n", start))
stopifnot(table$identical)
