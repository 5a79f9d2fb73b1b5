# The recorded analysis reruns in a fresh R session, and the methods text
# says what was run, how each answer was read, and cites the package.

short_bgmyc <- list(bGMYC = list(n_iter = 3000, burnin = 1000, thin = 20))

# Sources `script` in a fresh R whose working directory is another folder,
# and returns the `compared` delimitations it made.
rerun_script <- function(script) {
  elsewhere <- tempfile("elsewhere")
  dir.create(elsewhere)
  out <- tempfile(fileext = ".rds")
  code <- sprintf("setwd(%s); source(%s); saveRDS(compared, %s)", deparse(elsewhere),
                  deparse(normalizePath(script)), deparse(out))
  said <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", "-e", shQuote(code)),
                                   stdout = TRUE, stderr = TRUE,
                                   env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":"))))
  if (!file.exists(out)) stop(paste(c("the script did not run:", said), collapse = "\n"))
  readRDS(out)
}

test_that("a run on data in memory reruns from write_script() in a fresh R, with the same delimitations", {
  skip_on_cran()
  x <- ape::read.dna(example_fasta(), format = "fasta")
  tree <- ape::read.tree(system.file("extdata", "example_tree.nwk", package = "sorvaten"))
  truth <- read.csv(system.file("extdata", "example_species.csv", package = "sorvaten"))
  # a tree of all samples (reduced to the haplotypes) and known species, in memory
  res <- delimit(x, methods = c("ABGD", "GMYC", "bGMYC", "mPTP"), ultrametric = tree, reference = truth,
                 seed = 2, verbose = FALSE,
                 settings = c(short_bgmyc, list(mPTP = list(support = FALSE, outgroup = "seq01"))))
  # the recorded code says what to supply before it reads anything
  first <- match("library(sorvaten)", res$code)
  expect_match(paste(res$code[seq_len(first - 1L)], collapse = "\n"), "write_script(res, dir)", fixed = TRUE)
  expect_false(any(grepl("<- alignment|<- ultrametric  #|<- tree  #", res$code)))

  dir <- tempfile("rerun")
  script <- write_script(res, dir)
  expect_setequal(list.files(dir), c("sorvaten-analysis.R", "alignment.fasta", "ultrametric.nwk", "reference.csv"))
  again <- rerun_script(script)
  expect_identical(again$table, res$delimitations$table)
  expect_identical(again$n_species, res$delimitations$n_species)
  expect_equal(again$support, res$delimitations$support)
  # nothing is overwritten unasked
  expect_error(write_script(res, dir), "already exist.*overwrite = TRUE")
  expect_silent(write_script(res, dir, overwrite = TRUE))
})

test_that("a run on files records their paths, and a given tree file is read as the package reads it", {
  skip_on_cran()
  tree_file <- system.file("extdata", "example_tree.nwk", package = "sorvaten")
  nexus <- tempfile(fileext = ".nex")
  ape::write.nexus(ape::read.tree(tree_file), file = nexus)
  res <- delimit(example_fasta(), methods = "GMYC", ultrametric = nexus, seed = 1, verbose = FALSE)
  expect_null(attr(res$code, "data_files"))
  expect_false(any(grepl("write_script", res$code)))
  # the tree has every sample; the code reduces it as delimit() did
  expect_true(any(grepl(sprintf("ape::keep.tip(ape::read.nexus(%s)", deparse(nexus)), res$code, fixed = TRUE)))
  dir <- tempfile("rerun")
  again <- rerun_script(write_script(res, dir))
  expect_identical(list.files(dir), "sorvaten-analysis.R")
  expect_identical(again$table, res$delimitations$table)
})

test_that("write_script() refuses what it cannot write", {
  res <- structure(list(), class = "delimit")
  cases <- list(list(x = list(), "`x` must be a result of delimit()"),
                list(x = res, dir = NA_character_, "`dir` must be the path of a folder"),
                list(x = res, file = "a/b.R", "`file` must be a file name without a folder"))
  for (case in cases) {
    message <- case[[length(case)]]
    expect_error(do.call(write_script, case[-length(case)]), message, fixed = TRUE)
  }
})

