# How far delimitations agree: with a reference (match ratio) and with one
# another (match ratio and adjusted Rand index).

# Each species as the set of its row numbers, written as one string, so that
# equal sets of samples compare equal.
species_sets <- function(species) {
  vapply(split(seq_along(species), species), paste, "", collapse = " ")
}

# Match ratio of two partitions of the same rows: twice the species that are
# the same set of samples in both, over the species of both.
match_ratio_of <- function(a, b) {
  sets_a <- species_sets(a)
  sets_b <- species_sets(b)
  2 * sum(sets_a %in% sets_b) / (length(sets_a) + length(sets_b))
}

# Adjusted Rand index of Hubert & Arabie (1985) from the contingency table of
# the two partitions: the pairs of samples that both put together, corrected
# for the count expected by chance with the species sizes held fixed, over its
# largest possible value.
adjusted_rand_of <- function(a, b) {
  a <- renumber(a)
  b <- renumber(b)
  # the correction is 0 / 0 only for two identical partitions into one species
  # or into single samples; identical partitions agree fully
  if (identical(a, b)) return(1)
  pairs <- function(counts) sum(counts * (counts - 1) / 2)
  cell <- (as.double(a) - 1) * max(b) + b
  together <- pairs(rle(sort(cell))$lengths)
  rows <- pairs(tabulate(a))
  cols <- pairs(tabulate(b))
  expected <- rows * cols / pairs(length(a))
  (together - expected) / ((rows + cols) / 2 - expected)
}

# The delimitations of `x` with their names: a "delimitations" object as it
# is, a delimit() result's, anything else (a fitted result, a data frame) as
# one method.
as_delimitations <- function(x, arg) {
  if (inherits(x, "delimitations")) return(x)
  # with the partitions compared beside the methods (BINs, ...)
  if (inherits(x, "delimit")) return(with_partitions(x))
  delimitation_of(x, arg)
  name <- if (is.list(x) && !is.data.frame(x)) method_name(x) else arg
  do.call(delimitations, stats::setNames(list(x), name))
}

# The species that `reference` gives to each of `labels`, NA for a sample it
# names no species for: a label it lacks, or one whose species is NA or
# blank. Partly identified material is the common case; such samples are
# "unnamed" and compared nowhere. A reference that names none of the samples
# is an error.
reference_species <- function(reference, labels) {
  if ((is.atomic(reference) && is.vector(reference)) || is.factor(reference)) {
    if (is.factor(reference)) reference <- stats::setNames(as.character(reference), names(reference))
    if (is.null(names(reference))) {
      arg_fail("reference", "a vector of species named by sample label (it has no names)")
    }
    reference <- data.frame(label = names(reference), species = unname(reference),
                            stringsAsFactors = FALSE)
  }
  if (is.data.frame(reference) && all(c("label", "species") %in% names(reference))) {
    species <- reference$species
    if (is.factor(species)) species <- as.character(species)
    blank <- is.na(species) | (is.character(species) & !nzchar(trimws(species)))
    reference <- reference[!blank, , drop = FALSE]
    if (!nrow(reference)) abort("`reference` names no species: every species is missing or blank")
  }
  reference <- delimitation_of(reference, "reference")
  if (!length(intersect(labels, reference$label))) {
    abort(sprintf("`reference` names a species for none of the %d samples (its labels: %s)",
                  length(labels), listing(reference$label, 3L)))
  }
  note_extra_labels(reference$label, labels, "`reference`")
  reference$species[match(labels, reference$label)]
}

#' Match ratio against a reference delimitation
#'
#' The match ratio (Ahrens et al. 2016) of each method against a reference,
#' such as a taxonomy: \eqn{2 N_{match} / (N_{ref} + N_{delim})}, where
#' \eqn{N_{match}} counts the delimited species that are exactly a reference
#' species (the same set of samples), and \eqn{N_{ref}} and \eqn{N_{delim}}
#' count the species of the reference and of the delimitation. It is 1 when
#' the two agree completely and 0 when no species is recovered as it is.
#'
#' Reference samples that the delimitations do not hold are left out before
#' counting, with a message, so a reference for a larger data set can be used
#' on a subset. Samples without a known species (absent from the reference,
#' or with a species that is `NA` or blank) are *unnamed*: partly identified
#' material is the common case, so they are left out of the comparison on
#' both sides, and each method is judged on the named samples only (a
#' delimited species counts as matched when its named samples are exactly a
#' reference species). Their number is reported in `unnamed`.
#'
#' @param x A `"delimitations"` object (see [delimitations()]), a [delimit()]
#'   result, or a single fitted result or data frame with columns `label` and
#'   `species`.
#' @param reference The reference species: a vector of species names named by
#'   sample label, or a data frame with columns `label` and `species`. It
#'   must name a species for at least one sample of `x`; labels beyond them
#'   are left out.
#' @return A data frame with one row per method: `method`, `species` (number
#'   of delimited species among the named samples), `reference_species`,
#'   `matched` (species recovered exactly), `match_ratio` and `unnamed` (the
#'   samples without a known species, left out).
#' @references Ahrens D. et al. (2016) Rarity and incomplete sampling in DNA-based
#'   species delimitation. Systematic Biology 65:478-494. \doi{10.1093/sysbio/syw002}
#' @seealso [agreement()] for the methods against one another.
#' @examples
#' fasta <- system.file("extdata", "example.fasta", package = "sorvaten")
#' tree <- ape::read.tree(system.file("extdata", "example_tree.nwk", package = "sorvaten"))
#' truth <- read.csv(system.file("extdata", "example_species.csv", package = "sorvaten"))
#' true_species <- setNames(truth$species, truth$label)
#' x <- delimitations(ABGD = abgd(fasta, gap_width = 1), ASAP = asap(fasta, seed = 1),
#'                    GMYC = gmyc(tree), mPTP = ptp(tree, method = "multi"))
#' match_ratio(x, true_species)
#' # a single result
#' match_ratio(gmyc(tree), true_species)
#' @export
match_ratio <- function(x, reference) {
  enter("match_ratio")
  x <- as_delimitations(x, "x")
  truth <- reference_species(reference, x$table$label)
  # unnamed samples are left out of both sides: a delimited species is then
  # judged by its named samples
  named <- !is.na(truth)
  truth_sets <- species_sets(truth[named])
  rows <- lapply(x$methods, function(method) {
    sets <- species_sets(x$table[[method]][named])
    matched <- sum(sets %in% truth_sets)
    data.frame(method = method, species = length(sets), reference_species = length(truth_sets),
               matched = matched, match_ratio = 2 * matched / (length(sets) + length(truth_sets)),
               unnamed = sum(!named), stringsAsFactors = FALSE)
  })
  do.call(rbind, rows)
}

