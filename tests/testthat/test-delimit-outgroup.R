# An outgroup for PTP and mPTP given to delimit() as any samples' labels: the
# methods run on haplotypes, so delimit() hands ptp() the haplotypes of those
# samples.

test_that("an outgroup of specimens roots PTP and mPTP as its haplotypes do", {
  skip_if_not_installed("spider")
  specimens <- dolomedes_specimens()
  schau <- grep("^schau", rownames(specimens), value = TRUE)
  h <- collapse_haplotypes(specimens)
  representatives <- unique(h$map$haplotype[match(schau, h$map$label)])
  # the specimens include copies of a haplotype, which are no tips of the tree
  expect_gt(length(schau), length(representatives))
  expect_false(all(schau %in% names(h$counts)))
  run <- function(outgroup) {
    delimit(specimens, methods = c("PTP", "mPTP"), seed = 1, verbose = FALSE,
            settings = list(PTP = list(outgroup = outgroup, support = FALSE),
                            mPTP = list(outgroup = outgroup, support = FALSE)))
  }
  by_specimens <- run(schau)
  by_haplotypes <- run(representatives)
  expect_equal(by_specimens$delimitations$table, by_haplotypes$delimitations$table)
  for (m in c("PTP", "mPTP")) {
    expect_setequal(by_specimens$fits[[m]]$outgroup, representatives)
  }
  # the recorded code names the haplotypes, which are the tips of its tree
  expect_true(any(grepl(deparse(representatives), by_specimens$code, fixed = TRUE)))
})

test_that("an outgroup label that is no sample is refused with the label", {
  fasta <- example_file("example.fasta")
  expect_error(delimit(fasta, methods = "mPTP", verbose = FALSE,
                       settings = list(mPTP = list(outgroup = c("seq01", "nobody")))),
               "delimit(): `settings$mPTP$outgroup`: 'nobody' is not a sample label of `x`", fixed = TRUE)
  expect_error(delimit(fasta, methods = "PTP", verbose = FALSE,
                       settings = list(PTP = list(outgroup = c("x1", "x2")))),
               "'x1', 'x2' are not sample labels of `x`", fixed = TRUE)
})
