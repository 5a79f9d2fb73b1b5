example_fasta <- function() system.file("extdata", "example.fasta", package = "sorvaten")

test_that("every input form gives the same analysis", {
  dna <- ape::read.dna(example_fasta(), format = "fasta")[1:20, ]
  chars <- as.character(dna)
  d <- ape::dist.dna(dna, model = "raw", pairwise.deletion = TRUE)
  runs <- list(
    fasta = { path <- tempfile(fileext = ".fasta"); ape::write.dna(dna, path, format = "fasta"); path },
    dnabin = dna,
    dnabin_list = as.list(dna),
    chars = chars,
    dist = d
  )
  results <- lapply(runs, function(x) {
    set.seed(4)
    if (inherits(x, "dist")) asap(x, seq_length = ncol(dna)) else asap(x)
  })
  for (r in results[-1]) {
    expect_equal(r$partitions, results[[1]]$partitions)
    expect_identical(r$labels, rownames(dna))
  }
})

test_that("memberships match the group counts and nest", {
  set.seed(1)
  res <- asap(example_fasta())
  parts <- res$partitions
  counts <- apply(res$groups, 2, function(g) length(unique(g)))
  expect_identical(unname(counts), parts$nbgroups)
  # a partition at a larger distance only merges groups of one at a smaller distance
  by_dist <- order(parts$dist)
  for (k in seq_along(by_dist)[-1]) {
    finer <- res$groups[, by_dist[k - 1]]
    coarser <- res$groups[, by_dist[k]]
    expect_true(all(tapply(coarser, finer, function(x) length(unique(x))) == 1))
  }
  df <- as.data.frame(res)
  expect_named(df, c("label", "species"))
  expect_identical(df$label, res$labels)
  # the conclusion: the best-ranked partition of several groups whose proba
  # is below alpha, else one species
  expect_identical(df, res$delimitation)
  passing <- which(parts$proba < res$alpha & parts$nbgroups > 1L)
  expect_identical(sort(unique(df$species)), if (length(passing)) seq_len(parts$nbgroups[passing[1]]) else 1L)
  expect_identical(sort(unique(as.data.frame(res, rank = 1)$species)), seq_len(parts$nbgroups[1]))
  expect_identical(as.data.frame(res, rank = 2)$species, unname(res$groups[, 2]))
})

test_that("recovers the simulated species up to the closest pair", {
  set.seed(1)
  res <- asap(example_fasta())
  truth <- read.csv(system.file("extdata", "example_species.csv", package = "sorvaten"))
  # the 8 species form one partition among the candidates
  found <- apply(res$groups, 2, function(g) {
    length(unique(g)) == 8 && all(table(g, truth$species) %in% c(0, table(truth$species)))
  })
  expect_true(any(found))
})

test_that("print, summary and plot", {
  set.seed(1)
  res <- asap(example_fasta())
  expect_output(print(res), "ASAP on 60 samples \\(600 sites, p-distances\\)")
  expect_output(print(summary(res)), "alpha 0.01, slope window 0.5, weight 0.5")
  path <- tempfile(fileext = ".pdf")
  grDevices::pdf(path)
  expect_invisible(plot(res))
  grDevices::dev.off()
  expect_true(file.exists(path))
})

test_that("keep_distances = FALSE gives the same analysis without the distances", {
  kept <- asap(example_fasta(), seed = 3)
  lean <- asap(example_fasta(), seed = 3, keep_distances = FALSE)
  expect_null(lean$distances)
  kept["distances"] <- list(NULL)
  expect_identical(lean, kept)
  expect_output(print(lean), "ASAP on 60 samples")
  expect_error(plot(lean), "keeps no distances.*run asap\\(\\) on the alignment")
  expect_error(asap(example_fasta(), keep_distances = NA), "`keep_distances` must be TRUE or FALSE")
})

test_that("arguments are checked and named in errors", {
  d <- stats::dist(matrix(runif(10), 5))
  expect_error(asap(d), "asap(): `seq_length` is needed", fixed = TRUE)
  expect_error(asap(d, seq_length = 0), "`seq_length` must be a whole number from 1")
  expect_error(asap(example_fasta(), seq_length = 600), "`seq_length` is taken from the alignment")
  expect_error(asap(d, 100, alpha = -1), "`alpha` must be a number")
  expect_error(asap(d, 100, model = "F81"), "`model` must be one of")
  expect_error(asap(d, 100, seed = 1.5), "`seed` must be a single whole number")
  expect_error(asap(d, 100, weight = 2), "`weight` must be a number in \\[0, 1\\]")
  expect_error(asap(d, 100, slope_window = NA), "`slope_window` must be a single number")
  expect_error(asap(42), "`x` must be an alignment")
  expect_error(asap("no/such/file.fasta"), "does not exist")
  expect_error(asap(matrix(c("A", "CC"), 2)), "must be one base")
  expect_error(asap(stats::dist(1), 100), "at least 2 samples")
  bad <- d
  bad[2] <- NA
  expect_error(asap(bad, 100), "the distance between '1' and '3' is NA", fixed = TRUE)
  expect_error(as.data.frame(asap(d, 100), rank = 99), "`rank` must be a whole number from 1 to")
})

test_that("the distance model: p-distances by default, JC69 and K80 through ape", {
  dna <- ape::read.dna(example_fasta(), format = "fasta")[1:20, ]
  for (model in c("JC69", "K80")) {
    d <- ape::dist.dna(dna, model = model, pairwise.deletion = TRUE)
    expect_identical(asap(dna, model = model, seed = 2)$partitions,
                     asap(d, seq_length = ncol(dna), seed = 2)$partitions)
  }
  expect_identical(asap(dna, model = "K80", seed = 2)$model, "K80")
  # under a model, sequences that share no site have no distance: the pair is named
  chars <- as.character(dna)
  chars[1, 1:300] <- "-"
  chars[2, 301:ncol(chars)] <- "-"
  expect_error(asap(chars, model = "JC69", seed = 1),
               "asap(): `x`: the distance between 'seq01' and 'seq02' is NaN; the two sequences share no compared site",
               fixed = TRUE)
})
