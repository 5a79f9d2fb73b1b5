# The R transcription of the method and the small helpers these tests share.
source(test_path("fixtures", "abgd-reference.R"), local = TRUE)

example_fasta <- system.file("extdata", "example.fasta", package = "sorvaten")
example_species <- utils::read.csv(system.file("extdata", "example_species.csv", package = "sorvaten"))

test_that("every input kind gives the same analysis", {
  from_path <- abgd(example_fasta, gap_width = 1)
  alignment <- ape::read.dna(example_fasta, format = "fasta")
  from_dnabin <- abgd(alignment, gap_width = 1)
  from_list <- abgd(ape::read.dna(example_fasta, format = "fasta", as.matrix = FALSE), gap_width = 1)
  from_chars <- abgd(as.character(alignment), gap_width = 1)
  for (other in list(from_dnabin, from_list, from_chars)) {
    expect_identical(other$recursive, from_path$recursive)
    expect_identical(other$labels, from_path$labels)
    expect_identical(other$distances, from_path$distances)
  }
  d <- stats::as.dist(from_path$distances)
  attr(d, "Labels") <- from_path$labels
  from_dist <- abgd(d, gap_width = 1)
  expect_identical(from_dist$distances, from_path$distances)  # written at full precision
  expect_identical(from_dist$recursive, from_path$recursive)
  expect_identical(from_dist$settings$model, "distances")
})

test_that("labels that the file readers cannot take survive through the temporary file", {
  alignment <- ape::read.dna(example_fasta, format = "fasta")[1:12, ]
  rownames(alignment) <- c("a b", "a", paste("taxon", 3:12, "(x)"))
  res <- abgd(alignment, model = "JC69")
  expect_identical(res$labels, rownames(alignment))
  expect_identical(as.data.frame(res)$label, rownames(alignment))
  # the unknown base of ape reads as N
  chars <- as.character(alignment)
  chars[1, 1:5] <- "?"
  expect_s3_class(abgd(chars, model = "JC69"), "abgd")
})

test_that("the chosen partition follows the stated rule", {
  res <- abgd(example_fasta, gap_width = 1)
  # initial counts 8 over nine priors, then 1: the best split is the initial
  # partition at the first prior, held over a 60-fold span of priors
  expect_identical(res$n_rec, c(32L, 32L, 21L, 15L, 10L, 9L, 8L, 8L, 8L, 1L))
  expect_identical(res$n_init, c(rep(8L, 9L), 1L))
  expect_identical(res$chosen, 1L)
  expect_equal(res$held$fold, 0.06 / 0.001, tolerance = 0.01)
  expect_true(res$settled)
  df <- as.data.frame(res)
  expect_identical(names(df), c("label", "species"))
  expect_identical(df, res$delimitation)
  expect_identical(df$label, example_species$label)
  expect_true(all(rowSums(table(df$species, example_species$species) > 0) == 1))
  expect_identical(length(unique(df$species)), 8L)
  # a named prior: a reached one as printed, to four digits
  expect_identical(abgd_choose(res, 0.0012), 1L)
  expect_identical(max(as.data.frame(res, prior = 0.001)$species), 32L)
  expect_identical(max(as.data.frame(res, prior = 0.001668)$species), 32L)
  expect_identical(max(as.data.frame(res, prior = 0.001, partition = "initial")$species), 8L)
  expect_error(as.data.frame(res, prior = 0.0012),
               "prior 0.0012 was not reached; the reached priors are 0.001, 0.001668,", fixed = TRUE)
  # at fit time an unreached prior is replaced by the nearest, with a warning naming it
  expect_warning(chosen <- abgd(example_fasta, gap_width = 1, prior = 0.0012)$chosen,
                 "prior 0.0012 was not reached; the nearest reached prior, 0.001, is used")
  expect_identical(chosen, 1L)
  # the first of the longest runs of more than one group; one group throughout: the first prior
  expect_identical(abgd_choose(list(n_init = c(9L, 7L, 7L, 5L, 1L))), 2L)
  expect_identical(abgd_choose(list(n_init = c(3L, 1L, 1L, 1L))), 1L)
  expect_identical(abgd_choose(list(n_init = 1L)), 1L)
})

test_that("print, summary and plot", {
  res <- abgd(example_fasta, gap_width = 1)
  out <- utils::capture.output(print(res))
  expect_match(out[1], "ABGD on 60 samples \\(K80 distances, ts/tv 2\\), relative gap width 1")
  expect_true(any(grepl("0.001000* +8 +32 +\\*", out)))
  expect_true(any(grepl("initial partition at prior 0.001, 8 groups", out)))
  expect_match(out[length(out)], "^Conclusion: 8 groups \\(more than one species: a barcode gap at gap width 1, 8 groups over priors 0.001 to 0.0599 \\(59.9-fold\\)")
  s <- summary(res)
  expect_s3_class(s, "summary.abgd")
  expect_identical(sum(s$sizes), 60L)
  expect_output(print(s), "Concluded 8 groups; sizes")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(plot(res), res)
  # a file of one sample is refused; two samples give at most two groups to draw
  path <- tempfile()
  writeLines(c(">only", "ACGT"), path)
  expect_error(abgd(path), "abgd(): `x` must hold at least 2 sequences, not 1", fixed = TRUE)
  writeLines(c(">one", "ACGT", ">two", "ACGA"), path)
  pair <- suppressWarnings(abgd(path))
  expect_identical(as.data.frame(pair)$label, c("one", "two"))
  expect_identical(plot(pair), pair)
})

test_that("the routine's console stays quiet unless asked, and errors keep their explanation", {
  expect_silent(abgd(example_fasta, model = "JC69", gap_width = 1))
  expect_output(suppressWarnings(abgd(example_fasta, model = "JC69", verbose = TRUE)),
                "Jukes Cantor distance")
  # a file the reader cannot take, cut short or plain text: the user's terms,
  # without the reader's own jargon
  for (text in c("4", "hello world\nthis is text\n")) {
    path <- tempfile()
    cat(text, file = path)
    err <- tryCatch(abgd(path), error = conditionMessage)
    expect_match(err, paste0("abgd(): cannot read `x` ('", normalizePath(path), "'): it is not an aligned FASTA file"),
                 fixed = TRUE)
    expect_false(grepl("routine said|Pb with file|fatal error", err))
  }
})

test_that("every argument is checked and named", {
  cases <- list(
    list(list(prior_min = 0), "`prior_min`"),
    list(list(prior_max = 0.0001), "`prior_max`"),
    list(list(steps = 1), "`steps`"),
    list(list(steps = 2.5), "`steps`"),
    list(list(gap_width = -1), "`gap_width`"),
    list(list(gap_width = NA), "`gap_width`"),
    list(list(model = "F81"), "`model`"),
    list(list(ts_tv = 0), "`ts_tv`"),
    list(list(prior = -1), "`prior`"),
    list(list(verbose = NA), "`verbose`"),
    list(list(x = 1:3), "`x`"),
    list(list(x = file.path(tempdir(), "absent.fasta")), "`x`")
  )
  for (case in cases) {
    args <- utils::modifyList(list(x = example_fasta), case[[1]])
    expect_error(do.call(abgd, args), case[[2]], fixed = TRUE)
  }
  res <- abgd(example_fasta, gap_width = 1)
  expect_error(as.data.frame(res, partition = "final"), "`partition`", fixed = TRUE)
})
