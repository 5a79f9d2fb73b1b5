# The server of the web interface, driven by shiny::testServer(): uploads and
# their messages, runs in the other process, cancel, the results and the
# script. The browser test (test-app-browser.R) drives the page itself.

server <- sorvaten:::app_server

# Waits for the run's process (unless the server saw it end already) and lets
# the server's poll see its end.
finish_run <- function(session, run, timeout = 120) {
  if (!is.null(run$proc)) run$proc$wait(timeout * 1000)
  session$elapse(300)
}

test_that("the example data is summarised, with the trees the run will use", {
  skip_without_app()
  shiny::testServer(server, {
    session$setInputs(example = 1)
    settle(session)
    summary <- html_text(output$data_summary)
    for (fact in c("Samples 60", "Sites 600", "Haplotypes 43", "Missing data 0.00%",
                   "example_tree.nwk: 1 tree of 60 tips", "8 species for 60 samples",
                   "The labels of all files match")) {
      expect_match(summary, fact, fixed = TRUE)
    }
    session$setInputs(use_GMYC = TRUE, use_bGMYC = FALSE, use_PTP = FALSE, use_mPTP = TRUE)
    plan <- html_text(output$tree_plan)
    expect_match(plan, "GMYC: your 'example_tree.nwk'", fixed = TRUE)
    expect_match(plan, "mPTP: a neighbour-joining tree of the haplotypes", fixed = TRUE)
  })
})

test_that("labels that differ between the files are listed", {
  skip_without_app()
  tree <- ape::read.tree(example_file("example_tree.nwk"))
  tree$tip.label[1:2] <- c("other1", "other2")
  tree_file <- tempfile(fileext = ".nwk")
  ape::write.tree(tree, tree_file)
  shiny::testServer(server, {
    session$setInputs(alignment = upload_value(example_file("example.fasta")))
    settle(session)
    session$setInputs(ultrametric = upload_value(tree_file, "my tree.nwk"))
    settle(session)
    summary <- html_text(output$data_summary)
    expect_match(summary, "Ultrametric tree: 2 labels not in the alignment: 'other1', 'other2'", fixed = TRUE)
    absent <- setdiff(rownames(ape::read.dna(example_file("example.fasta"), "fasta")), tree$tip.label)
    expect_match(summary, sprintf("Ultrametric tree: 2 samples of the alignment missing: '%s', '%s'",
                                  absent[1], absent[2]), fixed = TRUE)
  })
})

test_that("every bad upload gets a message in words beside its input, and the app goes on", {
  skip_without_app()
  fasta <- example_file("example.fasta")
  folder <- tempfile("bad-")
  dir.create(folder)
  file_of <- function(name, bytes) {
    path <- file.path(folder, name)
    if (is.character(bytes)) writeLines(bytes, path) else writeBin(bytes, path)
    path
  }
  set.seed(3)
  random <- as.raw(sample(0:255, 3000, TRUE))
  # each case: the input, the file, and what the message must say
  cases <- list(
    list("alignment", file_of("binary.fasta", random), "is a binary file, not text"),
    list("alignment", file_of("nul.fasta", c(charToRaw(">a\nAC"), as.raw(0), charToRaw("GT\n"))),
         "is a binary file, not text"),
    list("alignment", file_of("latin1.fasta", charToRaw(">a\nACGT\n>caf\xe9\nACGT\n>c\nACGA\n")),
         "is not UTF-8 text: line 3"),
    list("alignment", file_of("empty.fasta", raw()), "is empty"),
    list("alignment", file_of("blank.fasta", c("", "  ")), "is empty"),
    list("alignment", file_of("notes.fasta", c("this is not", "a FASTA file")), "is not a FASTA file"),
    list("alignment", file_of("protein.fasta", c(">a", "MKLVEFPQ", ">b", "MKLVEFPQIR")),
         "'protein.fasta' is not DNA: it holds 'E', 'F', 'I', 'L', 'P', 'Q', which are no nucleotide code (first in 'a')"),
    list("alignment", file_of("bold.tsv", c("processid\tnuc\tmarker_code", "A-1\tACGTACGT\tCOI-5P")),
         "No record is left: 1 with fewer than 500 bases"),
    list("ultrametric", file_of("dated.nwk", "((a,b),c"), "Cannot read 'dated.nwk' as a Newick tree file; give a tree"),
    list("tree", file_of("words.nwk", "just some words"), "Cannot read 'words.nwk' as a Newick tree file"),
    list("tree", file_of("tree.bin", random), "is a binary file"),
    list("reference", file_of("taxa.csv", c("taxon,species", "seq01,1")), "needs the columns 'label' and 'species'"),
    list("reference", file_of("semicolons.csv", c("label;species", "seq01;1")),
         "'semicolons.csv' separates its columns with semicolons, not commas"),
    list("reference", file_of("other.csv", c("label,species", "zz1,1", "zz2,2")),
         "None of the 2 labels of 'other.csv' is a sample of the alignment"))
  labels <- c(alignment = "Alignment file: ", ultrametric = "Ultrametric tree file: ",
              tree = "Substitution tree file: ", reference = "Known species file: ")
  shiny::testServer(server, {
    for (case in cases) {
      slot <- case[[1]]
      name <- basename(case[[2]])
      if (slot != "alignment") {
        session$setInputs(alignment = upload_value(fasta))
        settle(session)
      }
      do.call(session$setInputs, stats::setNames(list(upload_value(case[[2]], name)), slot))
      settle(session)
      shown <- html_text(output[[paste0(slot, "_message")]])
      expect_true(startsWith(shown, labels[[slot]]), info = shown)
      expect_match(shown, case[[3]], fixed = TRUE, info = name)
      # no function, no argument name, no path of the server, no R text
      expect_false(grepl("()", shown, fixed = TRUE), info = shown)
      expect_false(grepl("`", shown, fixed = TRUE), info = shown)
      expect_false(grepl(tempdir(), shown, fixed = TRUE), info = shown)
      expect_false(grepl("multibyte|invalid UTF-8|Error in", shown), info = shown)
    }
    # a good file clears the message and is summarised
    session$setInputs(alignment = upload_value(fasta))
    settle(session)
    expect_equal(trimws(html_text(output$alignment_message)), "")
    expect_match(html_text(output$data_summary), "Samples 60", fixed = TRUE)
  })
})

