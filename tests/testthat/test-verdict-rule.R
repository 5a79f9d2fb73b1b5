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

test_that("groups of samples farther apart than the gap are evidence, and never one species", {
  # 8 samples: a-d and e-h, 10% apart between the two groups and 1% within
  labels <- letters[1:8]
  side <- rep(1:2, each = 4)
  far <- matrix(ifelse(outer(side, side, `==`), 0.01, 0.10), 8, 8, dimnames = list(labels, labels))
  diag(far) <- 0
  near <- far
  near[near == 0.10] <- 0.02
  # three methods whose tests see nothing; their best splits
  method <- function(best, conclusion = "one species") {
    frame <- data.frame(label = labels, species = if (conclusion == "species") best else 1L)
    attr(frame, "verdict") <- sorvaten:::verdict_record(conclusion, conclusion, conclusion == "species", max(best))
    attr(frame, "best_split") <- best
    frame
  }
  lumped <- rep(1L, 8)
  x <- delimitations(A = method(side), B = method(c(1L, 1L, 2L, 2L, 3L, 3L, 4L, 4L)), C = method(lumped))
  # (distances, gap, species, groups apart)
  cases <- list(list(far, 0.04, 2L, 2L), list(near, 0.04, 1L, 1L), list(far, NULL, 1L, NULL),
                list(far, 0.2, 1L, 1L), list(stats::as.dist(far), 0.04, 2L, 2L))
  for (case in cases) {
    cons <- consensus_delimitation(x, gap = case[[2]], distances = case[[1]])
    label <- sprintf("gap %s, largest distance %g", format(case[[2]]), max(case[[1]]))
    expect_identical(cons$n_species, case[[3]], label = label)
    expect_identical(cons$gap_groups, case[[4]], label = label)
  }
  cons <- consensus_delimitation(x, distances = far)
  expect_identical(cons$delimitation$species, side)
  expect_match(capture.output(print(cons))[2],
               "no method's own test or measure backs a split \\(2 needed\\), but the samples fall into 2 groups more than 4% apart")
  # without distances only the tests count, and the print says so
  expect_identical(consensus_delimitation(x)$n_species, 1L)
  expect_match(capture.output(print(consensus_delimitation(x)))[2], "without `distances`, deep gaps", fixed = TRUE)
  # the majority (A and C lump the two groups, B splits them finer) is cut at the gap
  y <- delimitations(A = method(lumped, "species"), B = method(c(1L, 1L, 2L, 2L, 3L, 3L, 4L, 4L), "species"),
                     C = method(lumped))
  expect_identical(consensus_delimitation(y, gap = NULL)$n_species, 1L)
  expect_identical(consensus_delimitation(y, distances = far)$delimitation$species, side)
  # the plain majority ignores the distances
  expect_identical(consensus_delimitation(y, rule = "majority", distances = far)$n_species, 1L)
  # what is wrong with `distances` or `gap`
  unnamed <- far
  dimnames(unnamed) <- NULL
  errors <- list(list(far[1:6, 1:6], "lacks 2 samples of the delimitations: 'g', 'h'"),
                 list(unnamed, "must name its samples"),
                 list("not a file.fasta", "does not exist|cannot open|not found"),
                 list(list(1), "a dist object, a square matrix"))
  for (e in errors) {
    expect_error(consensus_delimitation(x, distances = e[[1]]), e[[2]], label = e[[2]])
  }
  for (g in list(0, 1, -0.1, "4%", c(0.02, 0.04), NA_real_)) {
    expect_error(consensus_delimitation(x, gap = g, distances = far), "`gap` must be NULL or a distance")
  }
})

test_that("delimit() keeps the distances' gaps, for its consensus and the delimitations made from it", {
  skip_if_not_installed("phangorn")
  # ten species sampled once or twice, far apart: the tests have no power, the distances do
  sim <- simulate_cell(10L, "1-2", 0.08, 0.002, seed = 1)
  res <- suppressWarnings(delimit(sim$x, methods = c("ABGD", "ASAP", "GMYC"), seed = 1, verbose = FALSE))
  cons <- consensus_delimitation(res)
  expect_gt(cons$gap_groups, 1L)
  expect_identical(cons$distance_model, "K80")
  # the same consensus from the alignment given by hand, and from the
  # delimitations with the truth beside them
  by_hand <- consensus_delimitation(delimitations(ABGD = res$fits$ABGD, ASAP = res$fits$ASAP,
                                                  GMYC = expand_haplotypes(res$fits$GMYC, res$haplotypes)),
                                    distances = sim$x)
  expect_identical(by_hand$delimitation, cons$delimitation)
  beside <- delimitations(res$delimitations, truth = sim$species)
  expect_identical(consensus_delimitation(beside, leave_out = "truth")$delimitation, cons$delimitation)
  expect_match(paste(capture.output(print(res)), collapse = "\n"),
               "Evidence of more than one species from the distances: the samples fall into [0-9]+ groups more than 4% apart")
  # the recorded script keeps them too
  expect_identical(eval_recorded_code(res)$compared, res$delimitations)
})
