# One reader and one validator per kind of input. Every user function takes
# its data through these, so that the same mistake gets the same message
# everywhere, before any routine runs.

# ---- labels ---------------------------------------------------------------

# Sample labels must identify the samples: no NA, no duplicates and, for
# sequences, no empty names. `what` names the things labelled ("sequence",
# "tip").
check_labels <- function(labels, arg, what, allow_empty = FALSE) {
  missing <- which(is.na(labels))
  if (length(missing)) {
    abort(sprintf("`%s` has %s without a label (NA) at position%s %s; give every %s a name",
                  arg, plural(length(missing), what), if (length(missing) > 1L) "s" else "",
                  shorten(missing), what))
  }
  if (!allow_empty) {
    empty <- which(!nzchar(trimws(labels)))
    if (length(empty)) {
      abort(sprintf("`%s` has %s with an empty label at position%s %s; give every %s a name",
                    arg, plural(length(empty), what), if (length(empty) > 1L) "s" else "",
                    shorten(empty), what))
    }
  }
  dup <- unique(labels[duplicated(labels)])
  if (length(dup)) {
    # a label repeated thousands of times names its first places only
    where <- vapply(dup, function(l) {
      at <- which(labels == l)
      if (length(at) <= 4L) paste(at, collapse = " and ")
      else sprintf("%s and %d more", paste(at[1:3], collapse = ", "), length(at) - 3L)
    }, "")
    abort(sprintf("`%s` has duplicate labels: %s; every %s needs its own label (e.g. make.unique())",
                  arg, shorten(sprintf("'%s' (%ss %s)", dup, what, where), 3L), what))
  }
  invisible(labels)
}

plural <- function(n, what) sprintf("%d %s%s", n, what, if (n == 1L) "" else "s")

# ---- alignments -----------------------------------------------------------

# Any alignment input as a validated DNAbin matrix with row names: a DNAbin
# matrix or list, a character matrix of bases, a phangorn phyDat, or the path
# of an aligned FASTA file.
as_alignment <- function(x, arg = "x") {
  if (is_file_path(x)) x <- read_fasta(x, arg)
  if (inherits(x, "phyDat")) {
    if (!requireNamespace("phangorn", quietly = TRUE)) {
      abort(sprintf("`%s` is a phyDat object: install the phangorn package to convert it", arg))
    }
    x <- ape::as.DNAbin(x)
  }
  if (is.matrix(x) && is.character(x)) x <- character_alignment(x, arg)
  if (!inherits(x, "DNAbin")) {
    arg_fail(arg, "an alignment: a DNAbin object, a character matrix of bases, a phyDat object or the path of a FASTA file")
  }
  if (is.list(x)) {
    lens <- lengths(x)
    if (length(unique(lens)) > 1L) {
      abort(sprintf("`%s` is not aligned: lengths %d to %d; align the sequences first (all must have the same length)",
                    arg, min(lens), max(lens)))
    }
    if (is.null(names(x)) && length(x)) names(x) <- paste0("seq", seq_along(x))
    x <- as.matrix(x)
  }
  if (nrow(x) < 2L) abort(sprintf("`%s` must hold at least 2 sequences, not %d", arg, nrow(x)))
  if (ncol(x) < 1L) abort(sprintf("`%s` has no sites", arg))
  if (is.null(rownames(x))) rownames(x) <- paste0("seq", seq_len(nrow(x)))
  check_labels(rownames(x), arg, "sequence")
  check_determined(x, arg)
  x
}

# A FASTA file read in R, so that files and objects meet the same checks.
read_fasta <- function(path, arg) {
  path <- check_file(path, arg)
  check_text_file(path, arg, "FASTA", "FASTA")
  if (!identical(first_character(path), ">")) {
    abort(sprintf("`%s`: '%s' is not a FASTA file (its first line must start with '>')", arg, path))
  }
  tryCatch(ape::read.dna(path, format = "fasta", as.matrix = FALSE),
           error = function(e) abort(sprintf("`%s`: cannot read '%s' as FASTA: %s", arg, path,
                                             conditionMessage(e))))
}

# The first `n` bytes of a file (fewer when it is shorter).
file_start <- function(path, n) {
  con <- file(path, "rb", raw = TRUE)
  on.exit(close(con))
  readBin(con, "raw", n)
}

# A text file of ours never holds NUL bytes; a device such as /dev/zero does,
# never ends, and would hold a reader until memory runs out. Returns the first
# 4 KiB of the file.
check_text_file <- function(path, arg, kind, formats) {
  start <- file_start(path, 4096L)
  if (any(start == as.raw(0L))) {
    abort(sprintf("`%s`: '%s' is not a %s file (it holds NUL bytes); give a %s text file",
                  arg, path, kind, formats))
  }
  start
}

