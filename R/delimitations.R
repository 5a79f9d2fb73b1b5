# Several delimitations of the same samples side by side: the common ground
# of the comparison scores, the consensus and the figure.

# Method names of the fitted results, by class, for results that do not say.
method_by_class <- c(abgd = "ABGD", asap = "ASAP", gmyc = "GMYC", bgmyc = "bGMYC",
                     ptp = "PTP", consensus = "consensus")

# The delimitation held by `x` as a checked data frame (`label`, `species`
# numbered 1, 2, ... in order of first appearance). `x` is a fitted result
# (anything with a `delimitation` element), a data frame with `label` and
# `species`, or a vector of species named by label.
delimitation_of <- function(x, arg = "x") {
  if (is.list(x) && !is.data.frame(x) && !is.null(x$delimitation)) {
    x <- x$delimitation
  } else if (is.atomic(x) && is.vector(x) || is.factor(x)) {
    if (is.null(names(x))) {
      arg_fail(arg, "a vector of species named by sample label (it has no names)")
    }
    x <- data.frame(label = names(x), species = unname(x), stringsAsFactors = FALSE)
  }
  if (!is.data.frame(x) || !all(c("label", "species") %in% names(x))) {
    arg_fail(arg, paste("a fitted result, a data frame with columns `label` and `species`,",
                        "or a vector of species named by sample label"))
  }
  labels <- as.character(x$label)
  species <- x$species
  if (is.factor(species)) species <- as.character(species)
  if (length(labels) == 0L) abort(sprintf("`%s` holds no samples", arg))
  check_labels(labels, arg, "sample")
  if (anyNA(species)) {
    abort(sprintf("`%s` has no species for %s; assign every sample to a species", arg,
                 listing(labels[is.na(species)])))
  }
  delimitation_frame(labels, species)
}

# The first few items of a list of labels, for messages.
listing <- function(items, first = 5L) shorten(sprintf("'%s'", items), first)

# NULL when `labels` is the same set as `expected`, otherwise a sentence that
# lists what each side lacks.
label_difference <- function(labels, expected, name, expected_name, extra = TRUE) {
  missing <- setdiff(expected, labels)
  extra <- if (extra) setdiff(labels, expected) else character(0)
  if (length(missing) == 0L && length(extra) == 0L) return(NULL)
  parts <- c(if (length(missing)) sprintf("%s lacks %d of %s: %s", name, length(missing),
                                          expected_name, listing(missing)),
             if (length(extra)) sprintf("%s has %d not in %s: %s", name, length(extra),
                                        expected_name, listing(extra)))
  paste(parts, collapse = "; ")
}

# Labels of `labels` beyond the samples are left out, and a message says so.
note_extra_labels <- function(labels, samples, name) {
  extra <- setdiff(labels, samples)
  if (length(extra)) {
    inform(sprintf("%s: %s not among the samples, so left out: %s", name,
                   if (length(extra) == 1L) "1 label is" else sprintf("%d labels are", length(extra)),
                   listing(extra)))
  }
}

# The name a fitted result goes by when its argument has none.
method_name <- function(x) {
  if (is.character(x$method) && length(x$method) == 1L && !is.na(x$method) && nzchar(x$method)) {
    return(x$method)
  }
  known <- intersect(class(x), names(method_by_class))
  if (length(known)) method_by_class[[known[1]]] else class(x)[1]
}

# Second and later uses of a name get ".2", ".3", ...; "label" is the label
# column's, so a method called so is renamed too.
unique_names <- function(names) {
  taken <- "label"
  for (i in seq_along(names)) {
    names[i] <- free_name(names[i], taken, ".")
    taken <- c(taken, names[i])
  }
  names
}

# `base`, or when that is taken, `base` with the first free suffix `sep`2,
# `sep`3, ...
free_name <- function(base, taken, sep) {
  name <- base
  k <- 1L
  while (name %in% taken) {
    k <- k + 1L
    name <- paste0(base, sep, k)
  }
  name
}

