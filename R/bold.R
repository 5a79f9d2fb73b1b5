# BOLD's records to sequences, known species and BINs: the tables of BOLD's
# Barcode Core Data Model (BCDM), as a data package's or a download's TSV or
# as the data frame that BOLDconnectR returns.

# The ranks of BCDM from the lowest, for the lowest rank a record is
# identified to.
bold_ranks <- c("subspecies", "species", "genus", "tribe", "subfamily", "family", "order", "class", "phylum",
                "kingdom")

#' Read BOLD's records: sequences, species and BINs
#'
#' Reads the records of the Barcode of Life Data System (BOLD) in its Barcode
#' Core Data Model (BCDM): the TSV of a BOLD data package or download, or
#' the data frame that CRAN's \pkg{BOLDconnectR} returns (`bold.fetch()`).
#' The result goes to [delimit()] as it is, `delimit(read_bold("records.tsv"))`,
#' which then aligns the sequences (see [align_sequences()]), scores the
#' methods against the identifications and compares them with the BINs.
#'
#' Each record gives:
#' \describe{
#'   \item{label}{its `processid`;}
#'   \item{sequence}{`nuc`, with its gaps removed (BOLD aligns to its own
#'     reference; the package aligns again, all sequences together);}
#'   \item{known species}{`species`, or where that is empty the lowest rank
#'     given (`genus`, `subfamily`, `family`, ...), as the taxon's name with
#'     its rank, e.g. "Pardosa (genus)". A record identified to no rank at all
#'     gets a group of its own, "unidentified <processid>";}
#'   \item{BIN}{`bin_uri`, a partition compared with the methods that does not
#'     vote in their consensus. A record without a BIN gets a group of its own,
#'     "no BIN <processid>".}
#' }
#' Records are left out by rule, in this order, and each rule says how many
#' it left out: records of another marker than `marker` (`marker_code`; a
#' table without that column is taken as of `marker`); records without a
#' sequence; records whose `processid` an earlier record already has (the
#' first is kept); and sequences with fewer than `min_length` determined
#' bases (A, C, G or T). `print()` shows the counts and `left_out` lists the
#' records.
#'
#' @param x The path of a BCDM TSV file (tab-separated, a header line), or a
#'   data frame with the BCDM columns (at least `processid` and `nuc`).
#' @param marker The marker to keep, as `marker_code` names it; default
#'   `"COI-5P"`, the animal barcode.
#' @param min_length The fewest determined bases a sequence may have; default
#'   500, BOLD's length of a barcode-compliant sequence.
#' @return An object of class `"bold_records"`: a list with `sequences` (a
#'   `DNAbin` list named by `processid`), `reference` (the known species
#'   named by `processid`), `partitions` (a list with `BIN`, named by
#'   `processid`), `records` (one row per record kept: `processid`,
#'   `marker`, `bases`, `taxon`, `rank`, `bin`), `left_out` (one row per
#'   record left out: `row`, `processid`, `marker` and `reason`), `counts`
#'   (records read, and left out per rule), `source` and `settings`.
#' @seealso [delimit()], [align_sequences()].
#' @examples
#' records <- read_bold(system.file("extdata", "bold_records.tsv", package = "sorvaten"))
#' records
#' head(records$records)
#' records$left_out
#' \donttest{
#' if (nzchar(Sys.which("mafft"))) {
#'   res <- delimit(records, methods = c("ABGD", "ASAP", "GMYC", "PTP"), seed = 1)
#'   res
#' }
#' }
#' @export
read_bold <- function(x, marker = "COI-5P", min_length = 500) {
  enter("read_bold")
  marker <- check_string(marker, "marker")
  min_length <- check_count(min_length, "min_length")
  source <- NULL
  if (is_file_path(x)) {
    source <- x
    x <- read_bold_tsv(x)
  }
  if (!is.data.frame(x)) arg_fail("x", "the path of a BCDM TSV file from BOLD, or a data frame with BOLD's BCDM columns")
  names(x) <- tolower(trimws(names(x)))
  need <- setdiff(c("processid", "nuc"), names(x))
  if (length(need)) {
    abort(sprintf("`x` lacks the BCDM column%s %s (it has %s); give BOLD's records in BCDM, e.g. a data package's TSV or BOLDconnectR's bold.fetch()",
                  if (length(need) > 1L) "s" else "", listing(need), listing(names(x), 8L)))
  }
  text <- function(column) {
    v <- if (column %in% names(x)) as.character(x[[column]]) else rep(NA_character_, nrow(x))
    v <- trimws(v)
    v[v %in% c("", "NA", "None", "none", "null")] <- NA_character_
    v
  }
  id <- text("processid")
  nuc <- gsub("[-.[:space:]]", "", text("nuc"))
  nuc[!nzchar(nuc)] <- NA_character_
  markers <- if ("marker_code" %in% names(x)) text("marker_code") else rep(marker, nrow(x))
  bases <- nchar(gsub("[^ACGTacgt]", "", ifelse(is.na(nuc), "", nuc)))

  reason <- rep(NA_character_, nrow(x))
  rules <- character(0)
  rule <- function(hit, why) {
    rules <<- c(rules, why)
    reason[is.na(reason) & hit] <<- why
  }
  rule(is.na(id), "without a processid")
  rule(is.na(markers) | markers != marker, "another marker")
  rule(is.na(nuc), "without a sequence")
  rule(duplicated(ifelse(is.na(reason), id, NA)) & !is.na(id), "repeating a processid already read")
  rule(bases < min_length, sprintf("with fewer than %d bases", min_length))
  kept <- is.na(reason)
  if (!any(kept)) {
    abort(sprintf("`x`: no record is left: %s", bold_counts_text(reason, markers, marker)))
  }
  sequences <- character_sequences(stats::setNames(nuc[kept], id[kept]), "x")
  taxon <- bold_taxa(x, kept, id, text)
  bin <- text("bin_uri")[kept]
  bin_group <- ifelse(is.na(bin), paste("no BIN", id[kept]), bin)
  out <- structure(list(
    sequences = sequences,
    reference = stats::setNames(taxon$group, id[kept]),
    partitions = list(BIN = stats::setNames(bin_group, id[kept])),
    records = data.frame(processid = id[kept], marker = markers[kept], bases = bases[kept], taxon = taxon$name,
                         rank = taxon$rank, bin = bin, stringsAsFactors = FALSE),
    left_out = data.frame(row = which(!kept), processid = id[!kept], marker = markers[!kept], reason = reason[!kept],
                          stringsAsFactors = FALSE),
    counts = c(read = nrow(x), kept = sum(kept), table(factor(reason[!kept], intersect(rules, reason)))),
    source = source, settings = list(marker = marker, min_length = min_length)),
    class = "bold_records")
  out$text <- bold_methods_text(out)
  out
}

