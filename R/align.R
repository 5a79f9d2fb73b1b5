# Unaligned sequences to an alignment the methods can read: MAFFT aligns
# them, the ragged ends are trimmed (or kept as missing data), and a frame
# check flags the sequences of a protein-coding barcode that need a frame
# shift or hold a stop codon. Nothing is dropped: what was done is reported
# and kept with the alignment.

# The stop codons of the genetic codes, by NCBI's table number.
stop_codons <- list(
  "1" = c("TAA", "TAG", "TGA"), "2" = c("TAA", "TAG", "AGA", "AGG"), "3" = c("TAA", "TAG"),
  "4" = c("TAA", "TAG"), "5" = c("TAA", "TAG"), "9" = c("TAA", "TAG"), "11" = c("TAA", "TAG", "TGA"),
  "13" = c("TAA", "TAG"), "14" = "TAG", "21" = c("TAA", "TAG"))

genetic_code_names <- c(
  "1" = "the standard code", "2" = "the vertebrate mitochondrial code", "3" = "the yeast mitochondrial code",
  "4" = "the mold, protozoan and coelenterate mitochondrial code", "5" = "the invertebrate mitochondrial code",
  "9" = "the echinoderm and flatworm mitochondrial code", "11" = "the bacterial, archaeal and plant plastid code",
  "13" = "the ascidian mitochondrial code", "14" = "the alternative flatworm mitochondrial code",
  "21" = "the trematode mitochondrial code")

# MAFFT's strategies: what each one is called and the options that run it.
mafft_strategies <- list(auto = "--auto", fast = c("--retree", "2"),
                         careful = c("--localpair", "--maxiterate", "1000"))

