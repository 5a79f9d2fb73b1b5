short_bgmyc <- list(bGMYC = list(n_iter = 4000, burnin = 1000, thin = 20))

test_that("delimit() with its defaults recovers on the example at least what the README's hand-made calls do", {
  truth <- read.csv(system.file("extdata", "example_species.csv", package = "sorvaten"))
  res <- delimit(example_fasta(), reference = truth, seed = 1, verbose = FALSE)
  expect_s3_class(res, "delimit")
  expect_named(res, c("delimitations", "fits", "haplotypes", "trees", "model", "reference", "timings",
                      "code", "seeds", "seed", "call"))
  expect_identical(res$delimitations$methods, c("ABGD", "ASAP", "GMYC", "bGMYC", "PTP", "mPTP"))
  scores <- match_ratio(res$delimitations, truth)
  # the README: ABGD (gap width 1), ASAP, and GMYC and mPTP on the true gene
  # tree recover 8, 6, 8 and 7 of the 8 species; delimit() does so from the
  # alignment alone
  readme <- c(ABGD = 8, ASAP = 6, GMYC = 8, mPTP = 7)
  matched <- setNames(scores$matched, scores$method)[names(readme)]
  # the README's ASAP is its rank-1 partition; delimit()'s conclusion is the
  # best-ranked that passes ASAP's test (rank 2, 6 groups, 4 of them exact)
  matched[["ASAP"]] <- match_ratio(as.data.frame(res$fits$ASAP, rank = 1), truth)$matched
  expect_true(all(matched >= readme), label = paste(names(matched), matched, collapse = ", "))
  # ASAP: its rank-1 partition (7 groups) does not pass its test; rank 2 (6) does
  expect_identical(res$fits$ASAP$chosen, 2L)
  expect_identical(res$delimitations$n_species[["ASAP"]], 6L)
  # bGMYC recovers all 8 on the true gene tree, as in the README; on the UPGMA
  # tree of the haplotypes (as by hand) its point delimitation splits one
  tree <- ape::read.tree(system.file("extdata", "example_tree.nwk", package = "sorvaten"))
  on_tree <- delimit(example_fasta(), methods = "bGMYC", ultrametric = tree, seed = 1, verbose = FALSE)
  expect_identical(match_ratio(on_tree$delimitations, truth)$matched, 8L)
  expect_gte(scores$matched[scores$method == "bGMYC"], 7L)
  expect_identical(res$fits$ABGD$settings$gap_width, 1)
  expect_identical(res$model, "K80")
  expect_identical(res$reference, setNames(truth$species, truth$label))
  expect_identical(res$timings$step, c("haplotypes", "trees", res$delimitations$methods, "comparison"))
  expect_true(all(res$timings$seconds >= 0))
  expect_identical(names(res$delimitations$support), "bGMYC")

  # the recorded script is the same analysis, on the files write_script()
  # writes for the data given in memory (here the known species)
  expect_identical(attr(res$code, "data_files"), c(reference = "reference.csv"))
  expect_identical(eval_recorded_code(res)$compared, res$delimitations)

  # print, summary, as.data.frame and the figure
  out <- capture.output(print(res))
  expect_match(out[1], "^Species delimitation of 60 samples \\(43 haplotypes\\) by 6 methods")
  expect_true(any(grepl("ABGD +8 +1.000 more than one species: a barcode gap at gap width 1, 8 groups over priors 0.001 to 0.0599", out)))
  expect_true(any(grepl("ASAP +6 +0.571 more than one species: partition of rank 2, the best-ranked that passes", out)))
  expect_true(any(grepl("PTP +13 +0.476 more than one species: test significant, p < 1e-16; the ML species are found in", out)))
  expect_true(any(grepl("^Consensus \\(see \\?verdicts\\): 8 species. Evidence of more than one species from ABGD, ASAP, GMYC, bGMYC, PTP, mPTP; samples together when 4 of the 6 methods' best splits agree, never across the 8 groups of samples more than 4% apart$", out)))
  s <- summary(res)
  expect_identical(s$method, res$delimitations$methods)
  expect_equal(s$match_ratio, scores$match_ratio)
  expect_identical(as.data.frame(res), res$delimitations$table)
  file <- temp_file(".png")
  grDevices::png(file, width = 900, height = 900)
  drawn <- attr(plot(res), "figure")
  grDevices::dev.off()
  expect_identical(drawn$columns$column, c(res$delimitations$methods, "reference"))
  expect_setequal(drawn$tips, truth$label)
})