# The first character of a file other than white space, or "" when empty.
first_character <- function(path) {
  con <- file(path, "rb")
  on.exit(close(con))
  repeat {
    chunk <- readBin(con, "raw", 4096L)
    if (length(chunk) == 0L) return("")
    keep <- chunk[!(chunk %in% as.raw(c(9, 10, 13, 32)))]
    if (length(keep)) return(rawToChar(keep[1L]))
  }
}

character_alignment <- function(x, arg) {
  if (anyNA(x) || any(nchar(x, type = "bytes") != 1L)) {
    abort(sprintf("`%s`: every element of a character matrix must be one base (one character)", arg))
  }
  if (is.null(rownames(x)) && nrow(x)) rownames(x) <- paste0("seq", seq_len(nrow(x)))
  ape::as.DNAbin(tolower(x))
}

# Every sequence must have at least one A, C, G or T, or no distance to it
# means anything.
check_determined <- function(x, arg) {
  # ape marks the four bases, and only them, with bit 8 of the code
  known <- rowSums(matrix(bitwAnd(as.integer(unclass(x)), 8L) != 0L, nrow(x))) > 0L
  if (!all(known)) {
    abort(sprintf("`%s`: %s no determined base (only N, ?, gaps or ambiguity codes): %s; remove them",
                  arg, if (sum(!known) == 1L) "1 sequence has" else paste(sum(!known), "sequences have"),
                  shorten(rownames(x)[!known])))
  }
}

# The upper case letters of a DNAbin matrix, one string per row: every byte
# translated through one table, each row made a string at once.
alignment_strings <- function(x) {
  letters <- dnabin_letters()
  bytes <- matrix(letters[as.integer(t(unclass(x))) + 1L], ncol = nrow(x))
  vapply(seq_len(nrow(x)), function(i) rawToChar(bytes[, i]), "", USE.NAMES = FALSE)
}

# The upper case letter of every DNAbin code, as ape names it, as raw bytes.
dnabin_letters <- function() {
  codes <- as.raw(c(136, 72, 40, 24, 192, 160, 144, 96, 80, 48, 224, 176, 208, 112, 240, 4, 2))
  letters <- rep(charToRaw("?"), 256L)
  letters[as.integer(codes) + 1L] <- charToRaw(toupper(paste(as.character(structure(codes, class = "DNAbin")),
                                                             collapse = "")))
  letters
}

# Writes sequences (one string each) as a FASTA file for the routines that
# read one.
write_fasta <- function(seqs, labels, path = tempfile(fileext = ".fasta")) {
  writeLines(as.vector(rbind(paste0(">", labels), seqs)), path)
  path
}

# ---- distances ------------------------------------------------------------

is_distance_input <- function(x) inherits(x, "dist") || (is.matrix(x) && is.numeric(x))

# A dist object or a square numeric matrix, returned as a checked full matrix
# with labels.
as_distance_matrix <- function(x, arg = "x") {
  from_dist <- inherits(x, "dist")
  if (from_dist) {
    labels <- attr(x, "Labels")
    x <- as.matrix(x)
    if (is.null(labels)) labels <- as.character(seq_len(nrow(x)))
    dimnames(x) <- list(labels, labels)
  } else if (!(is.matrix(x) && is.numeric(x))) {
    arg_fail(arg, "a dist object or a square numeric matrix")
  } else if (nrow(x) != ncol(x)) {
    abort(sprintf("`%s` must be a square matrix of distances, not %d x %d", arg, nrow(x), ncol(x)))
  }
  storage.mode(x) <- "double"
  labels <- rownames(x)
  if (is.null(labels)) labels <- colnames(x)
  if (is.null(labels)) labels <- as.character(seq_len(nrow(x)))
  if (!is.null(colnames(x)) && !is.null(rownames(x)) && !identical(colnames(x), rownames(x))) {
    abort(sprintf("`%s`: the row and column names of the matrix differ; order both the same way", arg))
  }
  dimnames(x) <- list(labels, labels)
  if (nrow(x) < 2L) abort(sprintf("`%s` must hold the distances of at least 2 samples", arg))
  check_labels(labels, arg, "sample")
  check_distance_values(x, arg, symmetric = from_dist)
  x
}

