# Work over many trees (a posterior sample, bootstrap trees), spread over the
# workers of the current future::plan() when future is installed and
# `parallel` is TRUE.
#
# The trees are cut into one chunk per worker, and each worker gets one future
# with the inputs of its own trees only. It gives back for every tree but the
# summary tree only what the summary needs: the species of each tip and a few
# numbers. The co-assignment is built once, from those species.
#
# Every task runs on a random stream of its own (L'Ecuyer-CMRG), made in
# advance in this session, so whatever a task draws is the same in the plain
# loop and under any backend, worker count or chunking; a backend that draws
# from the session's generator while it waits for its jobs changes nothing.
# The session's generator is left as it was.
#
# `streams` may be given (one per item) when the caller made them earlier.
#
# `chunks_per_worker` cuts the items finer where the tasks' times vary (a
# bootstrap replicate's run takes half to twice the mean): a worker that is
# done takes the next chunk (future() waits for a free worker), so no worker
# idles while the other works through a slow half. A scheduler's backend
# (batchtools) keeps one chunk per worker, since each chunk is a job whose
# start costs seconds.
#
# With `pool`, each chunk's results are pooled where they ran, by
# `pool(results, which, pool_args...)` with `which` the positions of its
# items, and the value is one pooled result per chunk (in the plain loop, one
# chunk of every item): what comes back to this session then grows with the
# workers, not with the items.

over_trees <- function(items, task, ..., parallel, pool = NULL, pool_args = list(), streams = NULL,
                       chunks_per_worker = 1L) {
  keep_rng_state()
  if (is.null(streams)) streams <- task_streams(length(items))
  args <- list(...)
  spread <- parallel && length(items) >= 2L && has_future_workers()
  if (spread && inherits(future::plan("next"), "batchtools")) chunks_per_worker <- 1L
  chunks <- if (spread) tree_chunks(length(items), chunks_per_worker * future::nbrOfWorkers()) else
    list(seq_along(items))
  if (!spread) {
    return(unchunk(lapply(chunks, function(which) {
      run_chunk(items[which], streams[which], which, task, args, pool, pool_args)
    }), pool))
  }
  user_from_effective_user()
  # `task` and `pool` are functions of the package, which the worker finds
  # there; a future costs a round trip, so there is one per chunk, not per
  # tree. Its draws come from the streams, so it asks future for no seed.
  futures <- lapply(chunks, function(which) {
    chunk <- items[which]
    chunk_streams <- streams[which]
    future::future(run_chunk(chunk, chunk_streams, which, task, args, pool, pool_args),
                   globals = list(chunk = chunk, chunk_streams = chunk_streams, which = which,
                                  task = task, args = args, pool = pool, pool_args = pool_args,
                                  run_chunk = run_chunk),
                   packages = "sorvaten", seed = FALSE)
  })
  unchunk(lapply(unname(futures), future::value), pool)
}

# The tasks of one chunk, each on its own stream, then pooled when asked.
run_chunk <- function(items, streams, which, task, args, pool, pool_args) {
  results <- lapply(seq_along(items), function(i) {
    with_stream(streams[[i]], do.call(task, c(list(items[[i]]), args)))
  })
  if (is.null(pool)) results else do.call(pool, c(list(results, which), pool_args))
}

unchunk <- function(chunks, pool) {
  if (is.null(pool)) unlist(chunks, recursive = FALSE, use.names = FALSE) else chunks
}

# `n` random streams of L'Ecuyer-CMRG, one after the other from a start drawn
# from the session's generator (which the caller may keep as it was), or from
# the seed `start`.
task_streams <- function(n, start = sample.int(.Machine$integer.max, 1L)) {
  force(start)
  if (n == 0L) return(list())
  stream <- first_stream(start)
  streams <- vector("list", n)
  for (i in seq_len(n)) {
    streams[[i]] <- stream
    stream <- parallel::nextRNGStream(stream)
  }
  streams
}

# The L'Ecuyer-CMRG state that set.seed(seed) gives, with the session's
# generator left as it was.
first_stream <- function(seed) {
  keep_rng_state()
  set.seed(seed, kind = "L'Ecuyer-CMRG")
  get(".Random.seed", envir = globalenv())
}

# Evaluates `expr` with the generator set to `stream`, and puts the
# generator back as it was.
with_stream <- function(stream, expr) {
  keep_rng_state()
  assign(".Random.seed", stream, envir = globalenv())
  expr
}

# Whether futures would run outside this session: future is installed and the
# current plan has workers of its own. Under a plan that runs futures here
# (sequential) they would gain nothing, and loading the package for them
# would attach it to the user's search path.
has_future_workers <- function() {
  requireNamespace("future", quietly = TRUE) && !inherits(future::plan("next"), "uniprocess")
}

# parallelly, behind every future plan, counts this process's cores from the
# CPU list of /proc/self/status, and expands that list with Slurm's
# `scontrol show hostnames` whenever scontrol is on the PATH. On a machine
# with Slurm's programs but no cluster configured, each R process then prints
# "scontrol: fatal: Could not establish a configuration source" and a
# warning, under any plan. Outside a Slurm job the list is a plain range
# such as [0-1], which parallelly's own parser expands alike; so there, and
# unless the user chose otherwise, it uses that parser and Slurm's tools are
# left alone. Inside a Slurm job nothing changes.
no_slurm_outside_slurm <- function() {
  option <- "parallelly.slurm_expand_nodelist.manual"
  if (is.null(getOption(option)) && !nzchar(Sys.getenv("SLURM_JOB_ID"))) {
    options(stats::setNames(list(TRUE), option))
  }
  invisible()
}