test_that("a package message is said in the page's words", {
  cases <- data.frame(
    message = c("app(): `x`: '/tmp/RtmpX/sorvaten-app-1/data/a.fasta' is not a FASTA file",
                "delimit(): `reference` has no species for 2 samples: 'a', 'b'; give a species for every sample",
                "delimit(): ABGD failed: `gap_width` must be positive",
                "delimit(): `settings$PTP$outgroup`: 'z' is not a sample label of `x`",
                "consensus_delimitation(): `min_agree` must be a whole number from 1 to 3"),
    slot = c("alignment", "reference", NA, "outgroup", "min_agree"),
    name = c(NA, "taxa.csv", NA, NA, NA),
    said = c("Alignment file: 'a.fasta' is not a FASTA file.",
             "Known species file: 'taxa.csv' has no species for 2 samples: 'a', 'b'; give a species for every sample.",
             "ABGD failed: 'Relative gap widths' of ABGD must be positive.",
             "Outgroup: 'z' is not a sample label of the alignment.",
             "Methods that must agree: The number of methods that must agree must be a whole number from 1 to 3."),
    stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    slot <- if (is.na(cases$slot[i])) NULL else cases$slot[i]
    name <- if (is.na(cases$name[i])) NULL else cases$name[i]
    expect_equal(sorvaten:::app_in_words(cases$message[i], slot, name), cases$said[i])
  }
  # the input a run's message is about
  expect_equal(sorvaten:::app_message_slot(cases$message[2]), "reference")
  expect_equal(sorvaten:::app_message_slot(cases$message[4]), "outgroup")
  expect_null(sorvaten:::app_message_slot(cases$message[3]))
})

test_that("uploaded names never become paths", {
  skip_without_app()
  cases <- data.frame(
    given = c("../../etc/passwd", "my seqs;rm -rf.fasta", ".hidden", "$(whoami).fas", "", "..."),
    stored = c("passwd", "my_seqs_rm_-rf.fasta", "hidden", "whoami_.fas", "upload", "upload"))
  for (i in seq_len(nrow(cases))) {
    expect_equal(sorvaten:::app_safe_name(cases$given[i]), cases$stored[i], info = cases$given[i])
  }
  shiny::testServer(server, {
    session$setInputs(alignment = upload_value(example_file("example.fasta"), "../../x y.fasta"))
    settle(session)
    stored <- list.files(file.path(session$userData$dir, "data"))
    expect_equal(stored, "x_y.fasta")
    expect_match(html_text(output$data_summary), "Alignment ../../x y.fasta", fixed = TRUE)
    # a file outside the uploads folder is not read, whatever the page says
    session$setInputs(reference = data.frame(name = "x.csv", size = 1, type = "",
                                             datapath = example_file("example_species.csv")))
    settle(session)
    expect_false(any(grepl("Known species", html_text(output$data_summary), fixed = TRUE)))
  })
})

