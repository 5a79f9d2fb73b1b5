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
# matrix or list, a character matrix of bases, a character vector of
# sequences named by label, a phangorn phyDat, or the path of a FASTA file.
# Sequences that are not aligned (lengths that differ) are aligned by
# align_sequences() unless `align` is FALSE; `align = TRUE` aligns them even
# when their lengths agree, and a list gives align_sequences() its settings
# (and asks for the alignment). The alignment, when one was made, carries
# its report as attribute "alignment".
as_alignment <- function(x, arg = "x", align = NULL) {
  settings <- align_request(align)
  if (is_file_path(x)) x <- read_fasta(x, arg)
  if (inherits(x, "phyDat")) {
    if (!requireNamespace("phangorn", quietly = TRUE)) {
      abort(sprintf("`%s` is a phyDat object: install the phangorn package to convert it", arg))
    }
    x <- ape::as.DNAbin(x)
  }
  if (is.matrix(x) && is.character(x)) x <- character_alignment(x, arg)
  if (is.character(x) && !is.matrix(x)) x <- character_sequences(x, arg)
  if (!inherits(x, "DNAbin")) {
    arg_fail(arg, paste("an alignment: a DNAbin object, a character matrix of bases, a character vector",
                        "of sequences named by label, a phyDat object or the path of a FASTA file"))
  }
  check_dnabin_codes(x, arg)
  if (is.list(x)) {
    lens <- lengths(x)
    if (is.null(names(x)) && length(x)) names(x) <- paste0("seq", seq_along(x))
    if (length(unique(lens)) > 1L || isTRUE(settings$always)) {
      if (!isTRUE(settings$always) && isFALSE(align)) {
        abort(sprintf("`%s` is not aligned: lengths %d to %d; align the sequences first (all must have the same length), e.g. with align_sequences(), or leave `align` at its default",
                      arg, min(lens), max(lens)))
      }
      check_labels(names(x), arg, "sequence")
      return(align_for(x, arg, settings, lens))
    }
    x <- as.matrix(x)
  } else if (isTRUE(settings$always)) {
    check_labels(rownames(x), arg, "sequence")
    return(align_for(x, arg, settings, rep(ncol(x), nrow(x))))
  }
  finish_alignment(x, arg)
}

finish_alignment <- function(x, arg) {
  if (nrow(x) < 2L) abort(sprintf("`%s` must hold at least 2 sequences, not %d", arg, nrow(x)))
  if (ncol(x) < 1L) abort(sprintf("`%s` has no sites", arg))
  if (is.null(rownames(x))) rownames(x) <- paste0("seq", seq_len(nrow(x)))
  check_labels(rownames(x), arg, "sequence")
  check_determined(x, arg)
  x
}

# What `align` asks: NULL aligns only what is not aligned, TRUE always,
# FALSE never; a list holds align_sequences()'s settings and asks always.
align_request <- function(align) {
  if (is.null(align)) return(list(always = FALSE, args = list()))
  if (is.logical(align) && length(align) == 1L && !is.na(align)) return(list(always = align, args = list()))
  if (is_named_list(align)) {
    unknown <- setdiff(names(align), setdiff(names(formals(align_sequences)), "x"))
    if (length(unknown)) {
      abort(sprintf("`align` names %s, which align_sequences() does not take; see ?align_sequences",
                    listing(unknown)))
    }
    return(list(always = TRUE, args = align))
  }
  arg_fail("align", "NULL, TRUE, FALSE or a list of align_sequences() settings, e.g. list(trim = \"none\")")
}

# Aligns sequences for a user function and says so.
align_for <- function(x, arg, settings, lens) {
  aligned <- do.call(align_sequences, c(list(x = x), settings$args))
  report <- attr(aligned, "alignment")
  inform(sprintf("`%s`%s: %s", arg,
                 if (length(unique(lens)) > 1L) sprintf(" is not aligned (lengths %d to %d)", min(lens), max(lens)) else "",
                 alignment_summary(report)))
  finish_alignment(aligned, arg)
}

