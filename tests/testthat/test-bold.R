# BOLD's records (BCDM) to sequences, known species and BINs, and the BINs as
# a partition compared beside the methods that never votes.

bold_file <- function() system.file("extdata", "bold_records.tsv", package = "sorvaten")

test_that("a BCDM table with other markers, missing sequences, duplicates and a short sequence is read by rule", {
  r <- read_bold(bold_file())
  expect_identical(r$counts[["read"]], 46L)
  expect_identical(nrow(r$records), 37L)
  expect_identical(length(r$sequences), 37L)
  reasons <- table(r$left_out$reason)
  expect_identical(as.vector(reasons[c("another marker", "without a sequence", "repeating a processid already read",
                                       "with fewer than 500 bases")]), c(4L, 2L, 2L, 1L))
  # the first record of a process ID is the one kept
  expect_identical(r$left_out$row[r$left_out$reason == "repeating a processid already read"], c(2L, 4L))
  expect_false(anyDuplicated(names(r$sequences)) > 0L)
  # gaps gone: the package aligns again
  expect_false(any(vapply(r$sequences, function(s) any(as.character(s) == "-"), NA)))
  # species, or the lowest rank given; a record without a BIN is a group of its own
  expect_identical(unname(r$reference[c("DOLO001-11", "DOLO008-11")]), c("Dolomedes minor", "Dolomedes (genus)"))
  expect_identical(unname(r$partitions$BIN[c("DOLO001-11", "DOLO005-11")]), c("BOLD:ACF5678", "no BIN DOLO005-11"))
  out <- capture.output(print(r))
  expect_match(gsub("\\s+", " ", paste(out, collapse = " ")), "Left out by rule: 4 of other markers than COI-5P \\(16S 1, COI-3P 1, ITS2 2\\)")
  expect_match(r$text, "^46 records were read from BOLD")
  # another marker, another threshold
  its <- read_bold(bold_file(), marker = "ITS2", min_length = 100)
  expect_identical(sort(names(its$sequences)), c("DOLO003-11", "DOLO004-11"))
})

test_that("BOLDconnectR's data frame reads as the TSV does, and a table that is not BCDM is refused", {
  table <- utils::read.delim(bold_file(), colClasses = "character", quote = "", check.names = FALSE)
  # a data frame as a client hands it: NA for empty cells, names as given
  table[table == ""] <- NA
  from_frame <- read_bold(table)
  from_file <- read_bold(bold_file())
  expect_identical(from_frame$reference, from_file$reference)
  expect_identical(from_frame$partitions, from_file$partitions)
  expect_identical(as.character(from_frame$sequences), as.character(from_file$sequences))
  expect_error(read_bold(table[setdiff(names(table), "nuc")]), "read_bold\\(\\): `x` lacks the BCDM column 'nuc'")
  expect_error(read_bold(table, min_length = 5000), "no record is left: .*9 with fewer than 5000 bases|no record is left")
  # a byte-order mark before the header changes nothing
  bom <- temp_file(".tsv")
  writeBin(c(as.raw(c(0xef, 0xbb, 0xbf)), readBin(bold_file(), "raw", file.size(bold_file()))), bom)
  expect_identical(read_bold(bom)$reference, from_file$reference)
})

test_that("delimit() runs from BOLD records to species with the BINs compared, and the BINs never vote", {
  skip_if_not(nzchar(Sys.which("mafft")), "MAFFT is not installed (tools/deps.sh installs it)")
  records <- read_bold(bold_file())
  res <- suppressMessages(suppressWarnings(
    delimit(records, methods = c("ABGD", "ASAP", "GMYC", "PTP"), seed = 1, align = list(strategy = "fast"),
            settings = list(PTP = list(support = FALSE)))))
  expect_identical(names(res$partitions), "BIN")
  expect_false("BIN" %in% res$delimitations$methods)
  expect_true(same_groups(unname(res$reference), unname(records$reference[rownames(res$alignment)])))
  # the consensus is the one of the methods alone
  expect_identical(consensus_delimitation(res)$delimitation, consensus_delimitation(res$delimitations)$delimitation)
  expect_identical(consensus_voters(res$delimitations), c("ABGD", "ASAP", "GMYC", "PTP"))
  # beside the methods: the table, the match ratios, the agreement, SPART, the figure
  table <- as.data.frame(res)
  expect_identical(names(table), c("label", "ABGD", "ASAP", "GMYC", "PTP", "BIN"))
  expect_identical(length(unique(table$BIN)), 4L)
  ratios <- match_ratio(res, res$reference)
  expect_identical(ratios$method, c("ABGD", "ASAP", "GMYC", "PTP", "BIN"))
  expect_equal(ratios$match_ratio[5], sorvaten:::match_ratio_of(res$partitions$BIN, res$reference))
  out <- capture.output(print(res))
  expect_true(any(grepl("Compared beside the methods, without a vote in the consensus:", out)))
  expect_true(any(grepl("^  BIN: 4 groups, match ratio", out)))
  expect_true(any(grepl("match ratio of each method against BIN: ABGD", out)))
  spart <- temp_file(".spart")
  suppressWarnings(write_spart(res, spart))
  expect_identical(read_spart(spart)$methods, c("ABGD", "ASAP", "GMYC", "PTP", "BIN"))
  png(temp_file(".png"), width = 900, height = 1100)
  figure <- attr(plot(res, consensus = TRUE), "figure")
  dev.off()
  expect_identical(figure$columns$column, c("ABGD", "ASAP", "GMYC", "PTP", "consensus", "BIN", "reference"))
  # the recorded script reads the records, aligns and compares the BINs
  expect_true(all(c("x <- records$sequences", "BIN <- records$partitions$BIN", "reference <- records$reference")
                  %in% res$code))
  expect_match(res$code[2], "^records <- read_bold\\(")
  expect_match(paste(res$preparation$text, collapse = " "), "46 records were read from BOLD.*aligned with MAFFT")
})

test_that("partitions come from a list, a CSV or a SPART file, and must cover every sample", {
  fasta <- example_fasta()
  truth <- read.csv(system.file("extdata", "example_species.csv", package = "sorvaten"))
  lumped <- stats::setNames(pmin(truth$species, 3L), truth$label)
  csv <- temp_file(".csv")
  write.csv(data.frame(label = truth$label, lumped = lumped, study = truth$species), csv, row.names = FALSE)
  res <- delimit(fasta, methods = "ABGD", partitions = csv, seed = 1)
  expect_identical(names(res$partitions), c("lumped", "study"))
  expect_identical(res$delimitations$methods, "ABGD")
  spart <- temp_file(".spart")
  suppressMessages(write_spart(delimitations(lumped = lumped), spart))
  expect_identical(names(delimit(fasta, methods = "ABGD", partitions = spart, seed = 1)$partitions), "lumped")
  # a partition that leaves samples out (records without a BIN) leaves them unnamed
  expect_s3_class(suppressMessages(delimit(fasta, methods = "ABGD", partitions = list(BIN = lumped[-1]), seed = 1)),
                  "delimit")
  cases <- list(
    list(list(ABGD = lumped), "`partitions` names 'ABGD', which the result uses for itself"),
    list(lumped, "`partitions` must be a named list"))
  for (case in cases) {
    expect_error(delimit(fasta, methods = "ABGD", partitions = case[[1]]), case[[2]])
  }
})
