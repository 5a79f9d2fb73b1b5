# One rule for what each method concludes, checked where the truth is known.

test_that("single coalescent populations come out as one species in the default consensus", {
  skip_if_not_installed("phangorn")
  sets <- data.frame(seed = 1:10, n = rep(c(30L, 45L, 60L), length.out = 10),
                     depth = rep(c(0.005, 0.01, 0.02), each = 4)[1:10])
  found <- vapply(seq_len(nrow(sets)), function(i) {
    x <- one_population(sets$n[i], sets$depth[i], sets$seed[i])
    res <- suppressWarnings(delimit(x, seed = sets$seed[i], verbose = FALSE,
                                    settings = list(bGMYC = list(n_iter = 6000, burnin = 1000, thin = 20))))
    consensus_delimitation(res)$n_species
  }, 1L)
  # at least 4 sets in 5 come out as one species
  expect_gte(mean(found == 1L), 0.8, label = paste(found, collapse = " "))
})

test_that("each method's conclusion follows its test, and the best split is kept apart", {
  x <- one_population(40, 0.01, 3)
  h <- collapse_haplotypes(x)
  u <- ultrametric_tree(h)
  cases <- list(ASAP = asap(x, seed = 1), GMYC = gmyc(u),
                bGMYC = bgmyc(u, n_iter = 6000, burnin = 1000, thin = 20, seed = 1),
                PTP = ptp(substitution_tree(h)))
  for (name in names(cases)) {
    fit <- cases[[name]]
    expect_identical(fit$verdict$conclusion, "one species", label = name)
    expect_identical(fit$n_species, 1L, label = name)
    expect_identical(unique(fit$delimitation$species), 1L, label = name)
    expect_identical(max(fit$best_split$species), fit$verdict$best_species, label = name)
    expect_match(fit$verdict$text, "^no evidence of more than one species: ", label = name)
  }
  expect_gt(cases$bGMYC$verdict$best_species, 1L)
  expect_match(cases$bGMYC$verdict$text, "[0-4]?[0-9]% of the posterior samples beat one species by GMYC's test \\(LR above 5.99\\)")
  # the bundled example: the tests reject one species
  tree <- ape::read.tree(system.file("extdata", "example_tree.nwk", package = "sorvaten"))
  for (fit in list(gmyc(tree), bgmyc(tree, n_iter = 6000, burnin = 1000, thin = 20, seed = 1))) {
    expect_identical(fit$verdict$conclusion, "species")
    expect_identical(fit$delimitation, fit$best_split)
  }
})

test_that("ABGD's split is evidence when its initial partition holds over a 20-fold span of priors", {
  held <- sorvaten:::abgd_held
  priors <- 10^seq(-3, -1, length.out = 10)
  # (counts, chosen column, priors held, fold to the nearest tenth)
  cases <- list(list(c(8L, 8L, 8L, 8L, 8L, 8L, 8L, 8L, 8L, 1L), 1L, 9L, 59.9),
                list(c(25L, 12L, 12L, 1L, 1L, 1L, 1L, 1L, 1L, 1L), 2L, 2L, 1.7),
                list(c(9L, 7L, 7L, 7L, 7L, 7L, 7L, 7L, 5L, 1L), 2L, 7L, 21.5))
  for (case in cases) {
    h <- held(case[[1]], priors, case[[2]])
    expect_identical(h$count, case[[3]], label = toString(case[[1]]))
    expect_equal(round(h$fold, 1), case[[4]], label = toString(case[[1]]))
  }
  # the same partitions on a denser grid: the span, not the number of priors, decides
  fasta <- system.file("extdata", "example.fasta", package = "sorvaten")
  for (steps in c(10, 20, 40)) {
    fit <- abgd(fasta, gap_width = 1, steps = steps)
    expect_identical(fit$verdict$conclusion, "species", label = steps)
    expect_identical(fit$n_species, 8L, label = steps)
  }
  skip_if_not_installed("spider")
  data(dolomedes, package = "spider", envir = environment())
  fit <- abgd(dolomedes, gap_width = c(1.5, 1, 0.5))
  expect_identical(fit$settled, fit$held$fold >= 20)
  if (!fit$settled) {
    expect_identical(fit$n_species, 1L)
    expect_match(fit$verdict$text, "^no evidence of more than one species: gap width [0-9.]+, [0-9]+ groups over priors")
  }
})

