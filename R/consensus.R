# Majority-vote consensus of several delimitations.
#
# Two samples are linked when at least `min_agree` methods put them in the same
# species; consensus species are the connected groups of links. Counting
# methods pair by pair would cost n^2, so the work is done on profiles (the
# distinct rows of species numbers across methods: samples with one profile
# are linked by every method) and the links between profiles come from
# whichever of two exact routes is cheaper:
#   - subsets: two profiles agree in at least k methods exactly when they are
#     equal on some k of the methods, so grouping the profiles by their values
#     on every k-subset of methods finds all links; choose(m, k) passes;
#   - pairs: every pair of profiles that share a species in some method,
#     counted over the methods; as many pairs as the species hold.

# Connected components of the graph with `n` nodes and the edges from[i] --
# to[i]: every node points at a smaller node of its component until all point
# at its smallest (hooking of roots, then pointer jumping, until no edge joins
# two roots). Returns that smallest node for each node.
components <- function(n, from, to) {
  parent <- seq_len(n)
  repeat {
    a <- parent[from]
    b <- parent[to]
    cross <- a != b
    if (!any(cross)) break
    from <- from[cross]
    to <- to[cross]
    low <- pmin(a[cross], b[cross])
    high <- pmax(a[cross], b[cross])
    # a root linked to several smaller roots takes the smallest: with the
    # largest first, the last assignment wins
    o <- order(low, decreasing = TRUE)
    parent[high[o]] <- low[o]
    repeat {
      jumped <- parent[parent]
      if (identical(jumped, parent)) break
      parent <- jumped
    }
  }
  parent
}

# Renumbers the rows of an integer matrix by their distinct rows, in order of
# first appearance.
row_groups <- function(species) {
  group <- rep(1, nrow(species))
  for (j in seq_len(ncol(species))) {
    code <- (group - 1) * max(species[, j]) + species[, j]
    group <- match(code, unique(code))
  }
  group
}

# Pairs i < j of the members of every group: a two-column matrix.
pairs_within <- function(group) {
  o <- order(group)
  member <- seq_along(group)[o]
  sizes <- tabulate(group[o])
  start <- cumsum(c(0L, sizes))[group[o]]
  position <- seq_along(member) - start
  after <- sizes[group[o]] - position
  keep <- after > 0L
  first <- rep(member[keep], after[keep])
  second <- member[rep(which(keep), after[keep]) + sequence(after[keep])]
  cbind(pmin(first, second), pmax(first, second))
}

# Links between profiles (rows of `profile`, one column per method) that
# agree in at least `k` methods, by the cheaper route (or the one asked for).
profile_links <- function(profile, k, route = c("auto", "subsets", "pairs")) {
  route <- match.arg(route)
  p <- nrow(profile)
  m <- ncol(profile)
  if (route == "auto") {
    pair_count <- sum(apply(profile, 2L, function(s) {
      sizes <- tabulate(s)
      sum(sizes * (sizes - 1) / 2)
    }))
    route <- if (choose(m, k) * p <= pair_count) "subsets" else "pairs"
  }
  if (route == "subsets") {
    subsets <- utils::combn(m, k, simplify = FALSE)
    edges <- lapply(subsets, function(s) {
      group <- row_groups(profile[, s, drop = FALSE])
      first <- match(group, group)
      linked <- which(first != seq_len(p))
      cbind(linked, first[linked])
    })
    return(do.call(rbind, c(list(matrix(integer(0), 0L, 2L)), edges)))
  }
  pairs <- do.call(rbind, lapply(seq_len(m), function(j) pairs_within(profile[, j])))
  key <- (as.double(pairs[, 1L]) - 1) * p + pairs[, 2L]
  o <- order(key)
  runs <- rle(key[o])
  last <- cumsum(runs$lengths)
  pairs[o[last[runs$lengths >= k]], , drop = FALSE]
}

# The consensus species number of every row of `species` (samples by methods).
agreeing_groups <- function(species, k, route = "auto") {
  profile_of <- row_groups(species)
  profile <- species[match(seq_len(max(profile_of)), profile_of), , drop = FALSE]
  links <- if (k < ncol(species)) profile_links(profile, k, route) else matrix(integer(0), 0L, 2L)
  renumber(components(nrow(profile), links[, 1L], links[, 2L])[profile_of])
}

