# Identical sequences: tree-based methods need one tip per haplotype (GMYC
# cannot place zero-length branches), and the delimitation of the haplotypes
# then applies to every sample that carries them.

#' Collapse identical sequences into haplotypes
#'
#' Reduces an alignment to one sequence per haplotype: samples whose sequences
#' are identical, letter for letter (ignoring case), share one. Gaps and
#' ambiguity codes count as letters, so an `N` differs from an `A`. Each
#' haplotype is labelled by its first sample. Run the delimitation on the
#' haplotypes and bring it back to all samples with [expand_haplotypes()].
#'
#' @param x An alignment: a `DNAbin` object, the path of a FASTA file, or a
#'   character matrix of bases with the labels as row names.
#' @return An object of class `"haplotypes"`: a list with
#'   \item{alignment}{a `DNAbin` matrix of the distinct haplotypes, in order of
#'     first appearance, each named after its first sample;}
#'   \item{map}{a data frame with one row per sample in the input's order:
#'     `label` and `haplotype` (the label of its haplotype);}
#'   \item{counts}{the number of samples of each haplotype, named by
#'     haplotype.}
#' @seealso [expand_haplotypes()]
#' @examples
#' fasta <- system.file("extdata", "example.fasta", package = "sorvaten")
#' h <- collapse_haplotypes(fasta)
#' h
#' # GMYC needs a tree of distinct sequences
#' tree <- ape::as.phylo(stats::hclust(ape::dist.dna(h$alignment), "average"))
#' fit <- gmyc(tree)
#' head(expand_haplotypes(fit, h))
#' @export
collapse_haplotypes <- function(x) {
  enter("collapse_haplotypes")
  alignment <- as_alignment(x, "x")
  labels <- rownames(alignment)
  sequences <- alignment_strings(alignment)
  first <- match(sequences, sequences)
  kept <- unique(first)
  structure(list(alignment = alignment[kept, , drop = FALSE],
                 map = data.frame(label = labels, haplotype = labels[first], stringsAsFactors = FALSE),
                 counts = stats::setNames(tabulate(match(first, kept)), labels[kept])),
            class = "haplotypes")
}

#' @describeIn collapse_haplotypes Prints the numbers of samples and
#'   haplotypes and the most frequent haplotypes.
#' @param ... Ignored.
#' @export
print.haplotypes <- function(x, ...) {
  counts <- x$counts
  cat(sprintf("%d samples in %d haplotypes (%d sites)\n", nrow(x$map), length(counts),
              ncol(x$alignment)))
  shared <- counts[counts > 1L]
  if (length(shared) == 0L) {
    cat("  every sample has its own sequence\n")
  } else {
    shared <- sort(shared, decreasing = TRUE)
    top <- utils::head(shared, 5L)
    cat(sprintf("  %d haplotype%s shared by several samples; the largest: %s%s\n", length(shared),
                if (length(shared) == 1L) "" else "s",
                paste(sprintf("%s (%d)", names(top), top), collapse = ", "),
                if (length(shared) > 5L) ", ..." else ""))
  }
  if (length(counts) == 1L) cat("  all samples are identical: there is nothing to delimit\n")
  invisible(x)
}