#' Align sequences, trim their ends and check their reading frame
#'
#' Aligns DNA sequences of different lengths (barcodes as they come from a
#' lab, GenBank or BOLD) with MAFFT (Katoh and Standley 2013), then trims the
#' ragged ends and checks the reading frame of a protein-coding marker.
#' [delimit()], [abgd()], [asap()] and the other readers of alignments call
#' it by themselves, with a message, when the sequences they get are not
#' aligned; call it yourself to choose its settings, to inspect the result or
#' to save it (`ape::write.dna(aligned, "aligned.fasta", format = "fasta")`).
#'
#' @section The aligner:
#' MAFFT, Debian's package `mafft` (`apt-get install mafft`; the package's
#' `tools/deps.sh` installs it), is found on the `PATH`, or at the path given
#' by `options(sorvaten.mafft = ...)`. It was chosen by measurement
#' (`bench/align.R`, in the README): on barcodes with insertions and
#' deletions its default strategy is fast at 10^4 sequences and places
#' nearly every sequence as a careful alignment does, while an alignment of
#' each sequence to a reference (Biostrings) must drop every insertion that
#' the reference lacks. `strategy = "auto"` lets MAFFT choose by the size of
#' the data (L-INS-i, its most careful, up to 200 sequences; FFT-NS-2 above);
#' `"fast"` is always FFT-NS-2 and `"careful"` always L-INS-i (hours at
#' 10^4).
#'
#' @section Ragged ends:
#' Barcodes seldom start and end at the same site. With `trim = "ends"` (the
#' default) the alignment keeps the columns from the first to the last that
#' at least a share `cover` of the sequences reach (a sequence reaches the
#' columns from its first base to its last); with `trim = "none"` it keeps
#' every column. Either way the end gaps that remain (a sequence shorter
#' than the region kept) become missing data (N), not gaps, so that no
#' method counts a sequence's missing end as a difference.
#'
#' @section Frame check:
#' For a protein-coding barcode (COI by default) every sequence is checked in
#' the reading frame of the alignment, the one of the three that gives the
#' fewest stop codons over all sequences, read on the columns where most
#' sequences have a base. A sequence is flagged when its insertions and
#' deletions against those columns do not add up to whole codons (a frame
#' shift) or when it holds a stop codon in `genetic_code`. Such sequences
#' are often pseudogenes (numts) or reading errors. They are flagged, never
#' dropped: look at them (`attr(aligned, "alignment")$frame`), and remove
#' them yourself if they are what they seem.
#'
#' @param x Sequences: a `DNAbin` list or matrix, a character vector of
#'   sequences named by label, or the path of a FASTA file (aligned or not;
#'   gaps are removed before the alignment).
#' @param trim `"ends"` (default) or `"none"`, see the section on ragged ends.
#' @param cover For `trim = "ends"`: the share of sequences that must reach a
#'   column at each end of the region kept; default 0.5, the region that most
#'   sequences cover.
#' @param genetic_code The genetic code for the frame check: NCBI's table
#'   number (5, the invertebrate mitochondrial code, by default; 2 for
#'   vertebrates' mitochondria, 1 the standard code; also 3, 4, 9, 11, 13, 14
#'   and 21), a character vector of stop codons (e.g. `c("TAA", "TAG")`), or
#'   `NULL` for no frame check (a marker that codes for no protein, such as
#'   ITS or 16S).
#' @param strategy MAFFT's strategy: `"auto"` (default), `"fast"` or
#'   `"careful"`, see the section on the aligner.
#' @param threads The threads MAFFT may use; by default the package's option
#'   `sorvaten.threads` (see [default_threads()]).
#' @return The alignment, a `DNAbin` matrix with the sequences' labels as row
#'   names in their input order, with attribute `"alignment"`, a list of class
#'   `"alignment_report"` that `print()` shows: `aligner`, `version`,
#'   `strategy`, `options` (MAFFT's command-line options), `sequences`,
#'   `lengths` (shortest and longest input), `columns` (before trimming),
#'   `kept` (first and last column kept), `trim`, `cover`, `missing_ends`
#'   (the end-gap sites made missing), `genetic_code`, `frame_start` (the
#'   column of the alignment kept where the first codon starts), `frame`
#'   (one row per sequence: `label`, `indel` (its net insertions less
#'   deletions, in bases), `stops` and `flagged`), `seconds` and `text`, a
#'   sentence for a methods section.
#' @references Katoh K. and Standley D. M. (2013) MAFFT multiple sequence
#'   alignment software version 7: improvements in performance and usability.
#'   Molecular Biology and Evolution 30:772-780. \doi{10.1093/molbev/mst010}
#' @seealso [read_bold()] for BOLD's records, [delimit()].
#' @examples
#' if (nzchar(Sys.which("mafft")) && requireNamespace("spider", quietly = TRUE)) {
#'   data(salticidae, package = "spider")
#'   aligned <- align_sequences(salticidae)
#'   dim(aligned)
#'   attr(aligned, "alignment")
#' }
#' @export
align_sequences <- function(x, trim = c("ends", "none"), cover = 0.5, genetic_code = 5,
                            strategy = c("auto", "fast", "careful"), threads = NULL) {
  enter("align_sequences")
  trim <- check_choice(trim, c("ends", "none"), "trim")
  cover <- check_number(cover, "cover", lower = 0, upper = 1, lower_open = TRUE)
  stops <- genetic_code_stops(genetic_code)
  strategy <- check_choice(strategy, c("auto", "fast", "careful"), "strategy")
  threads <- check_threads(threads)
  sequences <- unaligned_sequences(x)
  mafft <- find_mafft()
  begun <- proc.time()[["elapsed"]]
  aligned <- run_mafft(mafft, sequences, strategy, threads)
  columns <- ncol(aligned)
  ends <- sequence_ends(aligned)
  kept <- trim_region(ends, columns, if (trim == "ends") cover else 0)
  outside <- rownames(aligned)[ends[, "last"] < kept[1] | ends[, "first"] > kept[2]]
  if (length(outside)) {
    abort(sprintf(paste("`x`: the ends were trimmed to columns %d to %d of %d (those that at least %s%% of the",
                        "sequences reach), and %s no base there: %s; remove %s, or keep more with a lower",
                        "`cover` or trim = \"none\""),
                  kept[1], kept[2], columns, format(100 * cover), if (length(outside) == 1L) "1 sequence has" else sprintf("%d sequences have", length(outside)),
                  listing(outside), if (length(outside) == 1L) "it" else "them"))
  }
  aligned <- aligned[, kept[1]:kept[2], drop = FALSE]
  ends <- pmin(pmax(ends - kept[1] + 1L, 1L), ncol(aligned))
  filled <- missing_ends(aligned, ends)
  frame <- if (!is.null(stops)) frame_check(filled$x, ends, stops)
  report <- structure(list(
    aligner = "MAFFT", version = mafft_version(mafft), strategy = strategy,
    options = mafft_strategies[[strategy]], sequences = nrow(aligned),
    lengths = range(lengths(sequences)), columns = columns, kept = kept, trim = trim, cover = cover,
    missing_ends = filled$sites, genetic_code = genetic_code_label(genetic_code), code = genetic_code,
    frame_start = frame$start, frame = frame$table,
    seconds = proc.time()[["elapsed"]] - begun), class = "alignment_report")
  report$text <- alignment_methods_text(report)
  aligned <- filled$x
  attr(aligned, "alignment") <- report
  aligned
}

