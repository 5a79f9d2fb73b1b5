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

# The cells of an HTML table of the page, row by row.
table_cells <- function(app, id) {
  cells <- app$get_js(sprintf(
    "Array.from(document.querySelectorAll('#%s table tbody tr')).map(r => Array.from(r.cells).map(c => c.innerText.trim()))",
    id))
  do.call(rbind, lapply(cells, unlist))
}

test_that("in Chromium, a user uploads, runs every method, reads the results and downloads them", {
  skip_without_browser()
  fasta <- example_file("example.fasta")
  tree <- example_file("example_tree.nwk")
  known <- example_file("example_species.csv")
  expected <- delimit(fasta, ultrametric = tree, reference = known, seed = 1, verbose = FALSE)

  app <- shinytest2::AppDriver$new(system.file("app", package = "sorvaten"), name = "sorvaten-app",
                                   width = 1400, height = 1000, load_timeout = 60000,
                                   timeout = 20000)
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
  app$wait_for_value(output = "results_table", ignore = list(NULL, ""), timeout = 180000)
  app$wait_for_idle()
  cells <- table_cells(app, "results_table")
  scores <- match_ratio(expected$delimitations, expected$reference)
  expect_equal(cells[, 1], expected$delimitations$methods)
  expect_equal(as.integer(cells[, 2]), unname(expected$delimitations$n_species))
  expect_equal(as.integer(cells[, 4]), scores$matched)
  expect_equal(cells[, 5], sprintf("%.3f", scores$match_ratio))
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

  app$set_inputs(tabs = "Consensus")
  app$set_inputs(min_agree = 5)
  app$wait_for_idle()
  cons <- consensus_delimitation(expected$delimitations, min_agree = 5)
  expect_match(page_text(app, "#consensus_print"), sprintf("species: %d", cons$n_species), fixed = TRUE)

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
  expect_true(any(grepl("^fits\\$bGMYC <- bgmyc\\(", script)))
  report <- readLines(app$get_download("download_report"))
  expect_true(any(grepl("Puillandre", report)))

  # a broken file: delimit()'s message beside the input, and the page goes on
  broken <- file.path(tempfile("broken-"), "broken.fasta")
  dir.create(dirname(broken))
  writeLines(c(">a", "ACGT", ">b", "ACG"), broken)
  message <- delimit_message(broken, path = broken, name = "broken.fasta")
  app$set_inputs(tabs = "Data")
  app$upload_file(alignment = broken)
  app$wait_for_value(output = "alignment_message", ignore = list(NULL, ""))
  expect_equal(page_text(app, "#alignment_message"), message)
  screenshot(app, "6-broken-file.png")
  app$upload_file(alignment = fasta)
  app$wait_for_idle()
  expect_equal(page_text(app, "#alignment_message"), "")
  expect_match(page_text(app, "#data_summary"), "43", fixed = TRUE)
})