# Renumbers the species of every column so that one set of samples carries one
# number everywhere: the first column's species keep the order of first
# appearance, and species not seen before take the next free numbers, column
# by column. `columns` is a list of species vectors over the same rows.
harmonise_species <- function(columns) {
  known <- character(0)
  for (j in seq_along(columns)) {
    species <- renumber(columns[[j]])
    members <- split(seq_along(species), species)
    keys <- vapply(members, paste, "", collapse = " ")
    number <- match(keys, known)
    new <- is.na(number)
    number[new] <- length(known) + seq_len(sum(new))
    known <- c(known, keys[new])
    columns[[j]] <- number[species]
  }
  columns
}

# A co-assignment matrix checked and put in the order of `labels`. A matrix
# without dimnames is taken to follow `own_labels`, the order of the result it
# came with.
coassignment_for <- function(m, labels, what, own_labels = NULL) {
  n <- length(labels)
  if (inherits(m, "sample_coassignment")) {
    problem <- label_difference(m$labels, labels, what, "the samples", extra = FALSE)
    if (!is.null(problem)) abort(problem)
    shares <- m$haplotypes
    if (anyNA(shares) || any(shares < 0 | shares > 1)) {
      abort(sprintf("%s must hold shares between 0 and 1 without missing values", what))
    }
    return(sample_coassignment(shares, m$of[match(labels, m$labels)], labels))
  }
  if (!is.matrix(m) || !is.numeric(m) || nrow(m) != ncol(m)) {
    abort(sprintf("%s must be a square numeric matrix of co-assignment shares", what))
  }
  names_of <- rownames(m)
  if (is.null(names_of)) names_of <- colnames(m)
  if (is.null(names_of)) {
    if (is.null(own_labels) || nrow(m) != length(own_labels)) {
      abort(sprintf("%s needs the sample labels as dimnames", what))
    }
    names_of <- own_labels
  }
  if (!is.null(colnames(m)) && !identical(colnames(m), names_of)) {
    abort(sprintf("%s must have the same labels on rows and columns in the same order", what))
  }
  problem <- label_difference(names_of, labels, what, "the samples", extra = FALSE)
  if (!is.null(problem)) abort(problem)
  if (anyNA(m) || any(m < 0 | m > 1)) {
    abort(sprintf("%s must hold shares between 0 and 1 without missing values", what))
  }
  index <- match(labels, names_of)
  m <- m[index, index, drop = FALSE]
  dimnames(m) <- list(labels, labels)
  m
}

# One input of delimitations() as a list of columns: name, labels, species,
# its co-assignment matrix or NULL, and its verdict.
delimitation_inputs <- function(x, name, position) {
  where <- if (nzchar(name)) sprintf("`%s`", name) else sprintf("argument %d", position)
  if (inherits(x, "delimitations")) {
    verdicts <- verdicts_of(x)
    return(lapply(seq_along(x$methods), function(j) {
      method <- x$methods[j]
      list(name = method, labels = x$table$label, species = x$table[[method]],
           coassignment = x$support[[method]], best = x$best_split[[method]],
           verdict = verdict_row_record(verdicts[j, ]))
    }))
  }
  if (is.data.frame(x) || is.atomic(x) || is.factor(x)) {
    if (!nzchar(name)) {
      abort(sprintf(paste("argument %d is a %s and needs a name,",
                         "e.g. delimitations(truth = species)"),
                   position, if (is.data.frame(x)) "data frame" else "vector"))
    }
    d <- delimitation_of(x, name)
    best <- attr(x, "best_split")
    if (!is.null(best) && is.data.frame(x)) best <- best[match(d$label, x$label)] else best <- NULL
    verdict <- verdict_of(x)
    read <- concluded_species(d$species, best, verdict)
    return(list(list(name = name, labels = d$label, species = read$species, coassignment = NULL,
                     best = read$best, verdict = verdict)))
  }
  if (!is.list(x) || is.null(x$delimitation)) {
    abort(sprintf(paste("%s is of class '%s'; give fitted results",
                       "(abgd(), asap(), gmyc(), bgmyc(), ptp(), consensus_delimitation()), data frames with",
                       "columns `label` and `species`, or vectors of species named by label"),
                 where, class(x)[1]))
  }
  d <- delimitation_of(x, if (nzchar(name)) name else sprintf("argument %d", position))
  best <- if (is.data.frame(x$best_split)) x$best_split$species[match(d$label, x$best_split$label)]
  verdict <- verdict_of(x)
  read <- concluded_species(d$species, best, verdict)
  list(list(name = if (nzchar(name)) name else method_name(x), labels = d$label,
            species = read$species, coassignment = x$coassignment, best = read$best, verdict = verdict))
}