test_that("tree methods run on the haplotypes and give identical sequences one species", {
  x <- ape::read.dna(example_fasta(), format = "fasta")
  # two more copies of existing sequences, and one that differs from seq01 only
  # at an unknown site
  extra <- x[c(1, 1, 20), ]
  rownames(extra) <- c("copy_a", "copy_b", "copy_c")
  blurred <- x[1, ]
  blurred[1, 5] <- ape::as.DNAbin("n")
  rownames(blurred) <- "blurred"
  x <- rbind(x, extra, blurred)
  res <- expect_silent(delimit(x, methods = c("GMYC", "bGMYC", "mPTP"), seed = 2, verbose = FALSE,
                               settings = short_bgmyc))
  h <- res$haplotypes
  expect_identical(nrow(h$map), 64L)
  expect_identical(length(h$counts), 44L)
  for (m in c("GMYC", "bGMYC", "mPTP")) {
    expect_setequal(res$fits[[m]]$delimitation$label, names(h$counts))
    species <- res$delimitations$table[[m]]
    same <- split(species, h$map$haplotype)
    expect_true(all(lengths(lapply(same, unique)) == 1L), label = m)
  }
  support <- res$delimitations$support$bGMYC
  expect_identical(dim(support), c(64L, 64L))
  expect_identical(support["copy_a", "seq01"], 1)

  # the ultrametric tree: binary, ultrametric, no zero-length branch, even
  # for 'blurred' at distance zero from seq01
  u <- res$trees$ultrametric
  expect_true(ape::is.binary(u) && ape::is.ultrametric(u))
  expect_gt(min(u$edge.length), 0)
  expect_true("blurred" %in% u$tip.label)
  s <- res$trees$substitution
  expect_true(ape::is.rooted(s))   # at its midpoint
  expect_gte(min(s$edge.length), 0)
  all <- res$trees$ultrametric_all
  expect_setequal(all$tip.label, rownames(x))
  expect_true(ape::is.ultrametric(all))
})

test_that("the ultrametric tree keeps UPGMA's heights except where a branch would have no length", {
  # a and b at distance zero; c joins them at the same height as the next
  # pair (d, e) forms: a tie that does not nest and stays
  m <- matrix(c(0, 0, 2, 6, 6,
                0, 0, 2, 6, 6,
                2, 2, 0, 6, 6,
                6, 6, 6, 0, 2,
                6, 6, 6, 2, 0), 5, dimnames = list(letters[1:5], letters[1:5]))
  d <- stats::as.dist(m)
  plain <- stats::hclust(d, "average")
  tree <- ultrametric_tree(d)
  expect_gt(min(tree$edge.length), 0)
  expect_true(ape::is.ultrametric(tree))
  heights <- sort(2 * ape::branching.times(tree))
  expect_equal(unname(heights), c(1, 2, 2, 6))
  # with no zero-length branch to remove, the tree is UPGMA's own
  m2 <- m
  m2[1, 2] <- m2[2, 1] <- 1
  expect_equal(ultrametric_tree(stats::as.dist(m2)), ape::as.phylo(stats::hclust(stats::as.dist(m2), "average")))
  # a chain of nested ties is lifted by steps that stay below the next height
  chain <- stats::as.dist(matrix(c(0, 1, 1, 1, 9,
                                   1, 0, 1, 1, 9,
                                   1, 1, 0, 1, 9,
                                   1, 1, 1, 0, 9,
                                   9, 9, 9, 9, 0), 5))
  h <- sort(ape::branching.times(ultrametric_tree(chain)))
  expect_true(all(diff(h) > 0))
  expect_lt(h[3], 0.5 + 0.01 * 4)
})

