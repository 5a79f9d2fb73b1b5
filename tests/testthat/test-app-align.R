# The page takes sequences that are not aligned and BOLD's records: it says
# what it aligned, trimmed and left out, compares the BINs, and hands out the
# alignment.

test_that("BOLD's TSV on the page: aligned, left-out records said, BINs compared, the alignment downloaded", {
  skip_without_app()
  skip_if_not(nzchar(Sys.which("mafft")), "MAFFT is not installed (tools/deps.sh installs it)")
  tsv <- example_file("bold_records.tsv")
  shiny::testServer(sorvaten:::app_server, {
    session$setInputs(alignment = upload_value(tsv, "records.tsv"), use_ASAP = FALSE, use_bGMYC = FALSE,
                      use_PTP = FALSE, use_mPTP = FALSE, use_ABGD = TRUE, use_GMYC = TRUE, seed = 1)
    # uploads are read in a process of their own, MAFFT's alignment included
    settle(session, timeout = 180)
    expect_equal(trimws(html_text(output$alignment_message)), "")
    summary_text <- html_text(output$data_summary)
    expect_match(summary_text, "46 records were read from BOLD", fixed = TRUE)
    expect_match(summary_text, "4 of other markers than COI-5P", fixed = TRUE)
    expect_match(summary_text, "Alignment made aligned 37 sequences with MAFFT", fixed = TRUE)
    expect_match(summary_text, "Samples 37", fixed = TRUE)
    session$setInputs(run = 1)
    if (!is.null(run$proc)) run$proc$wait(180 * 1000)
    session$elapse(300)
    res <- state$result$res
    expect_identical(names(res$partitions), "BIN")
    expect_false("BIN" %in% res$delimitations$methods)
    table <- sorvaten:::app_results_table(res)
    expect_identical(table$Method, c("ABGD", "GMYC", "BIN"))
    expect_match(table$Verdict[3], "takes no part in the consensus", fixed = TRUE)
    r <- list(res = res, data = state$data, job = state$result$job)
    aligned <- tempfile(fileext = ".fasta")
    sorvaten:::app_write_download("aligned", r, aligned)
    expect_identical(dim(ape::read.dna(aligned, "fasta")), dim(state$data$alignment$alignment))
    report <- sorvaten:::app_report(res, state$data, state$result$job)
    expect_true(any(grepl("MAFFT", report)))
  })
})
