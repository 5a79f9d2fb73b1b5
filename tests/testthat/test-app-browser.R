# The web interface in a real browser: headless Chromium driven by
# shinytest2. A user uploads the bundled alignment, tree and known species,
# runs every method, reads the table, downloads the results and uploads a
# broken file. The test checks values and text, not pixels; its screenshots
# are saved for a person to look at (SORVATEN_SCREENSHOTS names the folder).

screenshots <- Sys.getenv("SORVATEN_SCREENSHOTS", file.path(tempdir(), "app-screenshots"))
dir.create(screenshots, showWarnings = FALSE, recursive = TRUE)
screenshot <- function(app, name) {
  path <- file.path(screenshots, name)
  unlink(path)  # get_screenshot() does not overwrite
  app$get_screenshot(path)
  expect_true(file.exists(path))
}

# The text of an element, white space collapsed.
page_text <- function(app, selector) trimws(gsub("\\s+", " ", app$get_text(selector)))

# The cells of an HTML table of the page, row by row, under its column names.
table_cells <- function(app, id) {
  cells <- app$get_js(sprintf(
    "Array.from(document.querySelectorAll('#%s table tbody tr')).map(r => Array.from(r.cells).map(c => c.innerText.trim()))",
    id))
  header <- unlist(app$get_js(sprintf(
    "Array.from(document.querySelectorAll('#%s table thead th')).map(c => c.innerText.trim())", id)))
  out <- do.call(rbind, lapply(cells, unlist))
  if (!is.null(out) && length(header) == ncol(out)) colnames(out) <- header
  out
}

start_app <- function(name) {
  shinytest2::AppDriver$new(system.file("app", package = "sorvaten"), name = name,
                            width = 1400, height = 1000, load_timeout = 60000, timeout = 20000)
}

# Waits until the run has ended and its results are on the page (or it
# failed, which its message then says).
wait_for_results <- function(app, timeout = 300000) {
  app$wait_for_js(paste("document.querySelector('#results_table table') !== null ||",
                        "document.querySelector('#run_message .app-error') !== null"), timeout = timeout)
  app$wait_for_idle()
  expect_true(app$get_js("document.querySelector('#results_table table') !== null"),
              info = page_text(app, "#run_message"))
}