test_that("user trees, one or many, with the haplotypes or all samples as tips", {
  tree <- ape::read.tree(system.file("extdata", "example_tree.nwk", package = "sorvaten"))
  set.seed(4)
  jittered <- tree
  jittered$edge.length <- tree$edge.length * stats::runif(length(tree$edge.length), 0.9, 1.1)
  jittered <- suppressWarnings(ape::chronopl(jittered, lambda = 0))
  trees <- c(tree, jittered)
  res <- delimit(example_fasta(), methods = c("GMYC", "PTP"), ultrametric = tree, tree = trees,
                 seed = 5, verbose = FALSE)
  haps <- names(res$haplotypes$counts)
  expect_setequal(res$trees$ultrametric$tip.label, haps)
  expect_s3_class(res$trees$substitution, "multiPhylo")
  expect_setequal(res$trees$substitution[[2]]$tip.label, haps)
  expect_null(res$model)
  expect_identical(res$fits$GMYC$tree$tip.label, res$trees$ultrametric$tip.label)
  expect_identical(nrow(res$fits$PTP$trees), 2L)
  # many trees: no MCMC support, the co-assignment over the trees instead
  expect_null(res$fits$PTP$support)
  expect_identical(names(res$delimitations$support), "PTP")
  # the trees given in memory are written as the methods used them, reduced
  # to the haplotypes, and read back as they are
  expect_true(any(grepl('ultrametric <- ape::read.tree("ultrametric.nwk")', res$code, fixed = TRUE)))
  expect_false(any(grepl("keep.tip", res$code, fixed = TRUE)))
  expect_identical(eval_recorded_code(res)$compared, res$delimitations)

  # tips that are neither haplotypes nor samples
  wrong <- tree
  wrong$tip.label[1:2] <- c("nobody", "stranger")
  expect_error(delimit(example_fasta(), methods = "GMYC", ultrametric = wrong, verbose = FALSE),
               "^delimit\\(\\): the tips of `ultrametric` must be the haplotypes.*'nobody', 'stranger'")
  expect_warning(delimit(example_fasta(), methods = "ABGD", tree = tree, verbose = FALSE),
                 "`tree` is not used")
  # the methods' messages name the argument of delimit()
  expect_error(delimit(example_fasta(), methods = "GMYC", ultrametric = ape::unroot(tree), verbose = FALSE),
               "^delimit\\(\\): GMYC failed: `ultrametric` must be rooted")
})

test_that("progress is signalled for every step, shown only when verbose", {
  steps <- list()
  res <- withCallingHandlers(
    delimit(example_fasta(), methods = c("ABGD", "mPTP"), verbose = FALSE),
    sorvaten_progress = function(m) {
      steps[[length(steps) + 1L]] <<- c(m$step, m$status)
      if (m$status == "done") expect_true(is.numeric(m$seconds) && m$seconds >= 0)
    })
  expect_identical(vapply(steps, paste, "", collapse = " "),
                   c("haplotypes start", "haplotypes done", "trees start", "trees done",
                     "ABGD start", "ABGD done", "mPTP start", "mPTP done",
                     "comparison start", "comparison done"))
  # not verbose: no message that knitr or suppressMessages() would see
  expect_silent(delimit(example_fasta(), methods = "ABGD", verbose = FALSE))
  muffled <- withCallingHandlers(delimit(example_fasta(), methods = "ABGD", verbose = TRUE),
                                 sorvaten_progress = function(m) invokeRestart("muffleMessage"))
  shown <- testthat::capture_messages(delimit(example_fasta(), methods = "ABGD", verbose = TRUE))
  expect_true(any(grepl("^delimit: ABGD done \\([0-9.]+ s\\)", shown)))
})

