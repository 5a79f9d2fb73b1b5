# Bootstrap replicates of a delimit() run: the alignment's sites resampled
# with replacement, and every replicate put through delimit() itself with the
# same methods and settings. A species of a method is supported by the share
# of replicates in which exactly its samples are a species of that method.
#
# Each replicate draws its sites and its methods' seed from a random stream
# of its own, made in advance, so the supports are the same under every
# future plan, worker count and chunking; replicate i can be rerun alone as
# delimit(x[, sites[, i]], seed = seeds[i]) with the same methods, trees and
# settings.

# The replicates of one delimit() run, and what they say of the main run's
# species (`main`, its delimitations object).
delimit_replicates <- function(alignment, main, methods, settings, tree, ultrametric,
                               replicates, start, parallel) {
  trees <- list(tree = replicate_trees(tree, "tree", replicates, c("PTP", "mPTP"), methods),
                ultrametric = replicate_trees(ultrametric, "ultrametric", replicates, c("GMYC", "bGMYC"),
                                              methods))
  kinds <- RNGkind()
  partitions <- over_trees(seq_len(replicates), replicate_task, alignment = alignment, methods = methods,
                           settings = replicate_settings(settings, methods), trees = trees, kinds = kinds,
                           parallel = parallel, streams = task_streams(replicates, start),
                           chunks_per_worker = replicate_chunks_per_worker)
  columns <- c(methods, "consensus")
  labels <- main$table$label
  by_column <- lapply(stats::setNames(columns, columns), function(m) {
    out <- vapply(partitions, function(p) p$species[, m], integer(length(labels)))
    matrix(out, nrow = length(labels), dimnames = list(labels, NULL))
  })
  main_species <- lapply(stats::setNames(methods, methods), function(m) main$table[[m]])
  consensus <- replicate_consensus(main)
  if (!anyNA(consensus)) main_species$consensus <- consensus
  species <- do.call(rbind, lapply(columns, function(m) {
    own <- main_species[[m]]
    if (is.null(own)) return(NULL)
    own <- renumber(own)
    data.frame(method = m, species = seq_len(max(own)), samples = tabulate(own),
               support = set_support(own, by_column[[m]]), stringsAsFactors = FALSE)
  }))
  counts <- vapply(by_column, function(p) apply(p, 2L, function(s) length(unique(s))), numeric(replicates))
  counts <- matrix(counts, nrow = replicates, dimnames = list(NULL, columns))
  for (m in columns) counts[is.na(by_column[[m]][1L, ]), m] <- NA
  intervals <- do.call(rbind, lapply(columns, function(m) {
    done <- counts[!is.na(counts[, m]), m]
    range <- if (length(done)) count_interval(done) else c(NA, NA)
    data.frame(method = m, lower = as.integer(range[1L]), upper = as.integer(range[2L]),
               failed = sum(is.na(counts[, m])), stringsAsFactors = FALSE)
  }))
  list(n = replicates, species = species, intervals = intervals, counts = counts,
       partitions = by_column,
       trees = vapply(trees, function(t) if (is.null(t)) "built" else "given", ""),
       seeds = vapply(partitions, `[[`, 0L, "seed"),
       sites = vapply(partitions, `[[`, integer(ncol(alignment)), "sites"))
}

# Chunks of replicates per worker: a replicate's run takes from half to
# twice the mean (the trees and ABGD's gap widths vary with the sites
# drawn), so with one chunk per worker the slower half decides the time; four
# let the workers even out, at a round trip (a tenth of a second) per chunk.
replicate_chunks_per_worker <- 4L

# The first sample of each species of `method` (species numbered in order of
# first appearance, as in the table of delimitations), "" when unknown.
replicate_first_samples <- function(table, method, species) {
  if (is.null(table)) return(rep("", length(species)))
  own <- table[[method]]
  if (is.null(own) || anyNA(own)) return(rep("", length(species)))
  own <- renumber(own)
  table$label[match(species, own)]
}

# The start of the replicates' streams: the draw after the six seeds of the
# methods, from the same source (`set.seed(seed)`, or the session's generator,
# which delimit() has just drawn those seeds from).
replicate_start_seed <- function(seed) {
  with_seed(seed, {
    if (!is.null(seed)) sample.int(.Machine$integer.max, length(delimit_methods))
    sample.int(.Machine$integer.max, 1L)
  })
}

# The user's trees of one kind for the replicates: one per replicate, or NULL
# when delimit() builds a tree on each replicate (it says so when the user
# gave trees of another number).
replicate_trees <- function(x, arg, replicates, users, methods) {
  if (is.null(x) || !any(users %in% methods)) return(NULL)
  trees <- as_trees(x, arg)
  if (length(trees) == replicates) return(trees)
  warn(sprintf(paste("the supports of %s come from trees built on each replicate, not from `%s`,",
                     "which holds %s; give %d trees (e.g. your own bootstrap trees) as a multiPhylo",
                     "to use one per replicate"),
               paste(intersect(users, methods), collapse = " and "), arg,
               plural(length(trees), "tree"), replicates))
  NULL
}

# The methods' settings inside a replicate: PTP's support MCMC is off unless
# the user asked for it.
replicate_settings <- function(settings, methods) {
  for (m in intersect(c("PTP", "mPTP"), methods)) {
    if (is.null(settings[[m]]$support)) settings[[m]]$support <- FALSE
  }
  settings
}

