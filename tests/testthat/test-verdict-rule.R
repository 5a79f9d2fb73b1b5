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
    expect_match(fit$verdict$text, "^one species: ", label = name)
  }
  expect_gt(cases$bGMYC$verdict$best_species, 1L)
  expect_match(cases$bGMYC$verdict$text, "posterior P\\(LR > 5.99\\) = 0.[0-4]")
  # the bundled example: the tests reject one species
  tree <- ape::read.tree(system.file("extdata", "example_tree.nwk", package = "sorvaten"))
  for (fit in list(gmyc(tree), bgmyc(tree, n_iter = 6000, burnin = 1000, thin = 20, seed = 1))) {
    expect_identical(fit$verdict$conclusion, "species")
    expect_identical(fit$delimitation, fit$best_split)
  }
})

test_that("ABGD concludes a split only when its counts settle over the priors", {
  settled <- sorvaten:::abgd_settled
  cases <- list(list(c(25L, 12L, 1L), NA), list(c(9L, 7L, 7L, 7L, 1L), 2L),
                list(c(32L, 21L, 8L, 8L, 8L, 1L), 3L), list(c(1L, 1L, 1L), NA),
                list(c(5L, 5L, 4L, 4L, 1L), NA))
  for (case in cases) expect_identical(settled(case[[1]]), as.integer(case[[2]]), label = toString(case[[1]]))
  # on spider's Dolomedes the counts go 25, 12, 1 at the first gap width
  # that finds a gap: no settled count, so one species, and the verdict says why
  skip_if_not_installed("spider")
  data(dolomedes, package = "spider", envir = environment())
  fit <- abgd(dolomedes, gap_width = c(1.5, 1, 0.5))
  if (!fit$settled) {
    expect_identical(fit$n_species, 1L)
    expect_match(fit$verdict$text, "^one species: the group counts never settle over the priors \\(")
    expect_output(print(fit), "Conclusion: 1 group (one species: the group counts never settle", fixed = TRUE)
  } else {
    expect_identical(fit$verdict$conclusion, "species")
  }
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
  expect_match(lines, "^\\[sorvaten verdict \\| GMYC \\| one species \\| FALSE \\| [0-9]+ \\| one species: test not significant",
               all = FALSE)
  bare <- temp_file(".spart", lines[!startsWith(lines, "[sorvaten verdict")])
  expect_identical(read_spart(bare)$table, read_spart(file)$table)
  expect_true(all(is.na(read_spart(bare)$verdicts$conclusion)))
  # a verdict text cannot end the comment or the field it sits in
  v <- sorvaten:::verdict_record("one species", "odd ] text | with ; marks [", FALSE, 2L)
  expect_identical(sorvaten:::spart_verdict_comment("M", v),
                   "[sorvaten verdict | M | one species | FALSE | 2 | odd text with ; marks]")
})