# The species a verdict concludes: one species where the verdict says so,
# even when the input holds its best split there (a result made before
# results carried their conclusion).
concluded_species <- function(species, best, verdict) {
  if (identical(verdict$conclusion, "one species") && length(unique(species)) > 1L) {
    best <- species
    species <- rep.int(1L, length(species))
  }
  list(species = species, best = best)
}

# The verdicts of a "delimitations" object, one row per method: `method`,
# `conclusion`, `supported`, `best_species` and `verdict` (the text). An object
# made before verdicts were kept has none; one made before the conclusions
# were kept has `reason` in place of the text.
verdicts_of <- function(x) {
  v <- x$verdicts
  if (is.null(v)) {
    v <- data.frame(method = x$methods, supported = NA, reason = "", stringsAsFactors = FALSE)
  }
  if (is.null(v$conclusion)) {
    v$conclusion <- ifelse(v$supported %in% TRUE, "species", NA_character_)
    v$best_species <- NA_integer_
    v$verdict <- v$reason
    v$reason <- NULL
  }
  v[c("method", "conclusion", "supported", "best_species", "verdict")]
}

verdicts_frame <- function(methods, records) {
  data.frame(method = methods,
             conclusion = vapply(records, function(v) as.character(v$conclusion), ""),
             supported = vapply(records, function(v) as.logical(v$supported), NA),
             best_species = vapply(records, function(v) as.integer(v$best_species), 1L),
             verdict = vapply(records, function(v) as.character(v$text), ""),
             stringsAsFactors = FALSE)
}

verdict_row_record <- function(row) {
  verdict_record(row$conclusion, row$verdict, row$supported, row$best_species)
}

# The methods whose own test does not reject one species, so that their
# conclusion is one species while their best split is not.
unsupported_methods <- function(x) {
  v <- verdicts_of(x)
  v$method[v$supported %in% FALSE & v$conclusion %in% "one species" & !(v$best_species %in% 1L)]
}

# The methods that failed to run: those of a delimit() run (which keep no
# column), and columns marked failed.
failed_methods <- function(x) {
  v <- verdicts_of(x)
  unique(c(names(x$failed), v$method[v$conclusion %in% "failed"]))
}