# One replicate, on its own stream (over_trees() sets it): its sites, the
# seed of its methods, then delimit() under the session's generator kinds.
# A method that fails on a replicate counts as no answer there; when one
# fails, the others are run on their own so they still count.
replicate_task <- function(i, alignment, methods, settings, trees, kinds) {
  sites <- sample.int(ncol(alignment), ncol(alignment), replace = TRUE)
  seed <- sample.int(.Machine$integer.max, 1L)
  RNGkind(kinds[1], kinds[2], kinds[3])
  resampled <- alignment[, sites]
  labels <- rownames(alignment)
  run <- function(which) {
    tryCatch(suppressWarnings(delimit(resampled, methods = which, settings = settings[intersect(which, names(settings))],
                                      tree = trees$tree[[i]], ultrametric = trees$ultrametric[[i]],
                                      verbose = FALSE, parallel = FALSE, seed = seed))$delimitations,
             error = function(e) NULL)
  }
  species <- matrix(NA_integer_, length(labels), length(methods) + 1L,
                    dimnames = list(labels, c(methods, "consensus")))
  found <- run(methods)
  if (is.null(found)) {
    for (m in methods) {
      one <- run(m)
      if (!is.null(one)) species[, m] <- one$table[[m]][match(labels, one$table$label)]
    }
  } else {
    # a method that failed on this replicate has no column: no answer there
    for (m in intersect(methods, names(found$table))) species[, m] <- found$table[[m]][match(labels, found$table$label)]
    species[, "consensus"] <- replicate_consensus(found)
  }
  list(species = species, seed = seed, sites = sites)
}

# The consensus species of every sample, as consensus_delimitation() gives
# them by default; NA where it gives none.
replicate_consensus <- function(delimitations) {
  cons <- tryCatch(suppressWarnings(suppressMessages(consensus_delimitation(delimitations))),
                   error = function(e) NULL)
  if (is.null(cons)) return(rep(NA_integer_, nrow(delimitations$table)))
  cons$delimitation$species[match(delimitations$table$label, cons$delimitation$label)]
}

# For each species of `species` (one per sample, numbered 1, 2, ...), the
# share of the columns of `partitions` (one partition of the samples per
# column; a column of NA is a replicate without an answer and is not counted)
# in which exactly its samples form one species.
set_support <- function(species, partitions) {
  n_species <- max(species)
  done <- !is.na(partitions[1L, ])
  if (!any(done)) return(rep(NA_real_, n_species))
  size <- tabulate(species, n_species)
  hits <- numeric(n_species)
  for (k in which(done)) {
    p <- partitions[, k]
    low <- as.vector(tapply(p, species, min))
    high <- as.vector(tapply(p, species, max))
    whole <- tabulate(p, max(p))
    hits <- hits + (low == high & whole[low] == size)
  }
  unname(hits / sum(done))
}

# The support of each species of one column of a comparison (indexed by the
# column's own species numbers, whatever they are), or NULL when the
# replicates say nothing of it.
replicate_column_support <- function(replicates, key, species) {
  partitions <- replicates$partitions[[key]]
  if (is.null(partitions)) return(NULL)
  own <- renumber(species)
  values <- set_support(own, partitions)
  out <- rep(NA_real_, max(species))
  out[species[match(seq_along(values), own)]] <- values
  out
}

# The lines print() adds for the replicates: per method, the interval of its
# species counts and the support of each of its species in their order.
print_replicates <- function(r, table = NULL) {
  cat("\n")
  cat(strwrap(sprintf(paste("Support over %d bootstrap replicates of the sites (the share of replicates",
                            "in which exactly a species' samples are a species of the method);",
                            "each species by its number (as in as.data.frame(res$delimitations)) and its first sample:"), r$n),
              width = getOption("width", 80L)), sep = "\n")
  built <- names(r$trees)[r$trees == "built"]
  given <- names(r$trees)[r$trees == "given"]
  if (length(given)) cat(sprintf("  tree methods on the given trees (`%s`), one per replicate\n",
                                 paste(given, collapse = "`, `")))
  for (m in r$intervals$method) {
    rows <- r$species[r$species$method == m, ]
    interval <- r$intervals[r$intervals$method == m, ]
    cat(sprintf("  %s: %s species (95%% interval)%s\n", m,
                if (is.na(interval$lower)) "no" else if (interval$lower == interval$upper) interval$lower else
                  sprintf("%d to %d", interval$lower, interval$upper),
                if (interval$failed) sprintf(", no answer on %d", interval$failed) else ""))
    if (!nrow(rows)) next
    first <- replicate_first_samples(table, m, rows$species)
    cells <- sprintf("%*d %s %s", nchar(max(rows$species)), rows$species,
                     formatC(first, width = -max(nchar(first))),
                     ifelse(is.na(rows$support), "  - ", formatC(rows$support, format = "f", digits = 2)))
    per_line <- max(1L, (getOption("width", 80L) - 4L) %/% (max(nchar(cells)) + 3L))
    lines <- split(cells, ceiling(seq_along(cells) / per_line))
    cat(paste0("    ", vapply(lines, paste, "", collapse = "   ")), sep = "\n")
  }
  if (any(c("GMYC", "bGMYC", "PTP", "mPTP") %in% r$intervals$method) && length(built)) {
    cat("  the tree methods' supports come from trees delimit() built on each replicate\n")
  }
}