# Schedulers' backends ask for the jobs of $USER (batchtools: squeue
# --user=$USER); with USER empty, as on many CI machines and containers, they
# see no job and take every job for lost. An empty USER is set to the
# effective user, for this session.
user_from_effective_user <- function() {
  if (!nzchar(Sys.getenv("USER"))) {
    user <- Sys.info()[["effective_user"]]
    if (!is.null(user) && nzchar(user) && user != "unknown") Sys.setenv(USER = user)
  }
  invisible()
}

# The items 1..n cut into at most `workers` runs of consecutive items whose
# lengths differ by at most one.
tree_chunks <- function(n, workers) {
  k <- min(n, if (is.finite(workers)) max(1L, as.integer(workers)) else n)
  unname(split(seq_len(n), rep(seq_len(k), times = diff(round(seq(0, n, length.out = k + 1L))))))
}

# Co-assignment of samples over many delimitations: the (weighted) share of
# them that put two samples in the same species. `species` is a matrix with one
# row per sample and one column per delimitation; `weights` are whole numbers
# (how often a chain visited a delimitation, or 1 each). With `share = FALSE`
# the weighted counts themselves: whole numbers, which add up exactly in any
# order (the pooling of chunks over workers).
coassignment_matrix <- function(species, labels, weights = rep(1, ncol(species)), share = TRUE) {
  n <- nrow(species)
  together <- matrix(0, n, n, dimnames = list(labels, labels))
  # Neighbouring delimitations (the thresholds of one chain, one tree after
  # another) share most of their species. A species is added once, when it
  # ends, with the weights of the run of delimitations that hold it unchanged:
  # the weights are whole numbers, so the order of the sums does not change
  # them.
  add_groups <- function(group, size, weight, which) {
    chosen <- logical(length(size))
    chosen[which] <- TRUE
    rows <- which(chosen[group])
    o <- rows[order(group[rows])]
    g <- group[o]
    times <- size[g]
    first <- match(g, g)
    cells <- rep(o, times = times) + (o[rep(first, times = times) + sequence(times) - 1L] - 1) * n
    together[cells] <<- together[cells] + rep(weight[g], times = times)
  }
  ids_are_groups <- is.integer(species) && !anyNA(species) && length(species) &&
    min(species) >= 1L && max(species) <= 4L * n
  prev <- NULL
  for (k in which(weights != 0)) {
    s <- species[, k]
    group <- if (ids_are_groups) s else match(s, unique(s[!is.na(s)]))
    n_groups <- max(0L, group, na.rm = TRUE)
    size <- tabulate(group, n_groups)
    carry <- rep(weights[k], n_groups)
    if (!is.null(prev)) {
      # a species is one of the delimitation before when all its samples were
      # in one species there, and that species had no other samples
      ref <- prev$group[match(seq_len(n_groups), group)]
      moved <- is.na(prev$group) | prev$group != ref[group]
      same <- !is.na(ref) & tabulate(group[moved], n_groups) == 0L
      same[same] <- prev$size[ref[same]] == size[same]
      carry[same] <- carry[same] + prev$carry[ref[same]]
      goes_on <- logical(length(prev$size))
      goes_on[ref[same]] <- TRUE
      if (!all(goes_on)) add_groups(prev$group, prev$size, prev$carry, which(!goes_on))
    }
    prev <- list(group = group, size = size, carry = carry)
  }
  if (!is.null(prev)) add_groups(prev$group, prev$size, prev$carry, seq_along(prev$size))
  if (share) together / sum(weights) else together
}

# Adds to the summary tree's `fit` what the fits of all trees tell: one row per
# tree with the named `fields` of each fit, the interval of the species counts
# and the co-assignment of the samples (in the summary tree's order).
add_tree_summary <- function(fit, fits, summary_tree, tree_names, fields) {
  labels <- fit$delimitation$label
  species <- vapply(fits, function(f) {
    s <- f$delimitation$species[match(labels, f$delimitation$label)]
    if (anyNA(s)) abort("the trees kept different tips after cropping")
    s
  }, integer(length(labels)))
  per_tree <- lapply(fields, function(field) vapply(fits, function(f) f[[field]], fit[[field]]))
  names(per_tree) <- fields
  fit$trees <- data.frame(tree = if (is.null(tree_names)) seq_along(fits) else tree_names,
                          per_tree, stringsAsFactors = FALSE)
  fit$species_interval <- count_interval(fit$trees$n_species)
  fit$coassignment <- coassignment_matrix(species, labels)
  fit$summary_tree <- summary_tree
  fit
}

# The lines print() adds for a fit over many trees.
print_tree_summary <- function(x, significant) {
  cat(sprintf("  over %d trees: %d to %d species (95%% interval), the test significant on %d;\n",
              nrow(x$trees), x$species_interval[1L], x$species_interval[2L], sum(significant)))
  cat(sprintf("  the delimitation above is that of tree %s.\n", format(x$trees$tree[x$summary_tree])))
}

# The central 95% of a count over trees.
count_interval <- function(counts) {
  stats::quantile(counts, c(0.025, 0.975), names = FALSE, type = 1)
}
