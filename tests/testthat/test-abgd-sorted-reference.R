# abgd_run_call against what it returned before the sorted list of pairs
# could be kept as its distinct values (fixtures/abgd-sorted-reference.rds,
# made by fixtures/make-abgd-sorted-reference.R): two simulated alignments of
# 240 and 320 sequences, three models and gap widths, every prior.

test_that("ABGD's partitions at every prior are those it found before", {
  reference <- readRDS(test_path("fixtures", "abgd-sorted-reference.rds"))
  for (set in reference) {
    path <- tempfile(fileext = ".fasta")
    on.exit(unlink(path), add = TRUE)
    writeLines(as.vector(rbind(sprintf(">s%d", seq_along(set$seqs)), set$seqs)), path)
    for (run in set$runs) {
      utils::capture.output(res <- .Call(sorvaten:::abgd_run_call, path, 0.001, 0.1, 10L, run$model, run$width, 2))
      res$dist_matrix <- NULL
      expect_identical(res, run$result)
    }
  }
})