# A FASTA file read in R, so that files and objects meet the same checks.
# A UTF-8 byte-order mark (as some Windows editors write) is skipped, and
# letters that are no nucleotide are named before ape's reader, which would
# drop them without a word, sees the file.
read_fasta <- function(path, arg) {
  path <- check_file(path, arg)
  check_text_file(path, arg, "FASTA", "FASTA")
  bom <- has_bom(path)
  if (!identical(first_character(path, skip = if (bom) 3L else 0L), ">")) {
    abort(sprintf("`%s`: '%s' is not a FASTA file (its first line must start with '>')", arg, path))
  }
  lines <- readLines(path, warn = FALSE, encoding = "bytes")
  if (bom) lines[1L] <- rawToChar(file_start(path, 3L + nchar(lines[1L], type = "bytes"))[-(1:3)])
  header <- startsWith(lines, ">")
  body <- lines[!header]
  counts <- letter_counts(body)
  owner <- function(letters) {
    # the first sequence that holds one of them, for the message
    hit <- which(grepl(sprintf("[%s]", paste(letters, collapse = "")), lines, ignore.case = TRUE) & !header)[1L]
    sub("^>\\s*", "", lines[which(header)[max(which(which(header) < hit))]])
  }
  rna <- check_dna_letters(counts, arg, owner)
  if (bom || rna) {
    if (rna) lines[!header] <- chartr("Uu", "Tt", body)
    clean <- tempfile(fileext = ".fasta")
    on.exit(unlink(clean), add = TRUE)
    writeLines(lines, clean, useBytes = TRUE)
    path_read <- clean
  } else {
    path_read <- path
  }
  tryCatch(ape::read.dna(path_read, format = "fasta", as.matrix = FALSE),
           error = function(e) abort(sprintf("`%s`: cannot read '%s' as FASTA: %s", arg, path,
                                             conditionMessage(e))))
}

utf8_bom <- as.raw(c(0xef, 0xbb, 0xbf))

has_bom <- function(path) identical(file_start(path, 3L), utf8_bom)

# A CSV file as read.csv() reads it, past a UTF-8 byte-order mark (which would
# otherwise become part of the first column's name, "\ufeff"label).
read_csv_file <- function(path, ...) {
  if (has_bom(path)) {
    con <- file(path, open = "r", encoding = "UTF-8-BOM")
    on.exit(close(con))
    return(utils::read.csv(con, ...))
  }
  utils::read.csv(path, ...)
}

# The count of every character of sequence text, by upper-case letter.
letter_counts <- function(text) {
  bytes <- unlist(lapply(text, charToRaw), use.names = FALSE)
  counts <- tabulate(as.integer(bytes) + 1L, 256L)
  keep <- which(counts > 0L)
  letters <- vapply(keep - 1L, function(b) toupper(rawToChar(as.raw(b))), "")
  counts <- counts[keep]
  tapply(counts, letters, sum)
}

nucleotide_codes <- c("A", "C", "G", "T", "U", "R", "Y", "S", "W", "K", "M", "B", "D", "H", "V", "N")
ambiguity_codes <- c("R", "Y", "S", "W", "K", "M", "B", "D", "H", "V")

# Sequences must be DNA. Letters that are no nucleotide code (E, F, I, L, P,
# Q, ...) mean protein, and a text whose two- and three-base codes outnumber
# A, C, G and T is a protein written in the letters they share. U (RNA) is
# read as T, with a message. Returns whether U was found. `owner(letters)`
# names the first sequence that holds any of them.
check_dna_letters <- function(counts, arg, owner = NULL) {
  letters <- names(counts)
  other <- setdiff(letters, c(nucleotide_codes, "-", "?", ".", "*", " ", "\t", "\r", "\n"))
  where <- function(bad) if (is.null(owner)) "" else sprintf(" (first in '%s')", owner(bad))
  if (length(other)) {
    shown <- vapply(other, function(l) if (grepl("^[[:graph:]]$", l)) l else sprintf("byte 0x%02x", as.integer(charToRaw(l))[1]), "")
    abort(sprintf("`%s` is not DNA: it holds %s, which %s no nucleotide code%s; %s",
                  arg, paste(sprintf("'%s'", shown), collapse = ", "), if (length(other) == 1L) "is" else "are",
                  where(other),
                  if (all(grepl("^[A-Z*]$", other))) "these are amino acids: give the DNA (nucleotide) sequences, not the protein" else
                    "give DNA sequences (A, C, G, T, IUPAC ambiguity codes, N, ? and - for gaps)"))
  }
  n <- function(set) sum(counts[intersect(set, letters)])
  if (n(ambiguity_codes) > n(c("A", "C", "G", "T", "U"))) {
    top <- sort(counts[intersect(ambiguity_codes, letters)], decreasing = TRUE)
    abort(sprintf("`%s` is not DNA: ambiguity codes (%s) outnumber A, C, G and T (%d against %d), as in a protein written in the letters the two share; give the DNA (nucleotide) sequences",
                  arg, paste(sprintf("%s %d", names(top), top), collapse = ", "), n(ambiguity_codes),
                  n(c("A", "C", "G", "T", "U"))))
  }
  if (n("U") > 0L) {
    inform(sprintf("`%s` holds U (RNA, %d site%s)%s: read as T", arg, n("U"), if (n("U") == 1L) "" else "s",
                   where("U")))
    return(TRUE)
  }
  FALSE
}