test_that("in Chromium, a user uploads, runs every method, reads the results and downloads them", {
  skip_without_browser()
  fasta <- example_file("example.fasta")
  tree <- example_file("example_tree.nwk")
  known <- example_file("example_species.csv")
  expected <- delimit(fasta, ultrametric = tree, reference = known, seed = 1, verbose = FALSE)

  app <- start_app("sorvaten-app")
  on.exit(app$stop(), add = TRUE)

  # the data, and its summary at once
  app$upload_file(alignment = fasta)
  app$upload_file(ultrametric = tree)
  app$upload_file(reference = known)
  app$wait_for_idle()
  summary <- page_text(app, "#data_summary")
  for (fact in c("60", "600", "43", "example_tree.nwk: 1 tree of 60 tips",
                 "example_species.csv: 8 species for 60 samples")) {
    expect_match(summary, fact, fixed = TRUE)
  }
  screenshot(app, "1-data.png")

  # every method, with the page's defaults
  app$set_inputs(tabs = "Methods")
  expect_true(all(unlist(app$get_values(input = paste0("use_", expected$delimitations$methods))$input)))
  expect_match(page_text(app, "#tree_plan"), "GMYC and bGMYC: your 'example_tree.nwk'", fixed = TRUE)
  screenshot(app, "1-methods.png")
  app$click("run")
  wait_for_results(app)
  cells <- table_cells(app, "results_table")
  scores <- match_ratio(expected$delimitations, expected$reference)
  expect_equal(unname(cells[, "Method"]), expected$delimitations$methods)
  expect_equal(as.integer(cells[, "Species"]), unname(expected$delimitations$n_species))
  expect_equal(unname(cells[, "Verdict"]), summary(expected)$verdict)
  expect_equal(as.integer(cells[, "Matched"]), scores$matched)
  expect_equal(unname(cells[, "Match ratio"]), sprintf("%.3f", scores$match_ratio))
  progress <- page_text(app, "#progress")
  for (m in expected$delimitations$methods) expect_match(progress, paste0(m, " done in"), fixed = TRUE)
  screenshot(app, "2-results.png")

  app$set_inputs(tabs = "Figure")
  app$wait_for_idle()
  expect_true(app$get_js("document.querySelector('#figure img') !== null"))
  screenshot(app, "3-figure.png")
  app$set_inputs(tip_labels = FALSE)
  app$wait_for_idle()
  screenshot(app, "4-figure-no-labels.png")

  app$set_inputs(tabs = "Each method")
  app$wait_for_idle()
  expect_match(page_text(app, "#print_ABGD"), "ABGD", fixed = TRUE)
  screenshot(app, "4-each-method.png")

  # the consensus: R's default first, then the number the user sets
  app$set_inputs(tabs = "Consensus")
  app$wait_for_idle()
  default <- consensus_delimitation(expected)
  expect_equal(app$get_value(input = "min_agree"), default$min_agree)
  expect_match(page_text(app, "#consensus_print"), sprintf("species: %d", default$n_species), fixed = TRUE)
  app$set_inputs(min_agree = 5)
  app$wait_for_idle()
  cons <- consensus_delimitation(expected$delimitations, min_agree = 5)
  expect_match(page_text(app, "#consensus_print"), sprintf("species: %d", cons$n_species), fixed = TRUE)
  expect_false(any(grepl("\\.00$", table_cells(app, "consensus_table")[, "Methods that delimit it exactly"])))
  screenshot(app, "4-consensus.png")

  # the downloads read back as the R functions' own results
  app$set_inputs(tabs = "Downloads")
  app$wait_for_idle()
  screenshot(app, "5-downloads.png")
  csv <- utils::read.csv(app$get_download("download_csv"), stringsAsFactors = FALSE, check.names = FALSE)
  expect_equal(csv, as.data.frame(expected), ignore_attr = TRUE)
  spart <- read_spart(app$get_download("download_spart"))
  expect_equal(spart$table$label, expected$delimitations$table$label)
  for (j in seq_along(spart$methods)) {
    expect_equal(sorvaten:::renumber(spart$table[[spart$methods[j]]]),
                 sorvaten:::renumber(expected$delimitations$table[[expected$delimitations$methods[j]]]))
  }
  xml <- read_spart(app$get_download("download_spart_xml"))
  expect_equal(unname(xml$n_species), unname(expected$delimitations$n_species))
  pdf <- app$get_download("download_pdf")
  expect_identical(readBin(pdf, "raw", 4L), charToRaw("%PDF"))
  png <- app$get_download("download_png")
  expect_identical(readBin(png, "raw", 4L), as.raw(c(0x89, 0x50, 0x4e, 0x47)))
  script <- readLines(app$get_download("download_script"))
  expect_true("library(sorvaten)" %in% script)
  expect_true("res <- delimit(" %in% script)
  expect_true(any(grepl("^# fits\\$bGMYC <- bgmyc\\(", script)))
  expect_true("consensus <- consensus_delimitation(res, min_agree = 5)" %in% script)
  report <- readLines(app$get_download("download_report"))
  expect_true(any(grepl("Puillandre", report)))

  # a broken file: a message in words beside the input, the earlier results
  # cleared, and the page goes on
  broken <- file.path(tempfile("broken-"), "broken.fasta")
  dir.create(dirname(broken))
  writeLines(c(">a", "MKLVEFPQ", ">b", "MKLVEF"), broken)
  app$set_inputs(tabs = "Data")
  app$upload_file(alignment = broken)
  app$wait_for_value(output = "alignment_message", ignore = list(NULL, ""))
  expect_equal(page_text(app, "#alignment_message"),
               paste("Alignment file: 'broken.fasta' is not DNA: it holds 'E', 'F', 'L', 'P', 'Q', which are",
                     "no nucleotide code (first in 'a'); these are amino acids: give the DNA (nucleotide) sequences,",
                     "not the protein."))
  screenshot(app, "6-broken-file.png")
  app$set_inputs(tabs = "Results")
  app$wait_for_idle()
  expect_match(page_text(app, "#results_intro"), "The earlier results were cleared: a file could not be read.",
               fixed = TRUE)
  expect_false(app$get_js("document.querySelector('#results_table table') !== null"))
  app$set_inputs(tabs = "Data")
  app$upload_file(alignment = fasta)
  app$wait_for_idle()
  expect_equal(page_text(app, "#alignment_message"), "")
  expect_match(page_text(app, "#data_summary"), "43", fixed = TRUE)
})