#' @rdname align_sequences
#' @param ... Not used.
#' @export
print.alignment_report <- function(x, ...) {
  cat(strwrap(paste0("Aligned: ", alignment_summary(x)), exdent = 2), sep = "\n")
  if (!is.null(x$frame) && any(x$frame$flagged)) {
    flagged <- x$frame[x$frame$flagged, , drop = FALSE]
    print(flagged, row.names = FALSE)
  }
  invisible(x)
}

# ---- the input ---------------------------------------------------------------

# The sequences as a named DNAbin list without gaps, checked as DNA.
unaligned_sequences <- function(x) {
  if (is_file_path(x)) x <- read_fasta(x, "x")
  if (is.character(x) && !is.matrix(x)) x <- character_sequences(x, "x")
  if (is.matrix(x) && is.character(x)) x <- character_alignment(x, "x")
  if (!inherits(x, "DNAbin")) {
    arg_fail("x", "sequences: a DNAbin object, a character vector of sequences named by label, or the path of a FASTA file")
  }
  check_dnabin_codes(x, "x")
  if (is.matrix(x)) x <- ape::as.list.DNAbin(x)
  if (is.null(names(x))) names(x) <- paste0("seq", seq_along(x))
  check_labels(names(x), "x", "sequence")
  if (length(x) < 2L) abort(sprintf("`x` must hold at least 2 sequences, not %d", length(x)))
  gap <- as.raw(4L)
  x <- lapply(x, function(s) unclass(s)[unclass(s) != gap])
  empty <- names(x)[lengths(x) == 0L]
  if (length(empty)) abort(sprintf("`x`: %s no base: %s; remove %s",
                                   if (length(empty) == 1L) "1 sequence has" else paste(length(empty), "sequences have"),
                                   listing(empty), if (length(empty) == 1L) "it" else "them"))
  x
}

genetic_code_stops <- function(code) {
  if (is.null(code)) return(NULL)
  if (is.character(code) && length(code) >= 1L && !anyNA(code)) {
    code <- toupper(code)
    if (!all(grepl("^[ACGTU]{3}$", code))) arg_fail("genetic_code", "stop codons of three of A, C, G and T, e.g. c(\"TAA\", \"TAG\")")
    return(chartr("U", "T", code))
  }
  if (is.numeric(code) && length(code) == 1L && !is.na(code) && as.character(code) %in% names(stop_codons)) {
    return(stop_codons[[as.character(code)]])
  }
  arg_fail("genetic_code", sprintf("NCBI's number of a genetic code (%s), a character vector of stop codons, or NULL",
                                   paste(names(stop_codons), collapse = ", ")))
}

genetic_code_label <- function(code) {
  if (is.null(code)) return(NULL)
  if (is.character(code)) return(sprintf("the stop codons %s", paste(toupper(code), collapse = ", ")))
  sprintf("%s (NCBI table %s)", genetic_code_names[[as.character(code)]], code)
}

# ---- MAFFT -----------------------------------------------------------------

# The MAFFT program: the option sorvaten.mafft, or `mafft` on the PATH.
find_mafft <- function() {
  given <- getOption("sorvaten.mafft")
  path <- if (!is.null(given)) given else Sys.which("mafft")
  if (!is.character(path) || length(path) != 1L || !nzchar(path) || !file.exists(path)) {
    abort(paste0("aligning the sequences needs MAFFT, which ",
                 if (!is.null(given)) sprintf("is not at '%s' (options(sorvaten.mafft))", given) else "is not installed",
                 ": install it (on Debian or Ubuntu: sudo apt-get install mafft; on macOS: brew install mafft;",
                 " the package's tools/deps.sh installs it), or align the sequences yourself and give the alignment"))
  }
  unname(path)
}

mafft_version <- function(mafft) {
  said <- suppressWarnings(tryCatch(system2(mafft, "--version", stdout = TRUE, stderr = TRUE),
                                    error = function(e) character(0)))
  said <- grep("^v[0-9]", trimws(said), value = TRUE)
  if (length(said)) sub(" .*", "", said[1L]) else "(version unknown)"
}