test_that("a run gives delimit()'s numbers, one run at a time, and its files go with the session", {
  skip_without_app()
  methods <- c("ABGD", "GMYC", "mPTP")
  expected <- delimit(example_file("example.fasta"), methods = methods,
                      ultrametric = example_file("example_tree.nwk"),
                      reference = example_file("example_species.csv"), seed = 1, verbose = FALSE)
  folder <- NULL
  shiny::testServer(server, {
    folder <<- session$userData$dir
    session$setInputs(example = 1, use_ASAP = FALSE, use_bGMYC = FALSE, use_PTP = FALSE,
                      use_ABGD = TRUE, use_GMYC = TRUE, use_mPTP = TRUE, seed = 1)
    settle(session)
    # (a second click while a run is under way: in the cancel test, whose run lasts)
    session$setInputs(run = 1)
    finish_run(session, run)
    expect_false(state$running)
    res <- state$result$res
    expect_equal(res$delimitations$table, expected$delimitations$table)
    # one row per method: species, verdict in the words of delimit()'s print,
    # the match, as plain text under plain names
    table <- sorvaten:::app_results_table(res)
    s <- summary(expected)
    expect_equal(table$Method, methods)
    expect_equal(table$Species, as.character(s$species))
    expect_equal(table$Verdict, s$verdict)
    expect_equal(table[["Match ratio"]], sprintf("%.3f", s$match_ratio))
    shown <- output$results_table
    for (m in methods) {
      expect_match(shown, sprintf("<td> %s </td> <td> %d </td>", m, expected$delimitations$n_species[[m]]),
                   fixed = TRUE)
    }
    expect_match(shown, "> Verdict </th>", fixed = TRUE)
    # every step ended done
    expect_setequal(state$steps$status, "done")
    expect_true(all(methods %in% state$steps$step))
    # the consensus follows its control, and refuses in words what the
    # function refuses
    session$setInputs(min_agree = 3)
    expect_match(output$consensus_print, "at least 3 agree", fixed = TRUE)
    session$setInputs(min_agree = 7)
    expect_match(html_text(output$min_agree_message),
                 "Methods that must agree: The number of methods that must agree must be a whole number from 1 to 3",
                 fixed = TRUE)
    expect_true(dir.exists(folder))
  })
  expect_false(dir.exists(folder))
})

test_that("a long run shows its share done and time left, cancel stops it, and no stale result stays", {
  skip_without_app()
  shiny::testServer(server, {
    session$setInputs(example = 1, use_ABGD = FALSE, use_ASAP = FALSE, use_GMYC = FALSE,
                      use_bGMYC = TRUE, use_PTP = FALSE, use_mPTP = FALSE,
                      bGMYC_n_iter = 5000, bGMYC_burnin = 1000, bGMYC_thin = 100)
    settle(session)
    # a first run, whose results must not outlive the next one
    session$setInputs(run = 1)
    finish_run(session, run)
    expect_false(is.null(state$result))
    session$setInputs(bGMYC_n_iter = 1e7, run = 2)
    expect_null(state$result)
    proc <- run$proc
    # wait until bGMYC has reported its first share
    deadline <- Sys.time() + 120
    repeat {
      session$elapse(300)
      running <- state$steps[state$steps$step == "bGMYC", ]
      if (!is.na(running$share) || Sys.time() > deadline) break
      proc$wait(200)
    }
    expect_true(proc$is_alive())
    expect_true(state$running, info = state$messages$run)
    expect_gte(running$share, 0.1)
    expect_lt(running$share, 1)
    expect_gt(running$left, 0)
    expect_match(html_text(output$progress), "bGMYC [0-9]+% done, about [0-9]+ (s|min)")
    # a second click while it runs starts nothing
    session$setInputs(run = 3)
    expect_identical(run$proc, proc)
    expect_match(html_text(output$run_message), "A run is under way", fixed = TRUE)
    started <- Sys.time()
    session$setInputs(cancel = 1)
    proc$wait(5000)
    expect_false(proc$is_alive())
    expect_lt(as.numeric(Sys.time() - started, units = "secs"), 5)
    expect_false(state$running)
    expect_equal(state$steps$status[state$steps$step == "bGMYC"], "cancelled")
    expect_match(html_text(output$run_message), "The run was cancelled", fixed = TRUE)
    # nothing of the first run is shown
    expect_null(state$result)
    expect_match(html_text(output$results_intro), "The earlier results were cleared", fixed = TRUE)
    expect_error(output$results_table)
    expect_match(html_text(output$downloads_note), "Run the methods first", fixed = TRUE)
    # the next run goes through
    session$setInputs(bGMYC_n_iter = 5000, run = 4)
    finish_run(session, run)
    expect_equal(state$result$res$delimitations$methods, "bGMYC")
  })
})