test_that("in Chromium, Dolomedes with its species: verdicts, consensus, figure, downloads and an archive whose script gives the page's table", {
  skip_without_browser()
  skip_if_not_installed("spider")
  files <- dolomedes_files()
  # D. schauinslandi, the most distant species, roots the tree of PTP and mPTP
  schau <- grep("^schau", files$labels, value = TRUE)
  expected <- delimit(files$fasta, reference = files$species, seed = 1, verbose = FALSE,
                      settings = list(PTP = list(outgroup = schau), mPTP = list(outgroup = schau)))

  app <- start_app("sorvaten-dolomedes")
  on.exit(app$stop(), add = TRUE)
  app$upload_file(alignment = files$fasta)
  app$upload_file(reference = files$species)
  app$wait_for_idle()
  expect_match(page_text(app, "#data_summary"), "dolomedes_species.csv: 4 species for 52 samples", fixed = TRUE)
  app$set_inputs(tabs = "Methods")
  app$set_inputs(outgroup_by = "species")
  app$wait_for_idle()
  app$set_inputs(outgroup_species = "schau")
  app$wait_for_idle()
  expect_match(page_text(app, "#tree_plan"), "rooted on the outgroup (4 samples)", fixed = TRUE)
  screenshot(app, "d1-methods-outgroup.png")
  app$click("run")
  wait_for_results(app)
  screenshot(app, "d2-results.png")

  # every method's verdict, in the words of delimit()'s print
  cells <- table_cells(app, "results_table")
  s <- summary(expected)
  expect_equal(unname(cells[, "Method"]), s$method)
  expect_equal(unname(cells[, "Species"]), as.character(s$species))
  expect_equal(unname(cells[, "Verdict"]), s$verdict)

  # the consensus: the package's voters and default, in range
  app$set_inputs(tabs = "Consensus")
  app$wait_for_idle()
  default <- consensus_delimitation(expected)
  voters <- sorvaten:::consensus_voters(expected$delimitations)
  expect_equal(app$get_value(input = "min_agree"), sorvaten:::default_min_agree(length(voters)))
  expect_equal(app$get_value(input = "min_agree"), default$min_agree)
  expect_match(page_text(app, "#consensus_print"), sprintf("species: %d", default$n_species), fixed = TRUE)
  expect_equal(page_text(app, "#min_agree_message"), "")
  votes <- table_cells(app, "consensus_voters")
  expect_equal(unname(votes[, "Method"]), expected$delimitations$methods)
  screenshot(app, "d3-consensus.png")
  # leaving a method out moves the threshold's range and default with it
  app$set_inputs(leave_out = "mPTP")
  app$wait_for_idle()
  left <- consensus_delimitation(expected, leave_out = "mPTP")
  expect_equal(app$get_value(input = "min_agree"), left$min_agree)
  expect_equal(app$get_js("Number(document.getElementById('min_agree').max)"), length(left$methods))
  expect_match(page_text(app, "#consensus_voters"), "mPTP did not vote", fixed = TRUE)
  expect_match(page_text(app, "#consensus_print"), sprintf("species: %d", left$n_species), fixed = TRUE)
  screenshot(app, "d4-consensus-left-out.png")

  app$set_inputs(tabs = "Figure")
  app$wait_for_idle()
  expect_true(app$get_js("document.querySelector('#figure img') !== null"))
  screenshot(app, "d5-figure.png")

  app$set_inputs(tabs = "Downloads")
  app$set_inputs(title = "Dolomedes of New Zealand")
  app$wait_for_idle()
  pdf <- app$get_download("download_pdf")
  expect_identical(readBin(pdf, "raw", 4L), charToRaw("%PDF"))
  png <- app$get_download("download_png")
  expect_identical(readBin(png, "raw", 4L), as.raw(c(0x89, 0x50, 0x4e, 0x47)))
  file.copy(png, file.path(screenshots, "d6-figure-download.png"), overwrite = TRUE)
  spart <- readLines(app$get_download("download_spart"))
  expect_true("Project_name = Dolomedes of New Zealand;" %in% spart)
  report <- readLines(app$get_download("download_report"))
  report_text <- paste(report, collapse = " ")
  for (said in c("version", "mPTP did not vote (left out by the user)", "Sorvaten Maintainers",
                 "rooted on the outgroup (the 4 samples of the known species 'schau')",
                 "the gap width used was")) {
    expect_match(report_text, said, fixed = TRUE)
  }
  screenshot(app, "d7-downloads.png")

  # the archive, unpacked elsewhere, reruns in a fresh R and gives the page's table
  archive <- app$get_download("download_all")
  unpacked <- tempfile("archive-")
  utils::unzip(archive, exdir = unpacked)
  top <- file.path(unpacked, "Dolomedes_of_New_Zealand-sorvaten")
  expect_setequal(list.files(top, recursive = TRUE),
                  c("data/dolomedes.fasta", "data/dolomedes_species.csv",
                    unname(sorvaten:::app_download_files)))
  script <- file.path(top, "sorvaten-analysis.R")
  writeLines(c(readLines(script), "saveRDS(list(summary = summary(res), consensus = consensus), 'rerun.rds')"),
             script)
  callr::rscript(script, wd = tempdir(), show = FALSE, libpath = .libPaths())
  rerun <- readRDS(file.path(top, "rerun.rds"))
  expect_equal(unname(cells[, "Species"]), as.character(rerun$summary$species))
  expect_equal(unname(cells[, "Verdict"]), rerun$summary$verdict)
  expect_equal(unname(cells[, "Match ratio"]), sprintf("%.3f", rerun$summary$match_ratio))
  expect_equal(rerun$consensus$n_species, left$n_species)
  expect_equal(rerun$consensus$methods, left$methods)
})