#' Carry a delimitation of haplotypes back to all samples
#'
#' Gives every sample the species of its haplotype.
#'
#' @param delimitation The delimitation of the haplotypes of `haplotypes`: a
#'   fitted result, a data frame with columns `label` and `species`, or a
#'   vector of species named by haplotype label; or several at once: a
#'   `"delimitations"` object (see [delimitations()]) of the haplotypes, or the
#'   result of a whole analysis (any list with `delimitations` and
#'   `haplotypes`, as from `delimit()`). It must hold every haplotype and
#'   nothing else.
#' @param haplotypes The `"haplotypes"` object from [collapse_haplotypes()];
#'   taken from `delimitation` when that carries one.
#' @return For a single delimitation, a data frame with one row per sample in
#'   the order of the original alignment: `label` and `species` (1, 2, ... in
#'   order of first appearance), which [delimitations()] accepts; expanded
#'   from a fitted result, it keeps the method's verdict (attribute
#'   `"verdict"`), so that [delimitations()] still marks an unsupported
#'   result. For several,
#'   a `"delimitations"` object of all samples with every column expanded
#'   (and co-assignment support carried to the samples).
#' @seealso [collapse_haplotypes()]
#' @examples
#' fasta <- system.file("extdata", "example.fasta", package = "sorvaten")
#' h <- collapse_haplotypes(fasta)
#' tree <- ape::as.phylo(stats::hclust(ape::dist.dna(h$alignment), "average"))
#' fit <- gmyc(tree)
#' head(expand_haplotypes(fit, h))
#' # several delimitations of the haplotypes at once
#' both <- delimitations(GMYC = fit, mPTP = ptp(ape::nj(ape::dist.dna(h$alignment)), method = "multi"))
#' expand_haplotypes(both, h)
#' @export
expand_haplotypes <- function(delimitation, haplotypes = NULL) {
  enter("expand_haplotypes")
  if (is.list(delimitation) && !is.data.frame(delimitation) &&
      inherits(delimitation$delimitations, "delimitations") && !is.null(delimitation$haplotypes)) {
    if (is.null(haplotypes)) haplotypes <- delimitation$haplotypes
    delimitation <- delimitation$delimitations
    # a whole analysis holds its delimitations of every sample already
    if (setequal(delimitation$table$label, haplotypes$map$label)) return(delimitation)
  }
  if (!inherits(haplotypes, "haplotypes")) {
    arg_fail("haplotypes", "a \"haplotypes\" object from collapse_haplotypes()")
  }
  if (inherits(delimitation, "delimitations")) {
    return(expand_delimitations(delimitation, haplotypes))
  }
  d <- delimitation_of(delimitation, "delimitation")
  rows <- haplotype_rows(d$label, haplotypes)
  out <- delimitation_frame(haplotypes$map$label, d$species[rows])
  # the method's verdict and best split travel with its expanded conclusion,
  # so that delimitations() still knows what the method concluded
  if (is.list(delimitation) && !is.data.frame(delimitation)) {
    attr(out, "verdict") <- verdict_of(delimitation)
    best <- delimitation$best_split
    if (is.data.frame(best)) {
      attr(out, "best_split") <- renumber(best$species[match(d$label, best$label)][rows])
    }
  }
  out
}

# The row of `labels` that holds each sample's haplotype; every haplotype
# must be there.
haplotype_rows <- function(labels, haplotypes) {
  known <- names(haplotypes$counts)
  problem <- label_difference(labels, known, "`delimitation`", "the haplotypes")
  if (!is.null(problem)) {
    abort(sprintf("%s. Delimit the haplotypes of `haplotypes$alignment`.", problem))
  }
  match(haplotypes$map$haplotype, labels)
}

# Every column of a "delimitations" object of haplotypes, carried to the
# samples; a co-assignment between two samples is that of their haplotypes.
expand_delimitations <- function(x, haplotypes) {
  rows <- haplotype_rows(x$table$label, haplotypes)
  samples <- haplotypes$map$label
  columns <- lapply(x$methods, function(method) {
    data.frame(label = samples, species = x$table[[method]][rows], stringsAsFactors = FALSE)
  })
  support <- lapply(x$support, function(m) coassignment_of_samples(m, rows, samples))
  out <- do.call(delimitations, c(stats::setNames(columns, x$methods),
                                  list(support = if (length(support)) support)))
  out$verdicts <- x$verdicts
  out$best_split <- lapply(x$best_split, function(best) renumber(best[rows]))
  out
}

# ---- co-assignment of samples through their haplotypes ---------------------