check_distance_values <- function(x, arg, remedy = NULL, symmetric = FALSE) {
  labels <- rownames(x)
  pair <- function(k) {
    ij <- sort(arrayInd(k, dim(x)))
    sprintf("'%s' and '%s'", labels[ij[1]], labels[ij[2]])
  }
  bad <- which(!is.finite(x))
  if (length(bad)) {
    if (is.null(remedy)) {
      remedy <- paste("this happens when two sequences share no site or differ too much for the",
                      "model: try ape::dist.dna(..., pairwise.deletion = TRUE) or a simpler model",
                      "(\"raw\", \"JC69\")")
    }
    abort(sprintf("`%s`: the distance between %s is %s; %s", arg, pair(bad[1]), format(x[bad[1]]), remedy))
  }
  neg <- which(x < 0)
  if (length(neg)) {
    abort(sprintf("`%s`: the distance between %s is negative (%s); distances must be 0 or more",
                  arg, pair(neg[1]), format(x[neg[1]])))
  }
  diagonal <- which(diag(x) != 0)
  if (length(diagonal)) {
    abort(sprintf("`%s`: the distance of '%s' to itself is %s, not 0", arg,
                  labels[diagonal[1]], format(diag(x)[diagonal[1]])))
  }
  # a dist object is symmetric by construction; a matrix is compared with its
  # transpose, exactly first and within rounding only where it differs
  asym <- if (symmetric) integer() else which(x != t(x))
  if (length(asym)) {
    tx <- t(x)
    asym <- asym[abs(x[asym] - tx[asym]) > 1e-12 * pmax(abs(x[asym]), 1)]
  }
  if (length(asym)) {
    ij <- sort(arrayInd(asym[1], dim(x)))
    abort(sprintf("`%s` is not symmetric: '%s' to '%s' is %s but '%s' to '%s' is %s; give a dist object or a symmetric matrix",
                  arg, labels[ij[1]], labels[ij[2]], format(x[ij[1], ij[2]]),
                  labels[ij[2]], labels[ij[1]], format(x[ij[2], ij[1]])))
  }
}

# ---- trees ----------------------------------------------------------------

# A list of phylo trees from a phylo, a multiPhylo (compressed or not), or the
# path of a Newick or NEXUS file. Tip labels are checked in every tree.
as_trees <- function(x, arg = "tree") {
  if (is_file_path(x)) x <- read_tree_file(x, arg)
  if (inherits(x, "phylo")) {
    trees <- list(x)
  } else if (inherits(x, "multiPhylo")) {
    # [[ on a multiPhylo puts back the tip labels of a compressed sample
    trees <- lapply(seq_along(x), function(i) x[[i]])
    if (length(trees) == 0L) abort(sprintf("`%s` holds no tree", arg))
    names(trees) <- names(x)
  } else {
    arg_fail(arg, "a phylo tree, a multiPhylo set of trees, or the path of a Newick or NEXUS file")
  }
  for (i in seq_along(trees)) {
    if (!inherits(trees[[i]], "phylo")) arg_fail(tree_name(arg, i, length(trees)), "a phylo tree")
    check_labels(trees[[i]]$tip.label, tree_name(arg, i, length(trees)), "tip", allow_empty = TRUE)
  }
  trees
}

# One tree: a phylo object or a file holding one tree.
as_tree <- function(x, arg = "tree") {
  if (inherits(x, "multiPhylo")) {
    abort(sprintf("`%s` holds %d trees; give one tree here", arg, length(x)))
  }
  trees <- as_trees(x, arg)
  if (length(trees) != 1L) {
    abort(sprintf("`%s`: the file holds %d trees; give one tree here", arg, length(trees)))
  }
  trees[[1L]]
}

tree_name <- function(arg, i, n) if (n > 1L) sprintf("%s[[%d]]", arg, i) else arg

read_tree_file <- function(path, arg) {
  path <- check_file(path, arg)
  # A look at the start only: a device such as /dev/zero never ends, and ape's
  # reader would take it whole and can be stopped by neither an interrupt nor
  # a time limit.
  start <- check_text_file(path, arg, "tree", "Newick or NEXUS")
  nexus <- grepl("^#nexus", tolower(rawToChar(utils::head(start, 6L))))
  check_tree_nesting(path, arg)
  x <- tryCatch(suppressWarnings(if (nexus) ape::read.nexus(path) else ape::read.tree(path)),
                error = function(e) NULL)
  if (is.null(x)) {
    abort(sprintf("`%s`: cannot read '%s' as a %s tree file", arg, path, if (nexus) "NEXUS" else "Newick"))
  }
  x
}

# ape's Newick parser keeps its open clades on a stack of fixed size: past a
# nesting depth of about 10,000 it writes beyond it and the R process dies
# ("stack smashing detected", or a segfault), taking every session of a
# server with it. The file is measured before the parse. Half of ape's room
# is allowed: a tree of barcodes nests a few hundred deep, and even a fully
# pectinate tree of 5000 tips fits.
tree_nesting_limit <- 5000L