test_that("settings reach the methods, and arguments are checked by name", {
  res <- delimit(example_fasta(), methods = c("abgd", "asap"), verbose = FALSE,
                 settings = list(ABGD = list(gap_width = 1, steps = 5), ASAP = list(seed = 9)))
  expect_identical(res$delimitations$methods, c("ABGD", "ASAP"))
  expect_identical(res$fits$ABGD$settings$gap_widths, 1)
  expect_length(res$fits$ABGD$priors, 5L)
  expect_identical(res$fits$ASAP$seed, 9L)
  expect_null(res$trees$ultrametric)
  expect_error(plot(res), "no ultrametric tree was used")

  cases <- list(
    list(list(methods = "BPP"), "`methods`: unknown method 'BPP'"),
    list(list(methods = c("GMYC", "gmyc")), "`methods` names GMYC twice"),
    list(list(settings = list(PTPP = list())), "`settings` names 'PTPP', which is no method"),
    list(list(settings = list(GMYC = list(tree = 1))), "`settings\\$GMYC` sets 'tree'.*`tree` or `ultrametric`"),
    list(list(settings = list(ABGD = 1)), "`settings\\$ABGD` must be a named list"),
    list(list(settings = list(bGMYC = list(n_iters = 10))),
         "`settings\\$bGMYC` names 'n_iters', which bgmyc\\(\\) does not take"),
    list(list(reference = c(zz01 = 1)), "`reference` names a species for none of the 60 samples"),
    list(list(x = "no-such.fasta"), "file 'no-such.fasta' does not exist"),
    list(list(x = ape::read.dna(example_fasta(), format = "fasta")[c(13, 18, 16), ], methods = "PTP"),
         "nothing was run: PTP needs a tree of at least 3 haplotypes and `x` has 2 distinct sequences"))
  for (case in cases) {
    args <- utils::modifyList(list(x = example_fasta(), methods = "ABGD", verbose = FALSE), case[[1]])
    expect_error(do.call(delimit, args), paste0("^delimit\\(\\): .*", case[[2]]))
  }
  # settings that contradict each other are refused before anything runs
  expect_error(delimit(example_fasta(), methods = "bGMYC", verbose = FALSE,
                       settings = list(bGMYC = list(n_iter = 10, burnin = 10))),
               "^delimit\\(\\): nothing was run: `settings\\$bGMYC`: `burnin` \\(10\\) must be smaller")
})

test_that("a reference can be a CSV file", {
  truth <- system.file("extdata", "example_species.csv", package = "sorvaten")
  res <- delimit(example_fasta(), methods = "ABGD", reference = truth, verbose = FALSE)
  expect_identical(res$reference[["seq01"]], read.csv(truth)$species[1])
  expect_true(any(grepl("read.csv(", res$code, fixed = TRUE)))
})

test_that("the methods run as futures give the results of the plain loop", {
  skip_on_cran()
  skip_if_not_installed("future")
  plain <- delimit(example_fasta(), methods = c("ASAP", "bGMYC", "mPTP"), seed = 11, verbose = FALSE,
                   settings = short_bgmyc)
  old <- future::plan("multisession", workers = 2)
  on.exit(future::plan(old), add = TRUE)
  spread <- delimit(example_fasta(), methods = c("ASAP", "bGMYC", "mPTP"), seed = 11, verbose = FALSE,
                    settings = short_bgmyc, parallel = TRUE)
  expect_identical(spread$delimitations, plain$delimitations)
  expect_identical(spread$fits$bGMYC$samples, plain$fits$bGMYC$samples)
  expect_identical(spread$fits$ASAP$partitions, plain$fits$ASAP$partitions)
  expect_identical(spread$fits$mPTP$support, plain$fits$mPTP$support)
})