#' Pairwise agreement between delimitations
#'
#' For every pair of methods: the match ratio (twice the species both delimit
#' as the same set of samples, over the species of both; see [match_ratio()])
#' and the adjusted Rand index of Hubert & Arabie (1985), which counts the
#' pairs of samples that the two methods put together or apart alike,
#' corrected for chance: 1 for identical delimitations, about 0 for unrelated
#' ones (it can be negative).
#'
#' By default the methods' best splits are compared: two methods that each
#' conclude one species because their tests lack power would otherwise agree
#' at 1.00 whatever their splits (see [verdicts]). `of = "conclusions"`
#' compares what each method concludes instead.
#'
#' @param x A `"delimitations"` object (see [delimitations()]), or a
#'   [delimit()] result.
#' @param of `"best splits"` (the default) or `"conclusions"`.
#' @return An object of class `"agreement"`: a list with the symmetric matrices
#'   `match_ratio` and `adjusted_rand` (methods on rows and columns, 1 on the
#'   diagonal) and `pairs`, a data frame with one row per pair of methods
#'   (`method_1`, `method_2`, `match_ratio`, `adjusted_rand`).
#'   `as.data.frame()` returns `pairs`.
#' @references Hubert L. & Arabie P. (1985) Comparing partitions. Journal of
#'   Classification 2:193-218. \doi{10.1007/BF01908075}
#' @examples
#' fasta <- system.file("extdata", "example.fasta", package = "sorvaten")
#' tree <- ape::read.tree(system.file("extdata", "example_tree.nwk", package = "sorvaten"))
#' truth <- read.csv(system.file("extdata", "example_species.csv", package = "sorvaten"))
#' true_species <- setNames(truth$species, truth$label)
#' x <- delimitations(ABGD = abgd(fasta, gap_width = 1), ASAP = asap(fasta, seed = 1),
#'                    GMYC = gmyc(tree), mPTP = ptp(tree, method = "multi"))
#' a <- agreement(x)
#' a
#' as.data.frame(a)
#' @export
agreement <- function(x, of = c("best splits", "conclusions")) {
  enter("agreement")
  x <- delimitations_arg(x, "x")
  of <- check_choice(of, c("best splits", "conclusions"), "of")
  methods <- x$methods
  columns <- if (of == "best splits") best_splits(x, methods) else x$table[methods]
  m <- length(methods)
  mr <- ari <- diag(1, m)
  dimnames(mr) <- dimnames(ari) <- list(methods, methods)
  pairs <- if (m > 1L) t(utils::combn(m, 2L)) else matrix(integer(0), 0L, 2L)
  for (k in seq_len(nrow(pairs))) {
    i <- pairs[k, 1L]
    j <- pairs[k, 2L]
    a <- columns[[methods[i]]]
    b <- columns[[methods[j]]]
    mr[i, j] <- mr[j, i] <- match_ratio_of(a, b)
    ari[i, j] <- ari[j, i] <- adjusted_rand_of(a, b)
  }
  structure(list(match_ratio = mr, adjusted_rand = ari,
                 pairs = data.frame(method_1 = methods[pairs[, 1L]], method_2 = methods[pairs[, 2L]],
                                    match_ratio = mr[pairs], adjusted_rand = ari[pairs],
                                    stringsAsFactors = FALSE), of = of),
            class = "agreement")
}

#' @rdname agreement
#' @param digits Decimal places printed.
#' @param ... Not used; `as.data.frame()` refuses unknown arguments.
#' @export
print.agreement <- function(x, digits = 2L, ...) {
  digits <- check_count(digits, "digits", upper = 15)
  of <- if (identical(x$of, "conclusions")) "conclusions" else "best splits"
  cat(sprintf("Match ratio of the %s (species delimited identically):\n", of))
  print_fixed(x$match_ratio, digits)
  cat(sprintf("\nAdjusted Rand index of the %s (pairs of samples grouped alike):\n", of))
  print_fixed(x$adjusted_rand, digits)
  invisible(x)
}

# A numeric matrix with every cell to the same number of decimals.
print_fixed <- function(m, digits) {
  shown <- matrix(formatC(m, format = "f", digits = digits), nrow(m), dimnames = dimnames(m))
  print(shown, quote = FALSE, right = TRUE)
}

#' @rdname agreement
#' @param row.names,optional Ignored (for the generic).
#' @export
as.data.frame.agreement <- function(x, row.names = NULL, optional = FALSE, ...) {
  check_dots_empty(..., fn = "as.data.frame.agreement()")
  x$pairs
}