test_that("a setting the method refuses shows the method's message beside it", {
  skip_without_app()
  # the page's own checks would stop the value before the run; without them
  # the method's refusal is what the page shows
  local_mocked_bindings(app_check_settings = function(values) list(), .package = "sorvaten")
  shiny::testServer(server, {
    session$setInputs(example = 1, use_ABGD = TRUE, use_ASAP = FALSE, use_GMYC = FALSE,
                      use_bGMYC = FALSE, use_PTP = FALSE, use_mPTP = FALSE,
                      ABGD_gap_width = "1, wide")
    settle(session)
    session$setInputs(run = 1)
    finish_run(session, run)
    said <- html_text(output$ABGD_gap_width_message)
    expect_match(said, "^ABGD failed: 'Relative gap widths' of ABGD must be")
    expect_false(grepl("`|delimit\\(\\)|abgd\\(\\)", said))
    expect_equal(html_text(output$run_message), said)
    expect_null(state$result)
    # nothing else is marked
    expect_equal(trimws(html_text(output$ABGD_prior_min_message)), "")
  })
})

test_that("a method that fails shows its verdict, does not vote, and the others' results stay", {
  skip_without_app()
  local_mocked_bindings(app_check_settings = function(values) list(), .package = "sorvaten")
  shiny::testServer(server, {
    session$setInputs(example = 1, use_ASAP = FALSE, use_bGMYC = FALSE, use_PTP = FALSE,
                      ABGD_prior_min = 0.5, ABGD_prior_max = 0.1)
    settle(session)
    session$setInputs(run = 1)
    finish_run(session, run)
    table <- sorvaten:::app_results_table(state$result$res)
    expect_equal(table$Method, c("ABGD", "GMYC", "mPTP"))
    expect_equal(table$Species[1], "-")
    expect_match(table$Verdict[1], "^failed: ")
    expect_match(html_text(output$warnings), "ABGD failed: 'Largest prior' of ABGD must be", fixed = TRUE)
    expect_false(grepl("on_error", html_text(output$warnings), fixed = TRUE))
    expect_match(html_text(output$consensus_voters), "ABGD did not vote", fixed = TRUE)
    r <- finished()
    expect_match(paste(sorvaten:::app_report(r$res, r$data, r$job, r$consensus), collapse = " "),
                 "ABGD (Puillandre et al. 2012) was run but failed on these data", fixed = TRUE)
  })
})

test_that("nothing runs without data or methods", {
  skip_without_app()
  shiny::testServer(server, {
    session$setInputs(run = 1)
    expect_match(html_text(output$run_message), "Upload an aligned FASTA file first", fixed = TRUE)
    session$setInputs(example = 1, use_ABGD = FALSE, use_ASAP = FALSE, use_GMYC = FALSE,
                      use_bGMYC = FALSE, use_PTP = FALSE, use_mPTP = FALSE)
    settle(session)
    session$setInputs(run = 2)
    expect_match(html_text(output$run_message), "Choose at least one method", fixed = TRUE)
    expect_false(state$running)
  })
})

test_that("only settings changed from delimit()'s defaults are passed on", {
  skip_without_app()
  input <- list(ABGD_gap_width = "1.5, 1, 0.5", ABGD_prior_min = 0.001, ABGD_prior_max = 0.1,
                ABGD_model = "K80", bGMYC_n_iter = 5000L, bGMYC_burnin = 10000L, bGMYC_thin = 100L,
                PTP_minbr = 0.0001, PTP_alpha = "0.001; DROP TABLE")
  values <- sorvaten:::app_setting_values(input, c("ABGD", "bGMYC", "PTP"))
  expect_equal(values$ABGD$gap_width, c(1.5, 1, 0.5))
  # a value of the wrong kind is handed on as NA, for the method to refuse
  expect_identical(values$PTP$alpha, NA)
  expect_equal(sorvaten:::app_changed_settings(values),
               list(bGMYC = list(n_iter = 5000L), PTP = list(alpha = NA)))
  expect_identical(sorvaten:::app_parse_numbers("1, 2;3  4"), c(1, 2, 3, 4))
  expect_identical(sorvaten:::app_parse_numbers("1, wide"), c(1, NA))
})

