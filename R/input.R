# Conversions from what users hold (ape objects, character matrices, files)
# to what the native routines read.

# Any supported alignment input as an ape DNAbin matrix with row names.
as_alignment <- function(x, arg = "x") {
  if (is_file_path(x)) {
    path <- check_file(x, arg)
    x <- tryCatch(ape::read.dna(path, format = "fasta", as.matrix = FALSE),
                  error = function(e) stop(sprintf("`%s`: cannot read '%s' as FASTA: %s",
                                                   arg, path, conditionMessage(e)), call. = FALSE))
  }
  if (is.matrix(x) && is.character(x)) {
    if (is.null(rownames(x))) rownames(x) <- paste0("seq", seq_len(nrow(x)))
    x <- ape::as.DNAbin(tolower(x))
  }
  if (!inherits(x, "DNAbin")) {
    arg_fail(arg, "a DNAbin alignment, a path to a FASTA file or a character matrix of bases")
  }
  if (is.list(x)) {
    lengths <- lengths(x)
    if (length(unique(lengths)) > 1L) {
      stop(sprintf("`%s`: the sequences are not aligned (lengths %s)", arg,
                   paste(sort(unique(lengths)), collapse = ", ")), call. = FALSE)
    }
    x <- as.matrix(x)
  }
  if (nrow(x) < 2L) stop(sprintf("`%s` must hold at least 2 sequences", arg), call. = FALSE)
  if (ncol(x) < 1L) stop(sprintf("`%s` has no sites", arg), call. = FALSE)
  if (is.null(rownames(x))) rownames(x) <- paste0("seq", seq_len(nrow(x)))
  x
}

# The upper case letters of a DNAbin matrix, one string per row.
alignment_strings <- function(x) {
  chars <- toupper(as.character(x))
  apply(chars, 1L, paste, collapse = "")
}

# Writes sequences (one string each) as a FASTA file for the routines that
# read one.
write_fasta <- function(seqs, labels, path = tempfile(fileext = ".fasta")) {
  writeLines(as.vector(rbind(paste0(">", labels), seqs)), path)
  path
}

# A dist object (or a square matrix) checked and returned as a full matrix.
as_distance_matrix <- function(x, arg = "x") {
  if (inherits(x, "dist")) {
    labels <- attr(x, "Labels")
    x <- as.matrix(x)
    if (is.null(labels)) labels <- as.character(seq_len(nrow(x)))
    dimnames(x) <- list(labels, labels)
  } else if (!(is.matrix(x) && is.numeric(x) && nrow(x) == ncol(x))) {
    arg_fail(arg, "a dist object")
  }
  if (anyNA(x)) stop(sprintf("`%s` contains missing distances", arg), call. = FALSE)
  if (any(x < 0)) stop(sprintf("`%s` contains negative distances", arg), call. = FALSE)
  if (is.null(rownames(x))) rownames(x) <- colnames(x) <- as.character(seq_len(nrow(x)))
  x
}

# A phylo object or a Newick file, returned as a phylo object.
as_tree <- function(x, arg = "tree") {
  if (is_file_path(x)) {
    path <- check_file(x, arg)
    x <- tryCatch(ape::read.tree(path), error = function(e) NULL)
    if (is.null(x)) stop(sprintf("`%s`: cannot read '%s' as a Newick tree", arg, path), call. = FALSE)
  }
  if (!inherits(x, "phylo")) arg_fail(arg, "a phylo tree or a path to a Newick file")
  x
}

# The chosen delimitation in the common shape: one row per sample.
delimitation_frame <- function(labels, species) {
  data.frame(label = as.character(labels), species = as.integer(species),
             stringsAsFactors = FALSE)
}