#' Put species delimitations side by side
#'
#' Collects the delimitations of the same samples by several methods (or by
#' the same method with different settings, or from a taxonomy) into one
#' object that [consensus_delimitation()], [match_ratio()], [agreement()] and the figure
#' (`plot()`) work on.
#'
#' Species numbers are harmonised across methods: the same set of samples has
#' the same number in every column. The first input's species keep their
#' numbers (1, 2, ... in order of first appearance); species that a later
#' input delimits differently take the next free numbers, in order of first
#' appearance, column by column. The rows follow the first input's order.
#'
#' @section Verdicts:
#' Each column holds what the method concludes (see [verdicts]): its split
#' when its own test or measure backs it, one species when it finds no
#' evidence of more than one. The best split is kept beside it
#' (`best_split`). `print()` gives each verdict in words, the figure hatches
#' the columns without evidence, [agreement()] compares the best splits, and
#' [consensus_delimitation()] asks first whether at least two methods'
#' tests back a split, then takes the majority of the best splits.
#'
#' @section Samples:
#' The first input sets the samples. Every other input must hold all of them;
#' labels it holds beyond them (a taxonomy of a larger collection, say) are
#' left out, with a message. [match_ratio()] treats its reference the same
#' way.
#'
#' @section Support values:
#' A result that carries a `coassignment` matrix (the share of posterior
#' samples or trees in which two samples fall in the same species, as from
#' [bgmyc()]) keeps it, under the method's name, in the `support` element; the
#' figure then shows the mean co-assignment within each species. The `support`
#' argument adds such matrices to inputs that have none (a data frame, or a
#' co-assignment computed elsewhere) or replaces theirs.
#'
#' @param ... Fitted results of [abgd()], [asap()], [gmyc()], [bgmyc()],
#'   [ptp()] or [consensus_delimitation()], data frames with columns `label` and `species`,
#'   vectors of species named by sample label, or `"delimitations"` objects
#'   (whose methods are all taken). A result is named by its argument name, or
#'   else by its method ("ABGD", "GMYC", ...); data frames and vectors need an
#'   argument name. A repeated name gets a suffix: "ASAP", "ASAP.2".
#' @param support A named list of co-assignment matrices: square, with the
#'   sample labels as dimnames, values between 0 and 1. Each name must be one
#'   of the methods.
#' @param distances The distances between the samples, kept for the deep
#'   gaps of [consensus_delimitation()]: the alignment (a `DNAbin` or a
#'   FASTA file) or its [collapse_haplotypes()] (K80 distances between the
#'   haplotypes), or a `dist` object or square matrix named by sample.
#'   `NULL` (the default) keeps those of a delimit() result's delimitations
#'   given as input, if any.
#' @return An object of class `"delimitations"`: a list with
#'   \item{table}{a data frame with one row per sample: `label`, then one
#'     column of harmonised species numbers per method;}
#'   \item{methods}{the method names (the columns of `table`);}
#'   \item{n_species}{the number of species of each method, named;}
#'   \item{support}{a named list with the co-assignment matrix of each method
#'     that has one, rows and columns in the order of `table` (or a
#'     `"sample_coassignment"` that `delimit()` keeps through the haplotypes
#'     of many samples);}
#'   \item{verdicts}{one row per method: `method`, `conclusion`,
#'     `supported` (`FALSE` when the method's own test or measure does not
#'     back its best split, `TRUE` when it does, `NA` for an input without a
#'     verdict, such as a consensus or a table of species), `best_species`
#'     and `verdict`, in words (see [verdicts]);}
#'   \item{best_split}{the best split of each method whose conclusion
#'     differs from it;}
#'   \item{linkage}{with distances: their single-linkage tree and the unit
#'     (haplotype or sample) of every sample, for the consensus.}
#' @seealso [consensus_delimitation()], [match_ratio()], [agreement()],
#'   [plot.delimitations()].
#' @examples
#' fasta <- system.file("extdata", "example.fasta", package = "sorvaten")
#' tree <- ape::read.tree(system.file("extdata", "example_tree.nwk", package = "sorvaten"))
#' truth <- read.csv(system.file("extdata", "example_species.csv", package = "sorvaten"))
#' true_species <- setNames(truth$species, truth$label)
#' x <- delimitations(ABGD = abgd(fasta, gap_width = 1), ASAP = asap(fasta, seed = 1),
#'                    GMYC = gmyc(tree), mPTP = ptp(tree, method = "multi"))
#' x
#' x$verdicts
#' rows <- seq(1, 60, by = 7)
#' as.data.frame(x)[rows, ]
#' as.data.frame(x, numbers = "harmonised")[rows, ]
#' # the known species join as one more column
#' delimitations(x, truth = true_species)$n_species
#' @export
delimitations <- function(..., support = NULL, distances = NULL) {
  enter("delimitations")
  args <- list(...)
  if (length(args) == 0L) {
    abort("give at least one delimitation")
  }
  arg_names <- names(args)
  if (is.null(arg_names)) arg_names <- rep("", length(args))
  inputs <- unlist(lapply(seq_along(args), function(i) {
    delimitation_inputs(args[[i]], arg_names[i], i)
  }), recursive = FALSE)
  names <- unique_names(vapply(inputs, `[[`, "", "name"))
  labels <- inputs[[1]]$labels
  problems <- unlist(lapply(seq_along(inputs)[-1], function(i) {
    label_difference(inputs[[i]]$labels, labels, sprintf("'%s'", names[i]),
                     sprintf("'%s'", names[1]), extra = FALSE)
  }))
  if (length(problems)) {
    abort(paste0("every delimitation must hold the samples of the first. ",
                paste(problems, collapse = ". "), ". Add the missing samples, or put first ",
                "the delimitation of fewer samples."))
  }
  for (i in seq_along(inputs)[-1]) {
    note_extra_labels(inputs[[i]]$labels, labels, sprintf("'%s'", names[i]))
  }
  columns <- lapply(inputs, function(d) d$species[match(labels, d$labels)])
  table <- data.frame(label = labels, stringsAsFactors = FALSE)
  table[names] <- harmonise_species(columns)
  matrices <- list()
  for (i in seq_along(inputs)) {
    if (!is.null(inputs[[i]]$coassignment)) {
      matrices[[names[i]]] <- coassignment_for(inputs[[i]]$coassignment, labels,
                                               sprintf("the co-assignment of '%s'", names[i]),
                                               inputs[[i]]$labels)
    }
  }
  if (!is.null(support)) {
    if (!is.list(support) || is.null(names(support)) || any(!nzchar(names(support)))) {
      arg_fail("support", "a named list of co-assignment matrices, e.g. list(GMYC = m)")
    }
    unknown <- setdiff(names(support), names)
    if (length(unknown)) {
      abort(sprintf("`support` names %s, which %s not among the methods (%s)", listing(unknown),
                   if (length(unknown) == 1L) "is" else "are", listing(names, 10L)))
    }
    for (name in names(support)) {
      matrices[[name]] <- coassignment_for(support[[name]], labels,
                                           sprintf("`support$%s`", name))
    }
  }
  verdicts <- verdicts_frame(names, lapply(inputs, `[[`, "verdict"))
  best_split <- list()
  for (i in seq_along(inputs)) {
    best <- inputs[[i]]$best
    if (is.null(best)) next
    best <- renumber(best[match(labels, inputs[[i]]$labels)])
    if (!identical(best, renumber(columns[[i]]))) best_split[[names[i]]] <- best
  }
  structure(list(table = table, methods = names,
                 n_species = vapply(table[names], function(s) length(unique(s)), 1L),
                 support = matrices, verdicts = verdicts, best_split = best_split,
                 linkage = if (!is.null(distances)) gap_linkage_arg(distances, labels) else
                   carried_linkage(args, labels)),
            class = "delimitations")
}