# Per consensus species: its size, the methods that delimit exactly that set of
# samples, and the share of methods that put two of its samples together,
# averaged over its pairs of samples.
consensus_species_table <- function(cons, table, methods) {
  sizes <- tabulate(cons)
  sets <- species_sets(cons)
  exact <- vapply(methods, function(method) sets %in% species_sets(table[[method]]),
                  logical(length(sets)))
  exact <- matrix(exact, nrow = length(sets))
  together <- numeric(length(sizes))
  for (method in methods) {
    cell <- (as.double(cons) - 1) * max(table[[method]]) + table[[method]]
    counts <- tabulate(match(cell, unique(cell)))
    cell_species <- cons[match(unique(cell), cell)]
    together <- together + vapply(split(counts * (counts - 1) / 2, factor(cell_species, seq_along(sizes))),
                                  sum, 0)
  }
  support <- together / (length(methods) * sizes * (sizes - 1) / 2)
  support[sizes < 2L] <- NA_real_
  data.frame(species = seq_along(sizes), size = sizes, methods_exact = rowSums(exact),
             methods = apply(exact, 1L, function(e) paste(methods[e], collapse = ", ")),
             support = support, stringsAsFactors = FALSE)
}

#' Consensus of delimitations
#'
#' The default consensus answers in two steps (`rule = "evidence"`, see
#' [verdicts] for why and for the measured accuracy):
#'
#' 1. **Is there evidence of more than one species?** Yes when the own tests
#'    or measures of at least `evidence` methods (two by default) back their
#'    splits (their verdicts conclude species), or when the samples fall into
#'    groups more than `gap` apart (4% by default): groups with no sample
#'    within 4% of a sample of another group (single linkage of the
#'    distances). Barcodes of one species are seldom that far apart, and the
#'    tests cannot see species sampled once or twice, however distant.
#'    Otherwise the consensus is one species.
#' 2. **Which species?** Two samples belong to the same species when at least
#'    `min_agree` methods' best splits put them together, and the consensus
#'    species are the groups of samples connected by such links (so two
#'    samples can end up together through a third one that each shares with
#'    them). Every method votes with its best split here, whether or not its
#'    own test backs it: a test without the power to see species (few
#'    samples per species, singletons) says nothing against the split.
#'    Samples of groups more than `gap` apart are never one species.
#'
#' The distances are the K80 distances between the haplotypes, which
#' [delimit()] keeps with its delimitations; for delimitations put together
#' by hand or read from SPART, give them as `distances` (without them, only
#' the tests count).
#' `gap = NULL` leaves the distances out.
#'
#' `rule = "majority"` skips the first step: the plain majority of the best
#' splits, as other tools combine methods. It is always wrong on a single
#' population, where every method's best split splits.
#'
#' With the default `min_agree`, a strict majority, the consensus lumps only
#' what most methods lump; with `min_agree = 1` it is the coarsest
#' delimitation (samples together when any method puts them together), and
#' with all methods the finest one that none lumps.
#'
#' The result has the shape of the fitted results of the methods, so it can be
#' passed to [delimitations()], [match_ratio()] and the figure. A method that
#' failed or was not run does not vote; `leave_out` leaves chosen methods
#' out. An input without a verdict of its own (a table of species, a
#' partition from another program) votes with its partition; when no input
#' has a verdict, there is no first step.
#'
#' @param x A `"delimitations"` object (see [delimitations()]), or a
#'   [delimit()] result.
#' @param min_agree The number of methods whose best splits must put two
#'   samples together for them to be linked, from 1 to the number of methods
#'   that vote. Default: more than half of them, `floor(m / 2) + 1`.
#' @param leave_out Names of methods that do not vote (for example a method
#'   run twice, or a reference column). Failed methods never vote.
#' @param rule `"evidence"` (the default: one species unless enough methods'
#'   own tests back a split, then the majority of the best splits) or
#'   `"majority"` (the majority of the best splits always).
#' @param evidence How many methods' own tests must back a split for the
#'   first step to find evidence of more than one species (at most the
#'   number of voters with a test). Default 2: each test alone takes a
#'   single population for several species now and then (GMYC at its 5%
#'   level, PTP more often than its level says), and two seldom do together.
#'   On the accuracy benchmark's choosing seeds, one test took 11% of single
#'   populations for several species, two took 5% (see [verdicts]).
#' @param gap The depth of a gap between groups of samples that counts as
#'   evidence of more than one species and that no species spans, as a
#'   distance (default 0.04: 4%, in K80 substitutions per site); `NULL` for
#'   none. Chosen on the accuracy benchmark (see [verdicts]): of its
#'   simulated single populations whose barcodes differ by 1% on average,
#'   about one in twenty holds such a gap (none with 0.2%). A marker that
#'   varies more within species than the COI barcode needs a larger gap.
#' @param distances The distances between the samples, for the gaps: a `dist`
#'   object or a square matrix named by sample, or the alignment (a
#'   `DNAbin`, or a FASTA file), of which the K80 distances are taken.
#'   `NULL` (the default) takes the distances that a [delimit()] result
#'   keeps with its delimitations, if any.
#' @return An object of class `"consensus"`: a list with
#'   \item{method}{`"consensus"`;}
#'   \item{n_species}{the number of consensus species;}
#'   \item{delimitation}{one row per sample in the order of `x`: `label`,
#'     `species` (1, 2, ... in order of first appearance);}
#'   \item{species_table}{one row per consensus species: `species`, `size`,
#'     `methods_exact` (how many methods' best splits delimit exactly this set
#'     of samples), `methods` (their names) and `support` (the share of
#'     methods whose best splits put two of its samples in the same species,
#'     averaged over its pairs of samples; `NA` for a single sample);}
#'   \item{methods, min_agree, rule}{the methods that voted, the threshold and
#'     the rule used;}
#'   \item{evidence, evidence_needed}{the methods whose own test or measure
#'     backs a split, and how many were needed;}
#'   \item{gap, gap_groups, deepest_gap, distance_model}{when distances
#'     were at hand: the gap, the number of groups of samples more than `gap`
#'     apart (1: none), the largest distance between two groups of the
#'     single linkage, and the distances' model;}
#'   \item{no_distances}{`TRUE` when a gap was asked for but there were no
#'     distances to look for it in;}
#'   \item{votes}{one row per method of `x`: `method`, `voted`, `species`
#'     (the number of species of its best split), `evidence` (whether its own
#'     test backs a split) and `conclusion`, the verdict in words, or why it
#'     did not vote;}
#'   \item{left_out}{the methods that did not vote.}
#' @section The name: \pkg{ape}'s `consensus()` builds a consensus of
#'   trees; this function has a name of its own, so the two never mask each
#'   other, whichever package is attached last.
#' @examples
#' fasta <- system.file("extdata", "example.fasta", package = "sorvaten")
#' tree <- ape::read.tree(system.file("extdata", "example_tree.nwk", package = "sorvaten"))
#' truth <- read.csv(system.file("extdata", "example_species.csv", package = "sorvaten"))
#' true_species <- setNames(truth$species, truth$label)
#' x <- delimitations(ABGD = abgd(fasta, gap_width = 1), ASAP = asap(fasta, seed = 1),
#'                    GMYC = gmyc(tree), mPTP = ptp(tree, method = "multi"))
#' cons <- consensus_delimitation(x)
#' cons
#' cons$species_table
#' consensus_delimitation(x, leave_out = "ASAP")
#' match_ratio(cons, true_species)
#' @export
consensus_delimitation <- function(x, min_agree = NULL, leave_out = NULL, rule = c("evidence", "majority"),
                                   evidence = 2L, gap = 0.04, distances = NULL, ...) {
  enter("consensus_delimitation")
  if ("keep_unsupported" %in% names(list(...))) {
    abort(paste("`keep_unsupported` is gone: every method votes with its best split, once some method's",
                "test backs a split (see ?verdicts). Use `leave_out` to leave methods out"))
  }
  check_dots_empty(..., fn = "consensus_delimitation()")
  x <- delimitations_arg(x, "x")
  rule <- check_choice(rule, c("evidence", "majority"), "rule")
  evidence_needed <- check_count(evidence, "evidence", lower = 1)
  if (!is.null(gap) && !(is.numeric(gap) && length(gap) == 1L && !is.na(gap) && gap > 0 && gap < 1)) {
    arg_fail("gap", "NULL or a distance between 0 and 1 (such as 0.04 for 4%)")
  }
  linkage <- if (!is.null(distances)) gap_linkage_arg(distances, x$table$label) else x$linkage
  if (!is.null(leave_out)) {
    if (!is.character(leave_out) || anyNA(leave_out)) arg_fail("leave_out", "method names")
    unknown <- setdiff(leave_out, x$methods)
    if (length(unknown)) {
      abort(sprintf("`leave_out` names %s, which %s not among the methods (%s)", listing(unknown),
                    if (length(unknown) == 1L) "is" else "are", listing(x$methods, 10L)))
    }
  }
  methods <- consensus_voters(x, leave_out)
  failed <- failed_methods(x)
  if (length(methods) == 0L) {
    abort(sprintf("no method votes: %s", paste(c(
      if (length(failed)) sprintf("%s failed", paste(failed, collapse = ", ")),
      if (length(leave_out)) sprintf("%s left out", paste(leave_out, collapse = ", "))), collapse = "; ")))
  }
  m <- length(methods)
  if (is.null(min_agree)) min_agree <- default_min_agree(m)
  min_agree <- check_count(min_agree, "min_agree", lower = 1, upper = m)
  splits <- best_splits(x, methods)
  v <- verdicts_of(x)
  evidence <- intersect(v$method[v$conclusion %in% "species"], methods)
  # the voters that carry a test of their own
  with_test <- !is.na(v$conclusion[match(methods, v$method)])
  tested <- any(with_test)
  # two methods' tests at least, or every method's when fewer can test
  can_test <- sum(with_test)
  enough <- length(evidence) >= min(evidence_needed, can_test)
  # groups of samples more than `gap` apart: evidence of their own, and never
  # one species
  apart <- if (rule == "evidence") gap_groups(linkage, gap)
  deep <- !is.null(apart) && max(apart) > 1L
  cons <- if (rule == "evidence" && tested && !enough && !deep) rep(1L, nrow(x$table)) else {
    species <- as.matrix(splits)
    storage.mode(species) <- "double"
    joined <- agreeing_groups(species, min_agree)
    if (deep) renumber(row_groups(cbind(joined, apart))) else joined
  }
  structure(list(method = "consensus",
                 n_species = max(cons),
                 delimitation = data.frame(label = x$table$label, species = cons,
                                           stringsAsFactors = FALSE),
                 species_table = consensus_species_table(cons, splits, methods),
                 methods = methods,
                 votes = consensus_votes(x, methods, leave_out, splits, evidence),
                 left_out = c(setdiff(x$methods, methods), names(x$failed)),
                 min_agree = min_agree, rule = rule, evidence = evidence,
                 evidence_needed = min(evidence_needed, can_test), tested = tested,
                 gap = if (!is.null(apart)) gap, gap_groups = if (!is.null(apart)) max(apart),
                 deepest_gap = if (!is.null(apart)) deepest_gap(linkage),
                 distance_model = if (!is.null(apart)) linkage$model,
                 no_distances = rule == "evidence" && !is.null(gap) && is.null(linkage)),
            class = "consensus")
}

