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
    session$setInputs(ultrametric = upload_value(tree_file, "my tree.nwk"))
    summary <- html_text(output$data_summary)
    expect_match(summary, "Ultrametric tree: 2 labels not in the alignment: 'other1', 'other2'", fixed = TRUE)
    absent <- setdiff(rownames(ape::read.dna(example_file("example.fasta"), "fasta")), tree$tip.label)
    expect_match(summary, sprintf("Ultrametric tree: 2 samples of the alignment missing: '%s', '%s'",
                                  absent[1], absent[2]), fixed = TRUE)
  })
})

test_that("a bad file gets delimit()'s own message next to its input, and the app goes on", {
  skip_without_app()
  fasta <- example_file("example.fasta")
  not_fasta <- write_lines_file(c("this is not", "a FASTA file"), ".fasta")
  unaligned <- write_lines_file(c(">a", "ACGT", ">b", "ACG"), ".fasta")
  bad_tree <- write_lines_file("((a,b),c", ".nwk")
  no_species <- write_lines_file(c("label,taxon", "seq01,1"), ".csv")
  cases <- list(
    list(slot = "alignment", file = not_fasta, name = "notes.fasta",
         message = delimit_message(not_fasta, path = not_fasta, name = "notes.fasta")),
    list(slot = "alignment", file = unaligned, name = "raw.fasta",
         message = delimit_message(unaligned, path = unaligned, name = "raw.fasta")),
    list(slot = "ultrametric", file = bad_tree, name = "dated.nwk",
         message = delimit_message(fasta, ultrametric = bad_tree, path = bad_tree, name = "dated.nwk")),
    list(slot = "reference", file = no_species, name = "taxa.csv",
         message = delimit_message(fasta, reference = no_species, path = no_species, name = "taxa.csv")))
  shiny::testServer(server, {
    for (case in cases) {
      expect_false(is.na(case$message))
      do.call(session$setInputs, stats::setNames(list(upload_value(case$file, case$name)), case$slot))
      shown <- html_text(output[[paste0(case$slot, "_message")]])
      expect_equal(trimws(shown), case$message, info = case$name)
    }
    # a good file clears the message and is summarised
    session$setInputs(alignment = upload_value(fasta))
    expect_equal(trimws(html_text(output$alignment_message)), "")
    expect_match(html_text(output$data_summary), "Samples 60", fixed = TRUE)
  })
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
    stored <- list.files(file.path(session$userData$dir, "data"))
    expect_equal(stored, "x_y.fasta")
    expect_match(html_text(output$data_summary), "Alignment ../../x y.fasta", fixed = TRUE)
    # a file outside the uploads folder is not read, whatever the page says
    session$setInputs(reference = data.frame(name = "x.csv", size = 1, type = "",
                                             datapath = example_file("example_species.csv")))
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
    # (a second click while a run is under way: in the cancel test, whose run lasts)
    session$setInputs(run = 1)
    finish_run(session, run)
    expect_false(state$running)
    res <- state$result$res
    expect_equal(res$delimitations$table, expected$delimitations$table)
    table <- output$results_table
    for (m in methods) {
      expect_match(table, sprintf("<td> %s </td> <td align=\"right\"> +%d </td>", m,
                                  expected$delimitations$n_species[[m]]))
    }
    ratios <- match_ratio(expected$delimitations, expected$reference)$match_ratio
    for (r in ratios) expect_match(table, sprintf("<td> %.3f </td>", r), fixed = TRUE)
    # every step ended done
    expect_setequal(state$steps$status, "done")
    expect_true(all(methods %in% state$steps$step))
    # the consensus follows its control, and refuses what the function refuses
    session$setInputs(min_agree = 3)
    expect_match(output$consensus_print, "at least 3 agree", fixed = TRUE)
    session$setInputs(min_agree = 7)
    expected_error <- tryCatch(consensus_delimitation(res$delimitations, min_agree = 7),
                               error = conditionMessage)
    expect_equal(trimws(html_text(output$min_agree_message)), expected_error)
    expect_true(dir.exists(folder))
  })
  expect_false(dir.exists(folder))
})