# The co-assignment of samples whose shares are those of their haplotypes:
# sample k is row `of[k]` of the haplotypes' matrix `m`. Up to `limit` cells
# it is made as the samples' matrix; beyond, it is kept as the haplotypes'
# matrix and the map (a "sample_coassignment"), which reads like the samples'
# matrix without making it (5 x 10^4 samples would take 20 GB).
coassignment_of_samples <- function(m, of, labels, limit = delimit_lean_above^2) {
  if (inherits(m, "sample_coassignment")) {
    return(coassignment_of_samples(m$haplotypes, m$of[of], labels, limit))
  }
  if (as.double(length(labels))^2 <= limit) {
    out <- m[of, of, drop = FALSE]
    dimnames(out) <- list(labels, labels)
    return(out)
  }
  sample_coassignment(m, of, labels)
}

sample_coassignment <- function(m, of, labels) {
  structure(list(haplotypes = m, of = as.integer(of), labels = labels), class = "sample_coassignment")
}

#' A co-assignment of samples kept through their haplotypes
#'
#' Above 8192 samples, [delimit()] keeps the co-assignment of bGMYC (and of
#' a method run on many trees) as that of the haplotypes with the map from
#' samples to haplotypes: the samples' n x n matrix would take gigabytes
#' (20 GB at 5 x 10^4 samples). The object reads like that matrix: `dim()`
#' and `dimnames()` are the samples', `[` gives any block of it (by
#' position or label), and `as.matrix()` makes the whole of it. Two samples'
#' share is that of their haplotypes (identical sequences are always
#' together).
#'
#' @param x A `"sample_coassignment"` object, as in
#'   `res$delimitations$support` of a large [delimit()] run.
#' @param i,j Rows and columns: positions, logical vectors or sample labels.
#' @param drop Drop a dimension of extent one, as for a matrix.
#' @param ... Not used.
#' @return `dim()` and `dimnames()` as for the samples' matrix; `[` and
#'   `as.matrix()` a numeric matrix of shares in \[0, 1\] (or a vector with
#'   `drop = TRUE`); `print()` returns `x` invisibly.
#' @examples
#' # a small one, made by hand: 3 samples, the first two of one haplotype
#' fasta <- system.file("extdata", "example.fasta", package = "sorvaten")
#' res <- delimit(fasta, methods = "bGMYC", seed = 1,
#'                settings = list(bGMYC = list(n_iter = 2000, burnin = 500, thin = 10)))
#' m <- res$fits$bGMYC$coassignment
#' big <- sorvaten:::sample_coassignment(m, c(1, 1, 43), c("a", "b", "c"))
#' big
#' dim(big)
#' big["a", ]
#' as.matrix(big)
#' @name sample_coassignment
NULL

#' @rdname sample_coassignment
#' @export
dim.sample_coassignment <- function(x) rep(length(x$labels), 2L)

#' @rdname sample_coassignment
#' @export
dimnames.sample_coassignment <- function(x) list(x$labels, x$labels)

#' @rdname sample_coassignment
#' @export
`[.sample_coassignment` <- function(x, i, j, drop = TRUE) {
  all <- seq_along(x$labels)
  pick <- function(k) if (is.character(k)) match(k, x$labels) else all[k]
  rows <- if (missing(i)) all else pick(i)
  cols <- if (missing(j)) all else pick(j)
  out <- x$haplotypes[x$of[rows], x$of[cols], drop = FALSE]
  dimnames(out) <- list(x$labels[rows], x$labels[cols])
  if (drop) drop(out) else out
}

#' @rdname sample_coassignment
#' @export
as.matrix.sample_coassignment <- function(x, ...) x[, , drop = FALSE]

#' @rdname sample_coassignment
#' @export
print.sample_coassignment <- function(x, ...) {
  cat(sprintf("Co-assignment of %d samples, kept as that of their %d haplotypes; as.matrix() makes the %d x %d matrix\n",
              length(x$labels), nrow(x$haplotypes), length(x$labels), length(x$labels)))
  invisible(x)
}
