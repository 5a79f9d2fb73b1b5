# Sequences that are not aligned: MAFFT aligns them, the ends are trimmed or
# kept as missing, the frame check flags what it should, and a missing
# aligner says how to install it.

skip_without_mafft <- function() {
  skip_if_not(nzchar(Sys.which("mafft")), "MAFFT is not installed (tools/deps.sh installs it)")
}

salticidae <- function() {
  e <- new.env()
  utils::data("salticidae", package = "spider", envir = e)
  e$salticidae
}

# One codon of sequence `label` (counted along its own bases, gaps left out)
# replaced.
with_codon <- function(seqs, label, at, codon) {
  s <- seqs[[label]]
  s <- s[as.character(s) != "-"]
  s[at + 0:2] <- ape::as.DNAbin(strsplit(tolower(codon), "")[[1]])
  seqs[[label]] <- s
  seqs
}

test_that("a missing aligner is a clear error that says how to install it", {
  withr::local_options(sorvaten.mafft = file.path(tempdir(), "no-such-mafft"))
  seqs <- list(a = "ACGTACGTAC", b = "ACGTACG", c = "ACGAACGTACGT")
  seqs <- unlist(seqs)
  err <- expect_error(delimit(seqs, methods = "ABGD"), "aligning the sequences needs MAFFT")
  expect_match(conditionMessage(err), "apt-get install mafft", fixed = TRUE)
  expect_error(align_sequences(seqs), "^align_sequences\\(\\): aligning the sequences needs MAFFT")
  # never asked to align, the old refusal stands, and names the way out
  expect_error(delimit(seqs, methods = "ABGD", align = FALSE), "`x` is not aligned: lengths 7 to 12.*align_sequences")
})

test_that("an unaligned set is aligned with a message, and the alignment is kept and reported", {
  skip_without_mafft()
  fasta <- temp_file(".fasta")
  ape::write.dna(salticidae(), fasta, format = "fasta")
  expect_message(res <- suppressWarnings(delimit(fasta, methods = c("ABGD", "GMYC"), seed = 1)),
                 "`x` is not aligned \\(lengths 891 to 1047\\): aligned 41 sequences with MAFFT v")
  a <- res$alignment
  report <- attr(a, "alignment")
  expect_s3_class(a, "DNAbin")
  expect_identical(rownames(a), names(salticidae()))
  expect_identical(nrow(res$delimitations$table), 41L)
  expect_identical(ncol(a), as.integer(diff(report$kept) + 1L))
  expect_match(res$preparation$text, "aligned with MAFFT v[0-9.]+ \\(Katoh and Standley 2013")
  expect_true(any(grepl("^x <- align_sequences\\(x\\)  # MAFFT v", res$code)))
  out <- capture.output(print(res))
  expect_true(any(grepl("Before the methods: The 41 sequences were aligned with MAFFT", out)))
})

test_that("ragged ends are trimmed to the region most sequences cover, or kept as missing data", {
  skip_without_mafft()
  seqs <- salticidae()[1:12]
  trimmed <- align_sequences(seqs, strategy = "fast")
  kept <- align_sequences(seqs, trim = "none", strategy = "fast")
  r_trim <- attr(trimmed, "alignment")
  r_kept <- attr(kept, "alignment")
  expect_identical(ncol(kept), r_kept$columns)
  expect_lt(ncol(trimmed), ncol(kept))
  # no sequence starts or ends with a gap: its missing ends are N
  m <- as.character(kept)
  expect_false(any(m[, 1] == "-" | m[, ncol(m)] == "-"))
  expect_gt(r_kept$missing_ends, 0L)
  # every column kept is reached by at least half the sequences
  reach <- colSums(as.character(trimmed) != "n")
  expect_gte(min(reach[c(1, ncol(trimmed))]), 6)
  expect_error(align_sequences(seqs, cover = 0), "`cover` must be a number in \\(0, 1\\]")
})

test_that("the frame check flags frame shifts and stop codons in the chosen code, and keeps them", {
  skip_without_mafft()
  seqs <- salticidae()[1:12]
  labels <- names(seqs)
  shifted <- seqs
  shifted[[labels[3]]] <- shifted[[labels[3]]][-400]
  # a stop in every mitochondrial code and in the standard one (TAA), and
  # TGA, a stop in the standard code only (tryptophan in mitochondria)
  frame <- attr(align_sequences(seqs, strategy = "fast"), "alignment")$frame
  cases <- list(
    list(seqs = shifted, code = 5, flagged = labels[3], indel = -1L),
    list(seqs = shifted, code = NULL, flagged = character(0)))
  for (case in cases) {
    a <- align_sequences(case$seqs, strategy = "fast", genetic_code = case$code)
    r <- attr(a, "alignment")
    expect_identical(nrow(a), 12L)
    if (is.null(case$code)) {
      expect_null(r$frame)
      next
    }
    expect_identical(r$frame$label[r$frame$flagged & !(r$frame$label %in% frame$label[frame$flagged])], case$flagged)
    expect_identical(r$frame$indel[r$frame$label == labels[3]], case$indel)
    expect_match(sorvaten:::alignment_summary(r), sprintf("'%s' \\(frame shift of -1\\)", labels[3]))
  }
  # a stop codon, put in the reading frame the check found
  aligned <- align_sequences(seqs, strategy = "fast", trim = "none")
  r <- attr(aligned, "alignment")
  m <- as.character(aligned)
  core <- which(colSums(m != "-") > colSums(m == "-"))
  column <- core[match(r$frame_start, core) + 3L * 60L]
  # found in the sequence by the twelve bases before it
  before <- paste(m[labels[5], column - 12:1], collapse = "")
  own <- as.character(seqs[[labels[5]]])
  base_at <- regexpr(before, paste(own[own != "-"], collapse = ""), fixed = TRUE)[[1]] + 12L
  expect_gt(base_at, 12L)
  for (case in list(list(codon = "TAA", code = 5, stops = 1L), list(codon = "TGA", code = 5, stops = 0L),
                    list(codon = "TGA", code = 1, stops = 1L), list(codon = "TGA", code = c("TAA", "TAG", "TGA"), stops = 1L))) {
    changed <- with_codon(seqs, labels[5], base_at, case$codon)
    f <- attr(align_sequences(changed, strategy = "fast", trim = "none", genetic_code = case$code), "alignment")$frame
    before <- attr(align_sequences(seqs, strategy = "fast", trim = "none", genetic_code = case$code), "alignment")$frame
    expect_identical(f$stops[f$label == labels[5]] - before$stops[before$label == labels[5]], case$stops,
                     info = paste(case$codon, paste(case$code, collapse = " ")))
  }
  expect_error(align_sequences(seqs, genetic_code = 7), "`genetic_code` must be NCBI's number")
})