test_that("cancel stops the run within seconds and a new run can start", {
  skip_without_app()
  shiny::testServer(server, {
    session$setInputs(example = 1, use_ABGD = FALSE, use_ASAP = FALSE, use_GMYC = FALSE,
                      use_bGMYC = TRUE, use_PTP = FALSE, use_mPTP = FALSE,
                      bGMYC_n_iter = 1e8, bGMYC_burnin = 1000, bGMYC_thin = 100)
    session$setInputs(run = 1)
    proc <- run$proc
    # wait until bGMYC has started
    deadline <- Sys.time() + 60
    repeat {
      session$elapse(300)
      if (any(state$steps$step == "bGMYC" & state$steps$status == "running") || Sys.time() > deadline) break
      proc$wait(200)
    }
    expect_true(proc$is_alive())
    expect_true(state$running, info = state$messages$run)
    # a second click while it runs starts nothing
    session$setInputs(run = 2)
    expect_identical(run$proc, proc)
    expect_match(html_text(output$run_message), "A run is under way", fixed = TRUE)
    started <- Sys.time()
    session$setInputs(cancel = 1)
    proc$wait(5000)
    expect_false(proc$is_alive())
    expect_lt(as.numeric(Sys.time() - started, units = "secs"), 5)
    expect_false(state$running)
    expect_equal(state$steps$status[state$steps$step == "bGMYC"], "cancelled")
    expect_match(html_text(output$run_message), "The run was cancelled.", fixed = TRUE)
    # the next run goes through
    session$setInputs(bGMYC_n_iter = 5000, run = 3)
    finish_run(session, run)
    expect_equal(state$result$res$delimitations$methods, "bGMYC")
  })
})

test_that("a setting the method refuses shows the method's message beside it", {
  skip_without_app()
  expected <- delimit_message(example_file("example.fasta"), methods = "ABGD",
                              settings = list(ABGD = list(gap_width = NA_real_)),
                              path = "", name = "")
  shiny::testServer(server, {
    session$setInputs(example = 1, use_ABGD = TRUE, use_ASAP = FALSE, use_GMYC = FALSE,
                      use_bGMYC = FALSE, use_PTP = FALSE, use_mPTP = FALSE,
                      ABGD_gap_width = "1, wide")
    session$setInputs(run = 1)
    finish_run(session, run)
    expect_equal(trimws(html_text(output$ABGD_gap_width_message)), expected)
    expect_equal(trimws(html_text(output$run_message)), expected)
    expect_null(state$result)
    # nothing else is marked
    expect_equal(trimws(html_text(output$ABGD_prior_min_message)), "")
  })
})

test_that("nothing runs without data or methods", {
  skip_without_app()
  shiny::testServer(server, {
    session$setInputs(run = 1)
    expect_match(html_text(output$run_message), "Upload an aligned FASTA file first", fixed = TRUE)
    session$setInputs(example = 1, use_ABGD = FALSE, use_ASAP = FALSE, use_GMYC = FALSE,
                      use_bGMYC = FALSE, use_PTP = FALSE, use_mPTP = FALSE, run = 2)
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

test_that("the R script repeats the run", {
  skip_without_app()
  skip_on_cran()
  shiny::testServer(server, {
    session$setInputs(example = 1, use_ASAP = FALSE, use_bGMYC = FALSE, use_PTP = FALSE,
                      use_ABGD = TRUE, use_GMYC = TRUE, use_mPTP = TRUE, ABGD_gap_width = "1",
                      seed = 7)
    session$setInputs(run = 1)
    finish_run(session, run)
    r <- state$result
    script <- sorvaten:::app_script(r$res, r$data, r$job)
    expect_true(any(grepl("gap_width = 1", script, fixed = TRUE)))
    folder <- tempfile("script-")
    dir.create(folder)
    file.copy(file.path(session$userData$dir, "data", c("example.fasta", "example_tree.nwk",
                                                        "example_species.csv")), folder)
    writeLines(c(script, "saveRDS(compared$table, 'table.rds')"), file.path(folder, "analysis.R"))
    callr::rscript(file.path(folder, "analysis.R"), wd = folder, show = FALSE,
                   libpath = .libPaths())
    expect_equal(readRDS(file.path(folder, "table.rds")), r$res$delimitations$table)
  })
})

test_that("app() checks its arguments and says when others can reach it", {
  skip_without_app()
  expect_error(app(port = 0), "app(): `port` must be a whole number from 1 to 65535", fixed = TRUE)
  expect_error(app(host = ""), "app(): `host` must be an address", fixed = TRUE)
  expect_error(app(max_upload_mb = -1), "`max_upload_mb` must be a number in (0, Inf]", fixed = TRUE)
  cases <- c("127.0.0.1" = TRUE, "127.1.2.3" = TRUE, localhost = TRUE, "::1" = TRUE,
             "0.0.0.0" = FALSE, "192.168.1.5" = FALSE)
  for (host in names(cases)) expect_identical(sorvaten:::app_is_loopback(host), cases[[host]], info = host)
})
