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
  expect_equal(unname(cells[, "Verdict"]), sorvaten:::app_plain_verdict(summary(expected)$verdict))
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
  expect_equal(csv[names(as.data.frame(expected))], as.data.frame(expected), ignore_attr = TRUE)
  # beside them, the consensus of the page and the known species
  expect_equal(length(unique(csv$consensus)), cons$n_species)
  expect_equal(csv[["known species"]], utils::read.csv(known)$species)
  for (m in names(expected$delimitations$best_split)) {
    expect_equal(sorvaten:::renumber(csv[[paste(m, "best split")]]),
                 sorvaten:::renumber(expected$delimitations$best_split[[m]]))
  }
  spart <- read_spart(app$get_download("download_spart"))
  expect_equal(spart$table$label, expected$delimitations$table$label)
  k <- length(expected$delimitations$methods)
  for (j in seq_len(k)) {
    expect_equal(sorvaten:::renumber(spart$table[[spart$methods[j]]]),
                 sorvaten:::renumber(expected$delimitations$table[[expected$delimitations$methods[j]]]))
  }
  # then the best splits that differ, the page's consensus and the known species
  differ <- names(expected$delimitations$best_split)
  expect_equal(spart$methods[-seq_len(k)],
               c(if (length(differ)) paste0(differ, "_best_split"), "consensus", "known_species"))
  expect_equal(length(unique(spart$table$consensus)), cons$n_species)
  xml <- read_spart(app$get_download("download_spart_xml"))
  expect_equal(unname(xml$n_species)[seq_len(k)], unname(expected$delimitations$n_species))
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
  # the file is read in another process; the input says so until it is
  app$wait_for_js("document.querySelector('#alignment_message .app-error') !== null", timeout = 60000)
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
  expect_equal(unname(cells[, "Verdict"]), sorvaten:::app_plain_verdict(s$verdict))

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
                 "the results are those of gap width")) {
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
  writeLines(c(readLines(script), "saveRDS(list(summary = summary(res), consensus = consensus), file.path(here, 'rerun.rds'))"),
             script)
  callr::rscript(script, wd = tempdir(), show = FALSE, libpath = .libPaths())
  rerun <- readRDS(file.path(top, "rerun.rds"))
  expect_equal(unname(cells[, "Species"]), as.character(rerun$summary$species))
  expect_equal(unname(cells[, "Verdict"]), sorvaten:::app_plain_verdict(rerun$summary$verdict))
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

# axe-core, installed from npm by tools/deps.sh app, checks the page as it is
# shown: each violation as "rule (impact): elements".
axe_script <- function() {
  # the tests run in tests/testthat of the repository
  paths <- c(Sys.getenv("SORVATEN_AXE"),
             file.path("..", "..", ".lib", "npm", "node_modules", "axe-core", "axe.min.js"))
  paths <- paths[nzchar(paths) & file.exists(paths)]
  if (length(paths)) paths[1L] else NULL
}
axe_violations <- function(app) {
  if (!isTRUE(app$get_js("typeof axe !== 'undefined'"))) {
    app$run_js(paste(readLines(axe_script(), warn = FALSE), collapse = "\n"))
  }
  found <- app$get_js(paste(
    "axe.run(document, {resultTypes: ['violations']}).then(r => r.violations.map(v =>",
    "v.id + ' (' + v.impact + '): ' + v.nodes.map(n => n.target.join(' ')).slice(0, 5).join(', ')))"))
  as.character(unlist(found))
}

test_that("in Chromium, two tabs on one server: the uploads that crashed or froze it are refused while the other tab is served", {
  skip_without_browser()
  files <- hostile_uploads(tempfile("shapes-"))
  cases <- list(
    list("ultrametric", files$deep, "nests its clades 200,000 deep"),
    list("reference", files$wide, "Line 1 of 'wide.csv' is at least 1.0 MB long"),
    list("alignment", files$one_line, "The label on line 1 of 'one-line.fasta' is at least 1.0 MB long"),
    list("alignment", files$long_label, "The label on line 1 of 'long-label.fasta' is at least 1.0 MB long"))

  uploader <- start_app("sorvaten-lab")
  on.exit(uploader$stop(), add = TRUE)
  url <- uploader$get_url()
  other <- shinytest2::AppDriver$new(url, name = "sorvaten-lab-other", width = 1400, height = 1000,
                                     load_timeout = 60000, timeout = 20000)
  # a request that the server's R process answers at once (a page it does
  # not have): its time is how long the server keeps another user waiting
  fetch <- function(path = "no-such-page") {
    h <- curl::new_handle(timeout = 30)
    system.time(curl::curl_fetch_memory(paste0(url, path), handle = h))[["elapsed"]]
  }
  quiet <- max(vapply(1:3, function(i) fetch(), 0))
  # A machine shared with other work stretches every wait: a fixed amount of
  # computing, timed beside each request, says by how much, and the bound is
  # one second of an unloaded machine.
  burst <- function() {
    t <- system.time(for (i in 1:20) sum(sqrt(seq_len(2e5))))
    c(t[["elapsed"]], t[["user.self"]] + t[["sys.self"]])
  }
  bursts <- matrix(numeric(), 0, 2)
  waits <- numeric()
  for (case in cases) {
    slot <- case[[1]]
    do.call(uploader$upload_file, c(stats::setNames(list(case[[2]]), slot), list(wait_ = FALSE)))
    started <- Sys.time()
    shown <- ""
    while (!grepl(basename(case[[2]]), shown, fixed = TRUE) &&
           difftime(Sys.time(), started, units = "secs") < 120) {
      waits <- c(waits, fetch())
      bursts <- rbind(bursts, burst())
      shown <- uploader$get_js(sprintf(
        "(document.querySelector('#%s_message .app-error') || {innerText: ''}).innerText", slot))
      Sys.sleep(0.1)
    }
    expect_match(shown, case[[3]], fixed = TRUE)
    took <- as.numeric(difftime(Sys.time(), started, units = "secs"))
    expect_lt(took, 60)
    message(sprintf("%s: refused in %.1f s; the other tab's page took at most %.2f s (%d fetches; quiet: %.2f s)",
                    basename(case[[2]]), took, max(waits), length(waits), quiet))
  }
  stretch <- max(1, sum(bursts[, 1]) / max(sum(bursts[, 2]), 1e-3))
  message(sprintf("the machine's load stretched computing %.1f-fold: the longest wait is %.2f s of an unloaded machine",
                  stretch, max(waits) / stretch))
  # Reading and checking happen in another process; what remains on the
  # server's own thread is Shiny's copy of the request body into a file, in
  # 64 KB chunks, which grows with the file: about a second for the 60 MB
  # file, a fraction of it for the others.
  expect_lt(max(waits) / stretch, 1.5)
  # the uploading tab's browser may still be busy with the files it sent
  try(uploader$get_screenshot(file.path(screenshots, "l1-refused.png")), silent = TRUE)
  # the other tab went on working all along
  other$click("example")
  # the summary shows the alignment first and the known species a moment later
  other$wait_for_js("document.getElementById('data_summary').innerText.includes('8 species for 60 samples')",
                    timeout = 60000)
  expect_match(page_text(other, "#data_summary"), "example_species.csv: 8 species for 60 samples", fixed = TRUE)
  screenshot(other, "l2-other-tab.png")
  other$stop()
})

test_that("in Chromium, axe-core finds no accessibility violation on any tab, before and after a run", {
  skip_without_browser()
  skip_if(is.null(axe_script()), "no axe-core: tools/deps.sh app installs it from npm into .lib/npm")
  app <- start_app("sorvaten-axe")
  on.exit(app$stop(), add = TRUE)
  expect_equal(axe_violations(app), character(), info = "the empty page")
  app$click("example")
  app$wait_for_js("document.getElementById('data_summary').innerText.includes('Haplotypes')", timeout = 60000)
  expect_match(app$get_js("document.getElementById('alignment').closest('.form-group').querySelector('input[type=text]').value"),
               "example.fasta", fixed = TRUE)
  expect_equal(axe_violations(app), character(), info = "Data")
  app$set_inputs(tabs = "Methods")
  expect_equal(axe_violations(app), character(), info = "Methods")
  for (m in c("ASAP", "bGMYC", "PTP")) do.call(app$set_inputs, stats::setNames(list(FALSE), paste0("use_", m)))
  app$click("run")
  wait_for_results(app)
  # the progress bars say their value; the figure says what it shows
  expect_equal(unlist(app$get_js("Array.from(document.querySelectorAll('#progress [role=progressbar]')).map(b => b.getAttribute('aria-valuenow'))")),
               rep("100", 6))
  for (tab in c("Results", "Figure", "Each method", "Consensus", "Downloads")) {
    app$set_inputs(tabs = tab)
    app$wait_for_idle()
    expect_equal(axe_violations(app), character(), info = tab)
  }
  app$set_inputs(tabs = "Figure")
  app$wait_for_idle()
  alt <- app$get_js("document.querySelector('#figure img').alt")
  expect_match(alt, "Figure: the tree of the 60 samples", fixed = TRUE)
  expect_match(alt, "ABGD 8 species", fixed = TRUE)
  screenshot(app, "x1-figure.png")
})