test_that("the default consensus on data whose species are known", {
  skip_if_not_installed("phangorn")
  # (species, samples per species, root depth, diversity within species,
  #  seeds, what the consensus must give)
  cases <- list(
    list("one population", 1L, "15", 0, 0.01, 1:3, function(n, mr) n == 1L),
    list("two species of five, 5% apart", 2L, "5", 0.025, 0.002, 1:3, function(n, mr) mr == 1),
    list("ten species sampled once or twice, 16% apart", 10L, "1-2", 0.08, 0.002, 1:2, function(n, mr) n > 1L))
  for (case in cases) {
    for (seed in case[[6]]) {
      sim <- simulate_cell(case[[2]], case[[3]], case[[4]], case[[5]], seed = seed)
      res <- suppressWarnings(delimit(sim$x, seed = 1, verbose = FALSE,
                                      settings = list(PTP = list(support = FALSE), mPTP = list(support = FALSE))))
      cons <- consensus_delimitation(res)
      truth <- sim$species[cons$delimitation$label]
      mr <- match_ratio(cons, truth)$match_ratio
      expect_true(case[[7]](cons$n_species, mr),
                  label = sprintf("%s (seed %d): %d species, match ratio %.2f", case[[1]], seed, cons$n_species, mr))
    }
  }
})

test_that("real barcodes: Anoteropsis is not lumped, woodmouse is one species", {
  skip_if_not_installed("spider")
  data(anoteropsis, package = "spider", envir = environment())
  species <- vapply(strsplit(rownames(anoteropsis), "_"), function(x) paste(x[1:2], collapse = "_"), "")
  res <- suppressWarnings(delimit(anoteropsis, reference = setNames(species, rownames(anoteropsis)), seed = 1,
                                  verbose = FALSE))
  expect_gte(match_ratio(consensus_delimitation(res), res$reference)$match_ratio, 0.7)
  data(woodmouse, package = "ape", envir = environment())
  res <- suppressWarnings(delimit(woodmouse, seed = 1, verbose = FALSE))
  expect_identical(consensus_delimitation(res)$n_species, 1L)
  expect_gt(consensus_delimitation(res, rule = "majority")$n_species, 1L)
})

test_that("a delimit() result is taken wherever a delimitations object is", {
  res <- delimit(example_fasta(), methods = c("ABGD", "GMYC", "mPTP"), seed = 1, verbose = FALSE)
  d <- res$delimitations
  truth <- read.csv(system.file("extdata", "example_species.csv", package = "sorvaten"))
  expect_identical(consensus_delimitation(res), consensus_delimitation(d))
  expect_identical(match_ratio(res, truth), match_ratio(d, truth))
  expect_identical(agreement(res), agreement(d))
  expect_identical(expand_haplotypes(res), d)
  expect_identical(as.data.frame(res), d$table)
  file <- temp_file(".spart")
  write_spart(res, file)
  expect_identical(read_spart(file)$verdicts$conclusion, d$verdicts$conclusion)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_silent(plot(d, res$trees$ultrametric_all, consensus = TRUE))
})

test_that("SPART keeps every verdict, in both forms, and other readers skip it", {
  x <- one_population(30, 0.01, 2)
  res <- suppressWarnings(delimit(x, seed = 1, verbose = FALSE,
                                  settings = list(bGMYC = list(n_iter = 6000, burnin = 1000, thin = 20))))
  for (format in c("matricial", "xml")) {
    file <- temp_file(".spart")
    write_spart(res, file, format = format)
    back <- read_spart(file)
    expect_identical(back$verdicts, res$delimitations$verdicts, label = format)
    expect_identical(consensus_delimitation(back)$delimitation, consensus_delimitation(res)$delimitation,
                     label = format)
  }
  # in the matricial form the verdicts are comments: without them the file
  # reads the same partitions
  file <- temp_file(".spart")
  write_spart(res, file)
  lines <- readLines(file)
  expect_match(lines, "^\\[sorvaten verdict \\| GMYC \\| one species \\| FALSE \\| [0-9]+ \\| no evidence of more than one species: test not significant",
               all = FALSE)
  bare <- temp_file(".spart", lines[!startsWith(lines, "[sorvaten verdict")])
  expect_identical(read_spart(bare)$table, read_spart(file)$table)
  expect_true(all(is.na(read_spart(bare)$verdicts$conclusion)))
  # a verdict text cannot end the comment or the field it sits in
  v <- sorvaten:::verdict_record("one species", "odd ] text | with ; marks [", FALSE, 2L)
  expect_identical(sorvaten:::spart_verdict_comment("M", v),
                   "[sorvaten verdict | M | one species | FALSE | 2 | odd text with ; marks]")
})