test_that("in Chromium, a binary upload gets words, and a cancelled run leaves no stale result", {
  skip_without_browser()
  app <- start_app("sorvaten-cancel")
  on.exit(app$stop(), add = TRUE)

  binary <- file.path(tempfile("binary-"), "sequences.fasta")
  dir.create(dirname(binary))
  set.seed(5)
  writeBin(as.raw(sample(0:255, 5000, TRUE)), binary)
  app$upload_file(alignment = binary)
  app$wait_for_value(output = "alignment_message", ignore = list(NULL, ""))
  expect_equal(page_text(app, "#alignment_message"),
               paste("Alignment file: 'sequences.fasta' is a binary file, not text; give sequences as FASTA (aligned or not),",
                     "an alignment as Phylip or NEXUS text, or BOLD's records as a BCDM TSV."))
  screenshot(app, "c1-binary.png")

  # a quick run, then a long one that is cancelled
  app$click("example")
  app$wait_for_idle()
  app$set_inputs(tabs = "Methods")
  for (m in c("ABGD", "ASAP", "GMYC", "PTP", "mPTP")) {
    do.call(app$set_inputs, stats::setNames(list(FALSE), paste0("use_", m)))
  }
  app$set_inputs(bGMYC_n_iter = 5000, bGMYC_burnin = 1000)
  app$click("run")
  wait_for_results(app)
  expect_equal(unname(table_cells(app, "results_table")[, "Method"]), "bGMYC")
  app$set_inputs(bGMYC_n_iter = 1e7)
  app$click("run")
  app$wait_for_js("/bGMYC [0-9]+% done, about/.test(document.getElementById('progress').innerText)",
                  timeout = 120000)
  expect_match(page_text(app, "#progress"), "bGMYC [0-9]+% done, about [0-9]+ (s|min)")
  screenshot(app, "c2-progress.png")
  app$click("cancel")
  app$wait_for_js("document.getElementById('run_message').innerText.includes('cancelled')", timeout = 10000)
  app$set_inputs(tabs = "Results", wait_ = FALSE)
  app$wait_for_idle()
  expect_false(app$get_js("document.querySelector('#results_table table') !== null"))
  expect_match(page_text(app, "#results_intro"), "The earlier results were cleared: a new run started.",
               fixed = TRUE)
  app$set_inputs(tabs = "Consensus", wait_ = FALSE)
  app$wait_for_idle()
  expect_equal(page_text(app, "#consensus_print"), "")
  expect_false(app$get_js("document.getElementById('min_agree').offsetParent !== null"))
  screenshot(app, "c3-cancelled.png")
})