test_that("the archive holds everything, and its script, unpacked elsewhere, gives the page's table", {
  skip_without_app()
  skip_on_cran()
  shiny::testServer(server, {
    session$setInputs(example = 1, use_ASAP = FALSE, use_bGMYC = FALSE, use_PTP = FALSE,
                      use_ABGD = TRUE, use_GMYC = TRUE, use_mPTP = TRUE, ABGD_gap_width = "1",
                      seed = 7, title = "Example study")
    settle(session)
    session$setInputs(run = 1)
    finish_run(session, run)
    session$setInputs(leave_out = "GMYC")
    session$setInputs(min_agree = 1)
    r <- finished()
    expect_equal(r$consensus, list(min_agree = 1, leave_out = "GMYC"))
    archive <- tempfile(fileext = ".zip")
    sorvaten:::app_write_archive(r, archive)
    unpacked <- tempfile("unpacked-")
    utils::unzip(archive, exdir = unpacked)
    top <- file.path(unpacked, "Example_study-sorvaten")
    expect_setequal(list.files(top, recursive = TRUE),
                    c(file.path("data", c("example.fasta", "example_tree.nwk", "example_species.csv")),
                      unname(sorvaten:::app_download_files)))
    script <- readLines(file.path(top, "sorvaten-analysis.R"))
    expect_true(any(grepl("gap_width = 1", script, fixed = TRUE)))
    expect_true(any(grepl("consensus_delimitation(res, min_agree = 1, leave_out = \"GMYC\")", script,
                          fixed = TRUE)))
    expect_true("Project_name = Example study;" %in% readLines(file.path(top, "sorvaten-delimitations.spart")))
    # the page's request for progress lines is not part of the analysis
    expect_false(any(grepl("verbose = TRUE", script, fixed = TRUE)))
    # rerun in a fresh R, source()d by a script of another folder
    writeLines(c(script, "saveRDS(list(summary = summary(res), consensus = consensus), file.path(here, 'rerun.rds'))"),
               file.path(top, "sorvaten-analysis.R"))
    elsewhere <- tempfile("elsewhere-")
    dir.create(elsewhere)
    writeLines(sprintf("source(%s)", deparse(file.path(top, "sorvaten-analysis.R"))), file.path(elsewhere, "outer.R"))
    callr::rscript(file.path(elsewhere, "outer.R"), wd = elsewhere, show = FALSE, libpath = .libPaths())
    rerun <- readRDS(file.path(top, "rerun.rds"))
    # the figure went to its own file, beside the script, and no Rplots.pdf anywhere
    expect_false(file.exists(file.path(elsewhere, "Rplots.pdf")))
    expect_false(file.exists(file.path(top, "Rplots.pdf")))
    expect_identical(readBin(file.path(top, "sorvaten-figure.pdf"), "raw", 4L), charToRaw("%PDF"))
    page <- sorvaten:::app_results_table(r$res)
    expect_equal(page$Species, as.character(rerun$summary$species))
    expect_equal(page$Verdict, sorvaten:::app_plain_verdict(rerun$summary$verdict))
    expect_equal(page[["Match ratio"]], sprintf("%.3f", rerun$summary$match_ratio))
    expect_equal(rerun$consensus$delimitation, consensus()$value$delimitation)
  })
})

