# Work over many trees (a posterior sample, bootstrap trees), spread with
# future.apply when it is installed and `parallel` is TRUE.
#
# Whatever a task draws comes from a seed fixed before the tasks start, so the
# plain loop and any future backend give identical results; the session's
# generator is left as it was after those seeds were drawn.

over_trees <- function(n, task, parallel) {
  had <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
  if (had) saved <- get(".Random.seed", envir = globalenv(), inherits = FALSE)
  on.exit(if (had) assign(".Random.seed", saved, envir = globalenv())
          else if (exists(".Random.seed", envir = globalenv(), inherits = FALSE))
            rm(".Random.seed", envir = globalenv()), add = TRUE)
  if (parallel && n > 1L && requireNamespace("future.apply", quietly = TRUE)) {
    future.apply::future_lapply(seq_len(n), task, future.seed = TRUE, future.packages = "sorvaten")
  } else {
    lapply(seq_len(n), task)
  }
}

# Co-assignment of samples over many delimitations: the share of them that
# put two samples in the same species. `species` is a matrix with one row per
# sample and one column per delimitation.
coassignment_matrix <- function(species, labels) {
  n <- nrow(species)
  together <- matrix(0, n, n, dimnames = list(labels, labels))
  for (k in seq_len(ncol(species))) {
    for (members in split(seq_len(n), species[, k])) {
      together[members, members] <- together[members, members] + 1
    }
  }
  together / ncol(species)
}

# The central 95% of a count over trees.
count_interval <- function(counts) {
  stats::quantile(counts, c(0.025, 0.975), names = FALSE, type = 1)
}