# ape's codes of the nucleotides, the gap and the unknown base: any other byte
# of a DNAbin object stands for a letter that is no nucleotide (ape's
# as.DNAbin() makes 00 of a protein's E, F, I, L, P, Q).
dnabin_codes <- as.raw(c(136, 72, 40, 24, 192, 160, 144, 96, 80, 48, 224, 176, 208, 112, 240, 4, 2))

# How often each byte occurs, a block of columns (or sequences) at a time, so
# that a large alignment is never copied whole as integers.
dnabin_code_counts <- function(x) {
  counts <- integer(256L)
  add <- function(bytes) counts <<- counts + tabulate(as.integer(bytes) + 1L, 256L)
  if (is.list(x)) {
    for (s in x) add(unclass(s))
  } else {
    m <- unclass(x)
    step <- max(1L, 2^22 %/% max(1L, nrow(m)))
    if (ncol(m) > 0L) for (first in seq(1L, ncol(m), by = step)) add(m[, first:min(ncol(m), first + step - 1L)])
  }
  counts
}

check_dnabin_codes <- function(x, arg) {
  counts <- dnabin_code_counts(x)
  bad <- setdiff(which(counts > 0L) - 1L, as.integer(dnabin_codes))
  if (length(bad)) {
    rows <- if (is.list(x)) which(vapply(x, function(s) any(!(unclass(s) %in% dnabin_codes)), NA)) else
      which(rowSums(matrix(!(unclass(x) %in% dnabin_codes), nrow(x))) > 0L)
    labels <- if (is.list(x)) names(x) else rownames(x)
    abort(sprintf("`%s` is not DNA: %d site%s in %s hold%s no nucleotide code (e.g. a protein's letters E, F, I, L, P or Q, which ape's as.DNAbin() turns into such codes)%s; give the DNA (nucleotide) sequences",
                  arg, sum(counts[bad + 1L]), if (sum(counts[bad + 1L]) == 1L) "" else "s",
                  plural(length(rows), "sequence"), if (sum(counts[bad + 1L]) == 1L) "s" else "",
                  if (!is.null(labels)) sprintf(", first '%s'", labels[rows[1L]]) else ""))
  }
  letters <- rawToChar(dnabin_letters()[which(counts > 0L)], multiple = TRUE)
  check_dna_letters(stats::setNames(counts[counts > 0L], letters), arg)
  invisible()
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

# The first character of a file other than white space, or "" when empty,
# after `skip` bytes (a byte-order mark).
first_character <- function(path, skip = 0L) {
  con <- file(path, "rb")
  on.exit(close(con))
  if (skip > 0L) readBin(con, "raw", skip)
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
  labels <- rownames(x)
  first_row <- function(letters) {
    hit <- which(rowSums(matrix(toupper(x) %in% letters, nrow(x))) > 0L)[1L]
    if (is.null(labels)) sprintf("row %d", hit) else labels[hit]
  }
  if (check_dna_letters(table(toupper(x)), arg, first_row)) x <- chartr("Uu", "Tt", x)
  if (is.null(rownames(x)) && nrow(x)) rownames(x) <- paste0("seq", seq_len(nrow(x)))
  ape::as.DNAbin(tolower(x))
}

# A character vector of sequences, one string each, named by label, as a
# DNAbin list (aligned or not).
character_sequences <- function(x, arg) {
  if (anyNA(x)) abort(sprintf("`%s`: sequence %d is NA; give every sequence as a string", arg, which(is.na(x))[1L]))
  if (is.null(names(x))) names(x) <- paste0("seq", seq_along(x))
  x <- gsub("[[:space:]]", "", x)
  first <- function(letters) names(x)[grep(sprintf("[%s]", paste(letters, collapse = "")), x, ignore.case = TRUE)[1L]]
  if (check_dna_letters(letter_counts(x), arg, first)) x <- chartr("Uu", "Tt", x)
  out <- lapply(strsplit(tolower(x), "", fixed = TRUE), ape::as.DNAbin)
  names(out) <- names(x)
  class(out) <- "DNAbin"
  out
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