#' @describeIn delimitations One row per sample: `label` and one column per
#'   method. By default each column numbers its species 1, 2, ... in order of
#'   first appearance, as the method's own result does (so a method that
#'   reports one species reads 1 throughout); `numbers = "harmonised"` gives
#'   the shared numbers of `table`, under which one set of samples has one
#'   number in every column.
#' @param x A `"delimitations"` object.
#' @param numbers `"own"` (default) or `"harmonised"`, see above.
#' @param row.names,optional Ignored (for the generic).
#' @export
as.data.frame.delimitations <- function(x, row.names = NULL, optional = FALSE,
                                        numbers = c("own", "harmonised"), ...) {
  check_dots_empty(..., fn = "as.data.frame.delimitations()")
  numbers <- check_choice(numbers, c("own", "harmonised"), "numbers")
  table <- x$table
  if (numbers == "own") table[x$methods] <- lapply(table[x$methods], renumber)
  table
}

#' @describeIn delimitations Prints the number of samples, the number of
#'   species per method, the methods whose own verdict does not support their
#'   delimitation and, for two or more methods, their pairwise [agreement()].
#' @export
print.delimitations <- function(x, ...) {
  cat(sprintf("Species delimitations of %d samples by %d method%s\n", nrow(x$table),
              length(x$methods), if (length(x$methods) == 1L) "" else "s"))
  cat("\nSpecies per method:\n")
  counts <- x$n_species
  print(counts)
  verdicts <- verdicts_of(x)
  said <- nzchar(verdicts$verdict)
  if (any(said)) {
    cat("\nVerdicts (see ?verdicts):\n")
    cat(sprintf("  %s: %s\n", verdicts$method[said], verdicts$verdict[said]), sep = "")
  }
  if (length(x$support)) {
    cat(sprintf("\nWith co-assignment support: %s\n", paste(names(x$support), collapse = ", ")))
  }
  if (length(x$methods) > 1L) {
    cat("\n")
    print(agreement(x))
  }
  invisible(x)
}