# Each voter's best split, as a frame of species numbers named by method.
best_splits <- function(x, methods) {
  out <- lapply(methods, function(m) {
    best <- x$best_split[[m]]
    if (is.null(best)) x$table[[m]] else best
  })
  names(out) <- methods
  as.data.frame(out, optional = TRUE)
}

# One row per method: whether it voted, for how many species, and its
# verdict or why it did not vote.
consensus_votes <- function(x, voters, leave_out, splits, evidence) {
  v <- verdicts_of(x)
  why <- ifelse(v$method %in% leave_out & !(v$conclusion %in% "failed"), "left out (`leave_out`)", v$verdict)
  species <- vapply(v$method, function(m) {
    if (m %in% names(splits)) length(unique(splits[[m]])) else NA_integer_
  }, 1L, USE.NAMES = FALSE)
  votes <- data.frame(method = v$method, voted = v$method %in% voters, species = species,
                      evidence = v$method %in% evidence, conclusion = why, stringsAsFactors = FALSE)
  if (length(x$failed)) {
    votes <- rbind(votes, data.frame(method = names(x$failed), voted = FALSE, species = NA_integer_,
                                     evidence = FALSE, conclusion = failure_words(unlist(x$failed)),
                                     stringsAsFactors = FALSE))
  }
  votes
}