test_that("the share of an MCMC done is read from the method's own progress lines", {
  ptp <- list(steps = 1000, chains = 2, every = 250)
  cases <- list(
    list("bGMYC", "", list(steps = 100, chains = 1), NA_real_),
    list("bGMYC", "10%\n20%\n", list(steps = 100, chains = 1), 0.2),
    list("bGMYC", "10%\n", list(steps = 100, chains = 4), 0.025),
    # the second of four chains at 30%
    list("bGMYC", paste0(paste0(seq(10, 100, 10), "%", collapse = "\n"), "\n10%\n20%\n30%\n"),
         list(steps = 100, chains = 4), 0.325),
    list("PTP", "Score Null Model: 1\n", ptp, NA_real_),
    list("PTP", "250 Log-L: -1.5\n500 Log-L: -1.2\n", ptp, 0.25),
    list("PTP", "1000 Log-L: -1\nMinimum log-likelihood observed in mcmc run: -3\nHPD (1,2)\n250 Log-L: -1\n", ptp, 0.625),
    list("mPTP", "1000 Log-L: -1\nMinimum log-likelihood observed in mcmc run: -3\n", ptp, 0.5),
    list("PTP", "250 Log-L: -1\n", NULL, NA_real_))
  for (case in cases) {
    expect_equal(sorvaten:::app_mcmc_share(case[[1]], case[[2]], case[[3]]), case[[4]], info = case[[2]])
  }
  # the plan follows the settings and the trees of the run
  job <- list(settings = list(bGMYC = list(n_iter = 2000)), n_trees = c(ultrametric = 3L, tree = 0L))
  expect_equal(sorvaten:::app_mcmc_plan("bGMYC", job), list(steps = 2000, chains = 3L))
  expect_equal(sorvaten:::app_mcmc_plan("PTP", job)[c("steps", "chains")], list(steps = 1e6, chains = 2L))
  many <- list(settings = list(), n_trees = c(ultrametric = 0L, tree = 5L))
  expect_null(sorvaten:::app_mcmc_plan("mPTP", many))
  expect_equal(sorvaten:::app_duration(c(25)), "25 s")
  expect_equal(sorvaten:::app_duration(250), "4 min 10 s")
  expect_equal(sorvaten:::app_duration(3900), "1 h 05 min")
})

test_that("app() checks its arguments and says when others can reach it", {
  skip_without_app()
  expect_error(app(port = 0), "app(): `port` must be a whole number from 1 to 65535", fixed = TRUE)
  expect_error(app(host = ""), "app(): `host` must be an address", fixed = TRUE)
  expect_error(app(max_upload_mb = -1), "`max_upload_mb` must be a number in (0, Inf]", fixed = TRUE)
  expect_error(app(max_runs = 0), "app(): `max_runs` must be a whole number from 1 to", fixed = TRUE)
  cases <- c("127.0.0.1" = TRUE, "127.1.2.3" = TRUE, localhost = TRUE, "::1" = TRUE,
             "0.0.0.0" = FALSE, "192.168.1.5" = FALSE)
  for (host in names(cases)) expect_identical(sorvaten:::app_is_loopback(host), cases[[host]], info = host)
})

test_that("files that once crashed or froze the server are refused in another process, the server free", {
  skip_without_app()
  files <- hostile_uploads(tempfile("shapes-"))
  # each case: the input, the file and what the message must say
  cases <- list(
    list("ultrametric", files$deep, "'deep.nwk' nests its clades 200,000 deep"),
    list("reference", files$wide, "Line 1 of 'wide.csv' is at least 1.0 MB long; a species file has one sample per line"),
    list("alignment", files$one_line, "The label on line 1 of 'one-line.fasta' is at least 1.0 MB long"),
    list("alignment", files$long_label, "The label on line 1 of 'long-label.fasta' is at least 1.0 MB long"))
  shiny::testServer(server, {
    for (case in cases) {
      slot <- case[[1]]
      upload <- stats::setNames(list(upload_value(case[[2]])), slot)
      # the server only stores the file; each look at the reading process is
      # short (the browser test times the whole server as another tab sees it)
      do.call(session$setInputs, upload)
      took <- 0
      started <- Sys.time()
      while (length(session$userData$reading())) {
        took <- max(took, system.time(session$elapse(200))[["elapsed"]])
        Sys.sleep(0.05)
        if (difftime(Sys.time(), started, units = "secs") > 60) break
      }
      expect_lt(took, 1)
      expect_lt(as.numeric(difftime(Sys.time(), started, units = "secs")), 20)
      shown <- html_text(output[[paste0(slot, "_message")]])
      expect_match(shown, case[[3]], fixed = TRUE, info = shown)
      expect_null(state$data[[slot]])
    }
    # the page goes on: the example is read, and each file can be removed
    session$setInputs(example = 1)
    settle(session)
    expect_match(html_text(output$data_summary), "Samples 60", fixed = TRUE)
    session$setInputs(remove_reference = 1)
    expect_null(state$data$reference)
    expect_false(grepl("Known species", html_text(output$data_summary), fixed = TRUE))
    expect_false("example_species.csv" %in% list.files(file.path(session$userData$dir, "data")))
    expect_equal(html_text(output$reference_remove), "")
    expect_match(html_text(output$alignment_remove), "Remove 'example.fasta'", fixed = TRUE)
  })
})

