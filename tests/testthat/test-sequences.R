# What the sequence readers take for DNA, and what they refuse: protein,
# RNA, and a byte-order mark at the start of a file.

protein <- c(a = "MKLVEFPQIRSTWYACDEGH", b = "MKLVEFPQIRSTWYACDEGN", c = "MKLIEFPQIRSTWYACDEGH")
protein_matrix <- do.call(rbind, strsplit(protein, ""))

test_that("protein is refused at every door, with the letters at fault", {
  aligned_fasta <- temp_file(".fasta", as.vector(rbind(paste0(">", names(protein)), protein)))
  ragged_fasta <- temp_file(".fasta", c(">a", "MKLVEFPQ", ">b", "MKLVEFPQIR", ">c", "MKLVEF"))
  cases <- list(
    "character matrix" = list(protein_matrix, "'E', 'F', 'I', 'L', 'P', 'Q'"),
    "aligned FASTA" = list(aligned_fasta, "first in 'a'"),
    "unaligned FASTA" = list(ragged_fasta, "amino acids"),
    "character vector" = list(protein, "'E'"),
    "DNAbin made from protein" = list(ape::as.DNAbin(protein_matrix), "no nucleotide code"),
    "protein in the letters DNA shares" = list(
      do.call(rbind, strsplit(c(a = "MKVRHDSWYKMRHDVS", b = "MKVRHDSWYKMRHDVA"), "")), "ambiguity codes"))
  for (name in names(cases)) {
    err <- expect_error(abgd(cases[[name]][[1]]), "abgd\\(\\): `x` is not DNA", info = name)
    expect_match(conditionMessage(err), cases[[name]][[2]], fixed = TRUE, info = name)
  }
  expect_error(delimit(protein_matrix, methods = c("ABGD", "ASAP", "PTP", "mPTP")), "`x` is not DNA")
  expect_error(collapse_haplotypes(aligned_fasta), "`x` is not DNA")
})

test_that("RNA is read as DNA, U as T, and says so", {
  dna <- ape::as.DNAbin(do.call(rbind, strsplit(c(a = "acgtacgtac", b = "acgtacgtcc", c = "acctacgtac"), "")))
  rna_fasta <- temp_file(".fasta", c(">a", "ACGUACGUAC", ">b", "ACGUACGUCC", ">c", "ACCUACGUAC"))
  rna_matrix <- do.call(rbind, strsplit(c(a = "acguacguac", b = "acguacgucc", c = "accuacguac"), ""))
  for (x in list(rna_fasta, rna_matrix)) {
    expect_message(read <- sorvaten:::as_alignment(x), "holds U \\(RNA, 6 sites\\).*read as T")
    expect_identical(as.character(read), as.character(sorvaten:::as_alignment(dna)))
  }
})

test_that("a UTF-8 byte-order mark before a FASTA or CSV file is skipped", {
  fasta <- example_fasta()
  with_bom <- temp_file(".fasta")
  writeBin(c(as.raw(c(0xef, 0xbb, 0xbf)), readBin(fasta, "raw", file.size(fasta))), with_bom)
  expect_identical(sorvaten:::as_alignment(with_bom), sorvaten:::as_alignment(fasta))
  # ABGD, which also reads distance files, still sees a FASTA file
  expect_identical(abgd(with_bom, gap_width = 1)$delimitation, abgd(fasta, gap_width = 1)$delimitation)
  csv <- system.file("extdata", "example_species.csv", package = "sorvaten")
  csv_bom <- temp_file(".csv")
  writeBin(c(as.raw(c(0xef, 0xbb, 0xbf)), readBin(csv, "raw", file.size(csv))), csv_bom)
  labels <- rownames(sorvaten:::as_alignment(fasta))
  expect_identical(sorvaten:::delimit_reference(csv_bom, labels), sorvaten:::delimit_reference(csv, labels))
})