# The first step of the rule, in words.
consensus_evidence_text <- function(x) {
  if (identical(x$rule, "majority")) return("rule \"majority\": the majority of the best splits, with no test first")
  deep <- consensus_deep(x)
  apart <- if (deep) {
    sprintf("the samples fall into %d groups more than %s apart (%s distances), farther than barcodes of one species usually are",
            x$gap_groups, percent_text(x$gap), x$distance_model)
  }
  within <- if (deep) sprintf(", never joined across the %d groups of samples more than %s apart", x$gap_groups,
                               percent_text(x$gap)) else ""
  if (isFALSE(x$tested)) {
    return(paste0("no method carries a test of its own: the majority of the best splits", within))
  }
  needed <- if (is.null(x$evidence_needed)) 1L else x$evidence_needed
  if (length(x$evidence) < needed) {
    if (deep) {
      return(sprintf("%s (%d needed), but %s: the majority of the best splits, never joined across those groups",
                     evidence_words(x$evidence), needed, apart))
    }
    return(sprintf("%s: one species (no evidence of more than one; %d needed%s)", evidence_words(x$evidence),
                   needed, if (!is.null(x$gap)) {
                     sprintf(", and no groups of samples more than %s apart", percent_text(x$gap))
                   } else if (isTRUE(x$no_distances)) {
                     "; without `distances`, deep gaps between groups of samples were not looked for"
                   } else ""))
  }
  sprintf("evidence of more than one species from %s: the majority of the best splits%s",
          paste(x$evidence, collapse = ", "), within)
}