test_that("runs wait in a queue behind the cap, see their place, and leave it when cancelled", {
  skip_without_app()
  # the queue that the tabs of a server share, with room for one run
  queue <- sorvaten:::app_shared_queue()
  cap <- queue$cap
  queue$cap <- 1L
  on.exit(queue$cap <- cap, add = TRUE)
  sorvaten:::app_queue_join(queue, "another tab")
  expect_true(sorvaten:::app_queue_start(queue, "another tab"))
  sorvaten:::app_queue_join(queue, "a third tab")
  shiny::testServer(server, {
    session$setInputs(example = 1, use_ABGD = TRUE, use_ASAP = FALSE, use_GMYC = FALSE,
                      use_bGMYC = FALSE, use_PTP = FALSE, use_mPTP = FALSE)
    settle(session)
    session$setInputs(run = 1)
    session$elapse(300)
    expect_null(run$proc)
    expect_match(html_text(output$run_message),
                 "this server runs at most 1 run at once, and 1 run is ahead of yours", fixed = TRUE)
    # the tab ahead gives up: this one is next, but the other run still goes on
    sorvaten:::app_queue_leave(queue, "a third tab")
    session$elapse(300)
    expect_match(html_text(output$run_message), "yours is next", fixed = TRUE)
    expect_null(run$proc)
    # cancelled while waiting, it leaves the queue
    session$setInputs(cancel = 1)
    expect_false(state$running)
    expect_equal(queue$waiting, character())
    # once the place is free, a run starts at once and gives it back when done
    sorvaten:::app_queue_leave(queue, "another tab")
    session$setInputs(run = 2)
    expect_false(is.null(run$proc))
    expect_equal(length(queue$running), 1L)
    finish_run(session, run)
    expect_equal(state$result$res$delimitations$methods, "ABGD")
    expect_equal(queue$running, character())
  })
})

test_that("a partial species list runs: unnamed samples are said, run, and are compared only where named", {
  skip_without_app()
  known <- utils::read.csv(example_file("example_species.csv"), stringsAsFactors = FALSE)
  # 10 of 60 samples without a species: 6 absent from the file, 4 with a blank cell
  partial <- known[-(1:6), ]
  partial$species[1:4] <- ""
  path <- tempfile(fileext = ".csv")
  utils::write.csv(partial, path, row.names = FALSE)
  unnamed <- known$label[1:10]
  expected <- delimit(example_file("example.fasta"), methods = c("ABGD", "GMYC"),
                      ultrametric = example_file("example_tree.nwk"), reference = path, verbose = FALSE)
  scores <- match_ratio(expected$delimitations, expected$reference)
  expect_identical(scores$unnamed, c(10L, 10L))
  shiny::testServer(server, {
    session$setInputs(example = 1, use_ASAP = FALSE, use_bGMYC = FALSE, use_PTP = FALSE, use_mPTP = FALSE)
    settle(session)
    session$setInputs(reference = upload_value(path, "partial.csv"))
    settle(session)
    expect_equal(trimws(html_text(output$reference_message)), "")
    summary <- html_text(output$data_summary)
    expect_match(summary, sprintf("partial.csv: %d species for 50 samples",
                                  length(unique(partial$species[nzchar(partial$species)]))), fixed = TRUE)
    expect_match(summary, sprintf("Unnamed 10 samples of the alignment have no known species: '%s'", unnamed[1]),
                 fixed = TRUE)
    expect_false(grepl("missing", summary, fixed = TRUE))
    session$setInputs(run = 1)
    finish_run(session, run)
    table <- sorvaten:::app_results_table(state$result$res)
    expect_equal(table[["Match ratio"]], sprintf("%.3f", scores$match_ratio))
    expect_match(html_text(output$results_intro), "10 samples without a known species", fixed = TRUE)
    # the figure draws them as blocks without colour
    grDevices::pdf(NULL)
    on.exit(grDevices::dev.off(), add = TRUE)
    expect_no_error(sorvaten:::app_draw_figure(state$result$res, state$result$data))
  })
})

