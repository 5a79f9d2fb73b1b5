# One method's failure does not throw away the others' work; what can be
# known before a run is refused before anything long starts.

test_that("what cannot run is refused before anything runs, all problems at once", {
  steps <- character(0)
  seen <- function(cond) {
    steps <<- c(steps, cond$step)
    invokeRestart("muffleMessage")
  }
  two <- rbind(a = c("A", "C", "G", "T"), b = c("A", "C", "G", "T"), c = c("A", "C", "G", "A"))
  err <- tryCatch(withCallingHandlers(
    delimit(two, methods = c("ABGD", "GMYC", "bGMYC"), settings = list(bGMYC = list(n_iter = 5000)),
            verbose = FALSE),
    sorvaten_progress = seen), error = conditionMessage)
  expect_match(err, "^delimit\\(\\): nothing was run: GMYC and bGMYC need a tree of at least 3 haplotypes and `x` has 2 distinct sequences")
  expect_match(err, "`settings$bGMYC`: `burnin` (10000, the default) must be smaller than `n_iter` (5000)", fixed = TRUE)
  # the haplotypes were counted, nothing else
  expect_identical(unique(steps), "haplotypes")
  # identical sequences: one warning names every method that cannot run, and
  # the others run
  same <- rbind(a = c("A", "C", "G", "T"), b = c("A", "C", "G", "T"))
  expect_warning(res <- delimit(same, seed = 1, verbose = FALSE),
                 "GMYC, bGMYC, PTP and mPTP need a tree of at least 3 haplotypes and `x` has 1 distinct sequence",
                 fixed = TRUE)
  expect_s3_class(res, "delimit")
})

test_that("a method that fails while running keeps its column; the others' results are kept", {
  fasta <- example_fasta()
  # an outgroup of two species apart is no clade of the tree: PTP fails once it runs
  quick <- list(bGMYC = list(n_iter = 4000, burnin = 1000, thin = 20), PTP = list(outgroup = c("seq01", "seq30")))
  expect_warning(res <- delimit(fasta, seed = 1, verbose = FALSE, settings = quick),
                 "delimit(): PTP failed: the outgroup must be the tips on one side of a branch of `tree`",
                 fixed = TRUE)
  message <- res$fits$PTP$message
  whole <- suppressWarnings(delimit(fasta, seed = 1, verbose = FALSE, settings = quick["bGMYC"]))
  kept <- setdiff(names(whole$fits), "PTP")
  expect_s3_class(res$fits$PTP, "delimit_failure")
  # the methods that ran give exactly what they give in a run without the failure
  expect_identical(as.data.frame(res$delimitations)[kept], as.data.frame(whole$delimitations)[kept])
  expect_match(message, "^the outgroup must be the tips on one side of a branch")
  expect_identical(res$delimitations$failed, list(PTP = message))
  # the failure shows wherever the result is read
  s <- summary(res)
  expect_identical(s$species[s$method == "PTP"], NA_integer_)
  expect_identical(s$verdict[s$method == "PTP"], paste0("failed: ", message))
  out <- capture.output(print(res))
  expect_true(any(grepl("^PTP +- +failed: the outgroup must be", out)))
  expect_true(any(grepl("no vote: PTP$", out)))
  expect_identical(names(as.data.frame(res)), c("label", names(res$fits)))
  expect_true(all(is.na(as.data.frame(res)$PTP)))
  cons <- consensus_delimitation(res)
  expect_false("PTP" %in% cons$methods)
  expect_identical(cons$votes$conclusion[cons$votes$method == "PTP"], paste0("failed: ", message))
  expect_match(res$code, "^# PTP failed in this run: ", all = FALSE)
  expect_false(any(grepl("^  PTP = ", res$code)))
  for (format in c("matricial", "xml")) {
    file <- temp_file(".spart")
    write_spart(res, file, format = format)
    # the message in one line, as the file holds it
    expect_identical(read_spart(file)$failed, list(PTP = sorvaten:::spart_comment_text(message)), label = format)
  }
  file <- temp_file(".png")
  grDevices::png(file, width = 800, height = 800)
  drawn <- attr(plot(res), "figure")
  grDevices::dev.off()
  expect_false("PTP" %in% drawn$columns$column)
  # the recorded script still runs to its end
  env <- new.env()
  local(library(sorvaten), envir = env)
  capture.output(eval(parse(text = res$code), envir = env))
  expect_identical(env$compared$table, res$delimitations$table)
})

test_that("on_error = \"stop\" stops at the first failure; a failure of every method is an error", {
  fasta <- example_fasta()
  apart <- list(outgroup = c("seq01", "seq30"))
  expect_error(delimit(fasta, methods = c("ABGD", "PTP"), settings = list(PTP = apart),
                       on_error = "stop", verbose = FALSE),
               "delimit(): PTP failed: the outgroup must be", fixed = TRUE)
  expect_error(delimit(fasta, methods = c("PTP", "mPTP"), verbose = FALSE,
                       settings = list(PTP = apart, mPTP = apart)),
               "every method failed: PTP: the outgroup must be", fixed = TRUE)
  expect_error(delimit(fasta, on_error = "later"), "`on_error`")
})

test_that("near-clonal data: what the data allow runs, the rest is reported as not run", {
  clonal <- rbind(a = c("A", "C", "G", "T", "A"), b = c("A", "C", "G", "T", "A"),
                  c = c("A", "C", "G", "A", "A"), d = c("A", "C", "G", "T", "A"))
  expect_warning(res <- delimit(clonal, seed = 1, verbose = FALSE),
                 "GMYC, bGMYC, PTP and mPTP need a tree of at least 3 haplotypes and `x` has 2 distinct sequences; they are not run, the others are",
                 fixed = TRUE)
  expect_identical(names(res$fits), c("ABGD", "ASAP", "GMYC", "bGMYC", "PTP", "mPTP"))
  expect_identical(sort(names(res$delimitations$failed)), sort(c("GMYC", "bGMYC", "PTP", "mPTP")))
  expect_match(summary(res)$verdict[3], "^not run: GMYC needs a tree of at least 3 haplotypes")
  expect_false(any(grepl("tree(haplotypes", res$code, fixed = TRUE)))
  expect_s3_class(consensus_delimitation(res), "consensus")
  # nothing at all left to run is an error that names every method
  expect_error(delimit(clonal, methods = c("GMYC", "PTP"), verbose = FALSE),
               "nothing was run: GMYC and PTP need a tree of at least 3 haplotypes", fixed = TRUE)
})