test_that("the methods text reads each method's settings and verdict, names no R function and cites sorvaten", {
  truth <- read.csv(system.file("extdata", "example_species.csv", package = "sorvaten"))
  res <- suppressWarnings(delimit(example_fasta(), reference = truth, seed = 1, verbose = FALSE,
                                  settings = c(short_bgmyc, list(ABGD = list(prior_max = 0.5, gap_width = 1.5),
                                                                 PTP = list(support = FALSE),
                                                                 mPTP = list(support = FALSE)))))
  text <- paste(methods_text(res), collapse = " ")
  flat <- gsub("\\s+", " ", text)
  expect_match(flat, "sorvaten \\(version [0-9.]+; Sorvaten Maintainers [0-9]{4}\\)")
  expect_match(flat, "Sorvaten Maintainers \\([0-9]{4}\\) sorvaten: Species Delimitation")
  # ABGD: the grid asked for, the priors it evaluated, the K80 ratio
  expect_match(flat, "grid of 10 priors (the largest intraspecific distance) from 0.001 to 0.5", fixed = TRUE)
  expect_match(flat, "transition/transversion ratio 2", fixed = TRUE)
  abgd <- res$fits$ABGD
  if (length(abgd$priors) < 10L) {
    expect_match(flat, if (length(abgd$priors) == 1L) "evaluated only the first (0.001)" else
      sprintf("evaluated the first %d", length(abgd$priors)), fixed = TRUE)
  }
  # one verdict sentence per method that ran, read from its record
  for (m in names(res$fits)) {
    v <- res$fits[[m]]$verdict
    said <- sorvaten:::verdict_rule_sentence(m, res$fits[[m]])
    expect_length(said, 1L)
    expect_true(grepl(sprintf("%d species", v$best_species), said) || v$conclusion == "one species", label = said)
    expect_identical(grepl("no evidence of more than one", said), v$conclusion == "one species", label = said)
    expect_true(grepl(said, flat, fixed = TRUE), label = m)
  }
  expect_false(grepl("[a-z_]+\\(\\)", flat), label = regmatches(flat, regexpr("[a-z_]+\\(\\)", flat)))
  expect_match(flat, "against the 8 known species", fixed = TRUE)
  expect_match(flat, "combined in two steps", fixed = TRUE)
  expect_false(grepl("majority-vote", paste(methods_text(res, consensus = NULL), collapse = " ")))
})

test_that("the methods text names a failed method without R's message, and ABGD's one species without a gap", {
  # two identical sequences and a third: ABGD finds no gap
  few <- ape::as.DNAbin(matrix(c(rep(c("a", "c", "g", "t"), 5), rep(c("a", "c", "g", "t"), 5),
                                 c("t", "c", "g", "t"), rep(c("a", "c", "g", "t"), 4)),
                               nrow = 3, byrow = TRUE, dimnames = list(c("s1", "s2", "s3"), NULL)))
  res <- suppressWarnings(delimit(few, methods = c("ABGD", "ASAP"), seed = 1, verbose = FALSE,
                                  settings = list(ASAP = list(alpha = 2))))
  expect_true("ASAP" %in% names(res$delimitations$failed))
  text <- gsub("\\s+", " ", paste(methods_text(res), collapse = " "))
  expect_match(text, "ASAP (Puillandre et al. 2021) was run but failed on these data", fixed = TRUE)
  expect_false(grepl(res$delimitations$failed$ASAP, text, fixed = TRUE))
  expect_false(grepl("`", text, fixed = TRUE))
  if (res$fits$ABGD$verdict$conclusion == "one species") {
    expect_false(grepl("first that found", text, fixed = TRUE))
    expect_match(text, "ABGD found no barcode gap at any prior, and so no evidence of more than one species", fixed = TRUE)
  }
  expect_error(methods_text(list()), "`x` must be a result of delimit()", fixed = TRUE)
})