# The deepest nesting of parentheses in a tree file, read in chunks so that a
# large file costs little memory. It is counted twice and the larger count
# kept: once over every parenthesis, and once outside quoted labels and
# [comments] as a Newick parser sees them, so that neither a label full of
# ')' nor a comment can hide depth from the check. Each count is floored at
# 0 (a stray ')' does not lend depth to the next tree), which bounds the depth
# of every tree in the file, wherever a parser splits it.
tree_nesting_depth <- function(path, chunk = 4194304L) {
  con <- file(path, "rb", raw = TRUE)
  on.exit(close(con))
  # the running depth floored at 0, carried from chunk to chunk
  floored <- function(start, step) {
    level <- start + cumsum(step)
    level - pmin(0, cummin(level))
  }
  raw_depth <- 0
  parsed_depth <- 0
  quoted <- 0L
  in_comment <- FALSE
  deepest <- 0
  repeat {
    b <- as.integer(readBin(con, "raw", chunk))
    if (!length(b)) break
    paren <- (b == 40L) - (b == 41L)
    raw <- floored(raw_depth, paren)
    q <- b == 39L
    inside <- (quoted + cumsum(q)) %% 2L == 1L | q
    # a comment runs from '[' to the next ']' (comments do not nest)
    bracket <- !inside & (b == 91L | b == 93L)
    last <- cummax(ifelse(bracket, seq_along(b), 0L))
    opened <- ifelse(last > 0L, b[pmax(last, 1L)] == 91L, in_comment)
    comment <- opened | (bracket & b == 93L)
    parsed <- floored(parsed_depth, ifelse(inside | comment, 0L, paren))
    deepest <- max(deepest, raw, parsed)
    raw_depth <- raw[length(raw)]
    parsed_depth <- parsed[length(parsed)]
    quoted <- (quoted + sum(q)) %% 2L
    in_comment <- opened[length(opened)]
  }
  deepest
}

check_tree_nesting <- function(path, arg) {
  depth <- tree_nesting_depth(path)
  if (depth > tree_nesting_limit) {
    abort(sprintf(paste("`%s`: '%s' nests its clades %s deep, more than the %s that the tree reader",
                        "can take safely; give a tree file of ordinary nesting (a tree of n tips",
                        "nests at most n - 1 deep)"),
                  arg, path, formatC(depth, format = "f", digits = 0, big.mark = ","),
                  formatC(tree_nesting_limit, big.mark = ",")))
  }
  invisible(depth)
}

# All trees must carry the same tips; the first tree's order is the order of
# the result.
check_same_tips <- function(trees, arg) {
  labels <- trees[[1L]]$tip.label
  for (i in seq_along(trees)[-1L]) {
    other <- trees[[i]]$tip.label
    if (!setequal(other, labels)) {
      abort(sprintf("`%s[[%d]]` does not have the tips of the first tree (missing: %s; extra: %s)",
                    arg, i, shorten(setdiff(labels, other)), shorten(setdiff(other, labels))))
    }
  }
  labels
}

# ---- results --------------------------------------------------------------

# Species numbered 1, 2, ... in order of first appearance.
renumber <- function(species) {
  species <- as.vector(species)
  as.integer(match(species, unique(species)))
}

# The chosen delimitation in the common shape: one row per sample.
delimitation_frame <- function(labels, species) {
  data.frame(label = as.character(labels), species = renumber(species),
             stringsAsFactors = FALSE)
}

# Runs a native routine; its failure becomes an error of the user function
# that says what went wrong in the user's terms and keeps the routine's own
# text after it.
run_routine <- function(expr, explain = NULL) {
  tryCatch(expr, error = function(e) {
    # A time limit that stopped the run is the user's, not a failed analysis.
    if (grepl("^reached (elapsed|CPU) time limit", conditionMessage(e))) stop(e)
    routine_failed(conditionMessage(e), explain)
  })
}

routine_failed <- function(text, explain = NULL) {
  text <- clean_routine_text(text)
  lead <- if (is.null(explain)) "the analysis failed" else explain(text)
  abort(paste0(lead, "\n  (the routine said: ", text, ")"))
}

# The readers' messages come with HTML line breaks and a farewell.
clean_routine_text <- function(text) {
  text <- gsub("<BR>", " ", text, fixed = TRUE)
  lines <- trimws(strsplit(text, "\n", fixed = TRUE)[[1L]])
  lines <- lines[nzchar(lines) & lines != "Bye"]
  paste(lines, collapse = "; ")
}