# A BCDM TSV: every column as text, no quoting (BOLD's notes hold quotes and
# apostrophes), a UTF-8 byte-order mark skipped.
read_bold_tsv <- function(path) {
  path <- check_file(path, "x")
  check_text_file(path, "x", "BCDM TSV", "tab-separated BCDM")
  con <- file(path, open = "r", encoding = if (has_bom(path)) "UTF-8-BOM" else "")
  on.exit(close(con))
  tryCatch(utils::read.delim(con, colClasses = "character", quote = "", comment.char = "", na.strings = character(0),
                             check.names = FALSE, fill = TRUE, strip.white = TRUE),
           error = function(e) abort(sprintf("`x`: cannot read '%s' as a tab-separated BCDM table: %s", path,
                                             conditionMessage(e))))
}

# The known species of each record kept: the species, or the lowest rank
# given, named with its rank.
bold_taxa <- function(x, kept, id, text) {
  ranks <- intersect(bold_ranks[-1L], names(x))
  names_by_rank <- vapply(ranks, function(r) text(r)[kept], character(sum(kept)))
  if (!is.matrix(names_by_rank)) names_by_rank <- matrix(names_by_rank, ncol = length(ranks))
  first <- if (length(ranks)) apply(!is.na(names_by_rank), 1L, function(r) which(r)[1L]) else rep(NA_integer_, sum(kept))
  rank <- ifelse(is.na(first), NA_character_, ranks[first])
  name <- if (length(ranks)) names_by_rank[cbind(seq_len(sum(kept)), ifelse(is.na(first), 1L, first))] else rep(NA_character_, sum(kept))
  name[is.na(first)] <- NA_character_
  group <- ifelse(is.na(rank), paste("unidentified", id[kept]),
                  ifelse(rank == "species", name, sprintf("%s (%s)", name, rank)))
  list(name = name, rank = rank, group = group)
}

bold_counts_text <- function(reason, markers, marker) {
  if (all(is.na(reason))) return("none left out")
  # in the order the rules apply
  order <- c("without a processid", "another marker", "without a sequence", "repeating a processid already read")
  counts <- table(factor(reason[!is.na(reason)], union(intersect(order, reason), unique(reason[!is.na(reason)]))))
  said <- sprintf("%d %s", as.integer(counts), names(counts))
  other <- markers[reason %in% "another marker"]
  if (length(other)) {
    by <- table(ifelse(is.na(other), "none", other))
    said[names(counts) == "another marker"] <- sprintf("%d of other markers than %s (%s)", length(other), marker,
                                                       paste(sprintf("%s %d", names(by), as.integer(by)), collapse = ", "))
  }
  paste(said, collapse = ", ")
}

bold_methods_text <- function(records) {
  r <- records$records
  left <- nrow(records$left_out)
  sprintf(paste("%d records were read from BOLD (Barcode Core Data Model) and %s; of the %d %s records kept,",
                "%d are identified to species (the others to the lowest rank given) and %d have a BIN."),
          records$counts[["read"]],
          if (left) paste("left out by rule:", bold_counts_text(c(rep(NA, nrow(r)), records$left_out$reason),
                                                                 c(r$marker, records$left_out$marker), records$settings$marker))
          else "none was left out",
          nrow(r), records$settings$marker, sum(r$rank %in% "species"), sum(!is.na(r$bin)))
}

#' @rdname read_bold
#' @param ... Not used.
#' @export
print.bold_records <- function(x, ...) {
  r <- x$records
  cat(sprintf("BOLD records (BCDM): %d read%s, %d kept (%s)\n", x$counts[["read"]],
              if (!is.null(x$source)) sprintf(" from '%s'", x$source) else "", nrow(r), x$settings$marker))
  if (nrow(x$left_out)) {
    cat(strwrap(sprintf("Left out by rule: %s", bold_counts_text(c(rep(NA, nrow(r)), x$left_out$reason),
                                                               c(r$marker, x$left_out$marker), x$settings$marker)),
                exdent = 2), sep = "\n")
  }
  lens <- r$bases
  cat(sprintf("Sequences: %d to %d bases\n", min(lens), max(lens)))
  cat(sprintf("Known species: %d groups; %d records named to species, %d to a higher rank only, %d unidentified\n",
              length(unique(x$reference)), sum(r$rank %in% "species"), sum(!is.na(r$rank) & r$rank != "species"),
              sum(is.na(r$rank))))
  cat(sprintf("BINs: %d, %s without one\n", length(unique(r$bin[!is.na(r$bin)])), plural(sum(is.na(r$bin)), "record")))
  invisible(x)
}