# MAFFT on the sequences, written with neutral names (s1, s2, ...) so that no
# label reaches its command line or its reader; the rows come back in the
# input's order with the input's labels.
run_mafft <- function(mafft, sequences, strategy, threads) {
  work <- tempfile("mafft-")
  dir.create(work)
  on.exit(unlink(work, recursive = TRUE), add = TRUE)
  input <- file.path(work, "in.fasta")
  output <- file.path(work, "out.fasta")
  errors <- file.path(work, "err.txt")
  letters <- dnabin_letters()
  strings <- vapply(sequences, function(s) rawToChar(letters[as.integer(s) + 1L]), "", USE.NAMES = FALSE)
  # MAFFT reads "?" as no nucleotide
  write_fasta(chartr("?", "N", strings), paste0("s", seq_along(strings)), input)
  status <- system2(mafft, c("--nuc", "--preservecase", mafft_strategies[[strategy]], "--thread", threads,
                             "--quiet", shQuote(input)), stdout = output, stderr = errors)
  if (!identical(as.integer(status), 0L) || !file.exists(output) || file.size(output) == 0) {
    said <- if (file.exists(errors)) utils::tail(readLines(errors, warn = FALSE), 3L) else character(0)
    abort(sprintf("MAFFT failed (exit status %s)%s", format(status),
                  if (length(said)) paste0(": ", paste(said, collapse = " ")) else ""))
  }
  aligned <- ape::read.dna(output, format = "fasta", as.matrix = TRUE)
  aligned <- aligned[match(paste0("s", seq_along(strings)), rownames(aligned)), , drop = FALSE]
  rownames(aligned) <- names(sequences)
  aligned
}

# ---- ends --------------------------------------------------------------------

# The first and last column of each sequence that holds a base (not a gap).
sequence_ends <- function(aligned) {
  base <- unclass(aligned) != as.raw(4L)
  first <- max.col(base, ties.method = "first")
  last <- ncol(base) + 1L - max.col(base[, ncol(base):1, drop = FALSE], ties.method = "first")
  cbind(first = first, last = last)
}

# The columns from the first to the last that a share `cover` of the
# sequences reach; every column for cover 0.
trim_region <- function(ends, columns, cover) {
  if (cover <= 0) return(c(1L, columns))
  reach <- cumsum(tabulate(ends[, "first"], columns)) - cumsum(c(0L, tabulate(ends[, "last"], columns)))[seq_len(columns)]
  enough <- which(reach >= cover * nrow(ends))
  if (!length(enough)) return(c(1L, columns))
  c(min(enough), max(enough))
}

# End gaps are missing data (N): a sequence that stops short has not been
# read there, it has no gap there.
missing_ends <- function(aligned, ends) {
  m <- unclass(aligned)
  cols <- col(m)
  outside <- (cols < ends[, "first"] | cols > ends[, "last"]) & m == as.raw(4L)
  m[outside] <- as.raw(240L)
  attributes(m) <- attributes(aligned)[c("dim", "dimnames")]
  class(m) <- "DNAbin"
  list(x = m, sites = sum(outside))
}

# ---- frame -------------------------------------------------------------------

# Each sequence against the columns where most of the sequences that reach
# them have a base: its bases elsewhere are insertions, its gaps there
# deletions; a net length that is not a multiple of three shifts the frame.
# Stop codons are counted in the frame (of three) that gives the fewest over
# all sequences.
frame_check <- function(aligned, ends, stops) {
  m <- unclass(aligned)
  n <- nrow(m)
  inside <- col(m) >= ends[, "first"] & col(m) <= ends[, "last"]
  base <- m != as.raw(4L) & inside
  gap <- m == as.raw(4L) & inside
  core <- colSums(base) > colSums(gap)
  indel <- rowSums(base[, !core, drop = FALSE]) - rowSums(gap[, core, drop = FALSE])
  codes <- matrix(match(as.integer(m[, core, drop = FALSE]), c(136L, 40L, 72L, 24L)) - 1L, n)
  stop_index <- vapply(strsplit(stops, ""), function(b) sum((match(b, c("A", "C", "G", "T")) - 1L) * c(16L, 4L, 1L)), 1L)
  count_stops <- function(start) {
    if (ncol(codes) < start + 2L) return(integer(n))
    at <- seq(start, ncol(codes) - 2L, by = 3L)
    index <- 16L * codes[, at, drop = FALSE] + 4L * codes[, at + 1L, drop = FALSE] + codes[, at + 2L, drop = FALSE]
    rowSums(matrix(index %in% stop_index, n))
  }
  per_frame <- lapply(1:3, count_stops)
  best <- which.min(vapply(per_frame, sum, 1))
  table <- data.frame(label = rownames(aligned), indel = as.integer(indel), stops = as.integer(per_frame[[best]]),
                      stringsAsFactors = FALSE)
  table$flagged <- table$indel %% 3L != 0L | table$stops > 0L
  list(start = which(core)[best], table = table)
}