test_that("bad settings are refused before the run, beside their inputs, in the page's labels", {
  skip_without_app()
  # each case: the inputs, the input whose message must say it, and what
  cases <- list(
    list(list(PTP_minbr = -0.001), "PTP_minbr", "'Smallest branch length' of PTP must be a number, 0 or more."),
    list(list(ABGD_gap_width = "1, wide"), "ABGD_gap_width",
         "'Relative gap widths' of ABGD must be numbers above 0, separated by commas."),
    list(list(ABGD_prior_min = 0.5, ABGD_prior_max = 0.1), "ABGD_prior_max",
         "'Largest prior' of ABGD must be larger than 'Smallest prior' of ABGD (0.5)."),
    list(list(GMYC_alpha = 1.5), "GMYC_alpha", "must be a number between 0 and 1."),
    list(list(bGMYC_burnin = 20000, bGMYC_n_iter = 10000), "bGMYC_burnin",
         "'Burn-in' of bGMYC must be smaller than 'Iterations' of bGMYC (10,000)."),
    list(list(seed = 1.5), "seed", "Seed: give a whole number."))
  shiny::testServer(server, {
    session$setInputs(example = 1)
    settle(session)
    for (i in seq_along(cases)) {
      case <- cases[[i]]
      do.call(session$setInputs, case[[1]])
      session$setInputs(run = i)
      said <- html_text(output[[paste0(case[[2]], "_message")]])
      expect_match(said, case[[3]], fixed = TRUE)
      expect_match(html_text(output$run_message), "Check the setting", fixed = TRUE)
      expect_false(state$running)
      expect_false(grepl("`|\\(\\)|Inf\\]", said), info = said)
      # back to the defaults
      session$setInputs(PTP_minbr = 0.0001, ABGD_gap_width = "1.5, 1, 0.5", ABGD_prior_min = 0.001,
                        ABGD_prior_max = 0.1, GMYC_alpha = 0.05, bGMYC_burnin = 10000,
                        bGMYC_n_iter = 50000, seed = 1)
    }
  })
})

test_that("R's words in a method's failure are not shown on the page", {
  cases <- c(
    "PTP failed: the tree could not be read\n  (the routine said: mPTP: bad token at 12)" = "PTP failed: the tree could not be read.",
    "`x` has duplicate labels: 'a' (sequences 1 and 2); every sequence needs its own label (e.g. make.unique())" =
      "The alignment has duplicate labels: 'a' (sequences 1 and 2); every sequence needs its own label.",
    "`settings$bGMYC` names 'n_iters', which bgmyc() does not take" =
      "The settings of bGMYC names 'n_iters', which bGMYC does not take.")
  for (message in names(cases)) expect_equal(sorvaten:::app_in_words(message), cases[[message]])
})

test_that("an outgroup is chosen by labels with spaces and commas, and is not used on a rooted tree", {
  skip_without_app()
  alignment <- ape::read.dna(example_file("example.fasta"), format = "fasta")
  rownames(alignment)[1:2] <- c("Dolomedes sp. A, 1", "Dolomedes sp. A, 2")
  fasta <- tempfile(fileext = ".fasta")
  ape::write.dna(alignment, fasta, format = "fasta", colsep = "", nbcol = -1)
  shiny::testServer(server, {
    session$setInputs(alignment = upload_value(fasta, "spaces.fasta"))
    settle(session)
    session$setInputs(use_ABGD = FALSE, use_ASAP = FALSE, use_GMYC = FALSE, use_bGMYC = FALSE,
                      use_PTP = FALSE, use_mPTP = TRUE, outgroup_by = "labels",
                      outgroup_labels = c("Dolomedes sp. A, 1", "Dolomedes sp. A, 2"))
    chosen <- sorvaten:::app_outgroup(input, state$data)
    expect_identical(chosen$labels, c("Dolomedes sp. A, 1", "Dolomedes sp. A, 2"))
    expect_null(chosen$error)
    expect_match(html_text(output$tree_plan), "rooted on the outgroup (2 samples)", fixed = TRUE)
    # a rooted tree of the user's keeps its root: the outgroup is said to be unused, and not passed on
    tree <- ape::read.tree(example_file("example_tree.nwk"))
    tree$tip.label[match(c("seq01", "seq02"), tree$tip.label)] <- rownames(alignment)[1:2]
    tree_file <- tempfile(fileext = ".nwk")
    ape::write.tree(tree, tree_file)
    session$setInputs(tree = upload_value(tree_file, "rooted.nwk"))
    settle(session)
    expect_match(html_text(output$outgroup_message), "is rooted: PTP and mPTP keep its root", fixed = TRUE)
    session$setInputs(run = 1)
    expect_null(state$job$outgroup)
    expect_null(state$job$settings$mPTP$outgroup)
    session$setInputs(cancel = 1)
  })
})