# Whether the samples fall into groups more than the consensus's gap apart.
consensus_deep <- function(x) !is.null(x$gap_groups) && x$gap_groups > 1L

percent_text <- function(p) paste0(format(round(100 * p, 2), trim = TRUE), "%")

evidence_words <- function(evidence) {
  if (!length(evidence)) return("no method's own test or measure backs a split")
  sprintf("only %s's own test backs a split", evidence)
}

#' @describeIn consensus_delimitation Prints the threshold, the number of species and how
#'   many of them the methods delimit exactly.
#' @param ... None (an unknown argument is an error, as for `as.data.frame()`).
#'   Ignored by `print()`.
#' @export
print.consensus <- function(x, ...) {
  m <- length(x$methods)
  cat(sprintf("Consensus of %d method%s' best splits (%s): samples together when at least %d agree%s\n", m,
              if (m == 1L) "" else "s", paste(x$methods, collapse = ", "), x$min_agree,
              if (x$min_agree == 1L) "s" else ""))
  cat(paste0("  ", consensus_evidence_text(x), "\n"))
  votes <- x$votes
  if (!is.null(votes)) {
    said <- ifelse(!votes$voted | is.na(votes$species), votes$conclusion,
                   ifelse(nzchar(votes$conclusion), sprintf("best split %d species (%s)", votes$species,
                                                            votes$conclusion),
                          sprintf("best split %d species", votes$species)))
    cat(sprintf("  %s %-*s %s\n", ifelse(votes$voted, "votes  ", "no vote"), max(nchar(votes$method)),
                votes$method, said), sep = "")
  }
  cat(sprintf("  samples: %d, species: %d\n", nrow(x$delimitation), x$n_species))
  counts <- table(factor(x$species_table$methods_exact, 0:m))
  cat("  consensus species delimited exactly by\n")
  for (k in rev(names(counts))) {
    if (counts[[k]] > 0L) cat(sprintf("    %d of %d methods: %d\n", as.integer(k), m, counts[[k]]))
  }
  if (counts[["0"]] > 0L) {
    cat("  (a species that no method delimits exactly joins samples that the methods group differently)\n")
  }
  invisible(x)
}

#' @describeIn consensus_delimitation The consensus delimitation: `label`, `species`.
#' @param row.names,optional Ignored (for the generic).
#' @export
as.data.frame.consensus <- function(x, row.names = NULL, optional = FALSE, ...) {
  check_dots_empty(..., fn = "as.data.frame.consensus()")
  x$delimitation
}