# ---- what was done, in words -----------------------------------------------

alignment_flagged_text <- function(report) {
  f <- report$frame
  if (is.null(f) || !any(f$flagged)) return(NULL)
  f <- f[f$flagged, , drop = FALSE]
  why <- ifelse(f$indel %% 3L != 0L & f$stops > 0L, sprintf("frame shift of %d, %d stop codon%s", f$indel, f$stops, ifelse(f$stops == 1L, "", "s")),
                ifelse(f$indel %% 3L != 0L, sprintf("frame shift of %d", f$indel),
                       sprintf("%d stop codon%s", f$stops, ifelse(f$stops == 1L, "", "s"))))
  shorten(sprintf("'%s' (%s)", f$label, why), 5L)
}

# One line for messages and print(): how it was aligned, trimmed and checked.
alignment_summary <- function(report) {
  kept <- report$kept[2] - report$kept[1] + 1L
  trimmed <- report$columns - kept
  flagged <- if (is.null(report$frame)) 0L else sum(report$frame$flagged)
  paste0(sprintf("aligned %d sequences with %s %s (%s)", report$sequences, report$aligner, report$version,
                 paste(report$options, collapse = " ")),
         sprintf("; %d columns", report$columns),
         if (report$trim == "ends") sprintf(", ends trimmed to the %d that at least %s%% of the sequences reach (%d left out)",
                                            kept, format(100 * report$cover), trimmed) else ", ends kept",
         if (report$missing_ends) sprintf("; %d end-gap sites counted as missing", report$missing_ends) else "",
         if (is.null(report$frame)) "; no frame check" else if (flagged) {
           sprintf("; frame check under %s: %d sequence%s flagged, kept: %s", report$genetic_code, flagged,
                   if (flagged == 1L) "" else "s", alignment_flagged_text(report))
         } else sprintf("; frame check under %s: none flagged", report$genetic_code))
}

# The sentence for a methods section.
alignment_methods_text <- function(report) {
  kept <- report$kept[2] - report$kept[1] + 1L
  flagged <- if (is.null(report$frame)) 0L else sum(report$frame$flagged)
  paste0(
    sprintf("The %d sequences were aligned with MAFFT %s (Katoh and Standley 2013; strategy %s, options %s)",
            report$sequences, report$version, report$strategy, paste(report$options, collapse = " ")),
    if (report$trim == "ends") sprintf(", and the alignment of %d columns was trimmed to the %d columns that at least %s%% of the sequences reach",
                                       report$columns, kept, format(100 * report$cover)) else
      sprintf(" into %d columns, ends kept", report$columns),
    "; end gaps were counted as missing data.",
    if (!is.null(report$frame)) sprintf(" A frame check under %s flagged %s (a frame shift or a stop codon)%s.",
                                        report$genetic_code, plural(flagged, "sequence"),
                                        if (flagged) "; they were kept" else ""))
}

# The line of the recorded script that aligns, with its settings.
alignment_code <- function(report, data_name = "x") {
  args <- c(if (report$trim != "ends") sprintf('trim = "%s"', report$trim),
            if (report$trim == "ends" && report$cover != 0.5) sprintf("cover = %s", format(report$cover)),
            if (!identical(report$code, 5)) sprintf("genetic_code = %s", paste(deparse(report$code), collapse = "")),
            if (report$strategy != "auto") sprintf('strategy = "%s"', report$strategy))
  sprintf("%s <- align_sequences(%s%s)  # %s %s", data_name, data_name,
          if (length(args)) paste0(", ", paste(args, collapse = ", ")) else "", report$aligner, report$version)
}
