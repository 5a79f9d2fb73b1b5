# The R transcription of the method and the small helpers these tests share.
source(test_path("fixtures", "abgd-reference.R"), local = TRUE)

example_fasta <- system.file("extdata", "example.fasta", package = "sorvaten")
example_species <- utils::read.csv(system.file("extdata", "example_species.csv", package = "sorvaten"))

test_that("the result has its seven elements, of equal lengths per prior", {
  run <- abgd_routine(example_fasta, X = 1)
  r <- run$result
  expect_named(r, c("names", "dist_matrix", "initial", "recursive", "priors", "n_init", "n_rec"))
  expect_identical(r$names, example_species$label)
  expect_identical(dim(r$dist_matrix), c(60L, 60L))
  expect_null(dimnames(r$dist_matrix))
  m <- length(r$priors)
  expect_true(all(lengths(r[c("initial", "recursive", "n_init", "n_rec")]) == m))
  expect_true(all(vapply(c(r$initial, r$recursive), is.integer, TRUE)))
  expect_true(all(lengths(c(r$initial, r$recursive)) == 60L))
  expect_identical(r$n_rec, vapply(r$recursive, max, 1L))
  expect_equal(r$priors, 10^seq(-3, -1, length.out = 10)[seq_len(m)], tolerance = 1e-6)
  expect_identical(r$priors[1], 0.001)
  # well separated species: both partitions find the eight species, and the
  # walk stops at the first prior that leaves one group
  expect_identical(r$n_init[1:9], rep(8L, 9))
  expect_identical(r$n_rec[m], 1L)
  expect_identical(unname(as.vector(table(r$initial[[1]], example_species$species) > 0)),
                   as.vector(diag(8) > 0))
})

test_that("JC69 and simple distances agree with ape::dist.dna", {
  alignment <- ape::read.dna(example_fasta, format = "fasta")
  jc <- abgd_routine(example_fasta, model = 1L)
  expect_equal(jc$result$dist_matrix, unname(ape::dist.dna(alignment, "JC69", as.matrix = TRUE)),
               tolerance = 1e-12)
  expect_identical(jc$output[1], "Jukes Cantor distance")
  simple <- abgd_routine(example_fasta, model = 3L)
  L <- ncol(alignment)
  D <- round(ape::dist.dna(alignment, "raw", as.matrix = TRUE) * L)
  expected <- (D + 1) / (L + 1)
  diag(expected) <- 0
  expect_equal(simple$result$dist_matrix, unname(expected), tolerance = 1e-14)
  expect_identical(simple$output[1], "Simple distance")
})

test_that("K80 prints its model line and one line per sample", {
  run <- abgd_routine(abgd_file(c(">a", "ACGTACGTAA", ">b", "ACGTACGTAG", ">c", "ACGTACCTAG")),
                      model = 0L)
  expect_identical(run$output[1:4], c("Kimura distance", "seq:0", "seq:1", "seq:2"))
  d <- run$result$dist_matrix
  expect_identical(d, t(d))
  expect_true(d[1, 2] > 0.1 && d[1, 2] < d[1, 3])
})

test_that("the whole run equals a transcription of the method", {
  alignment <- ape::read.dna(example_fasta, format = "fasta")
  for (X in c(1, 1.2)) {
    r <- abgd_routine(example_fasta, model = 0L, X = X)$result
    ref <- abgd_ref_run(r$dist_matrix, r$priors, X)
    expect_identical(r$initial, ref$initial)
    expect_identical(r$recursive, ref$recursive)
    expect_identical(r$n_init, ref$n_init)
  }
  # subsets of the samples, with another model
  set.seed(5)
  for (k in 1:3) {
    keep <- sort(sample(60, 35))
    path <- abgd_file(as.vector(rbind(paste0(">", rownames(alignment)[keep]),
                                      apply(toupper(as.character(alignment[keep, ])), 1, paste, collapse = ""))))
    r <- abgd_routine(path, model = 1L, X = 1)$result
    ref <- abgd_ref_run(r$dist_matrix, r$priors, 1)
    expect_identical(r$recursive, ref$recursive)
    expect_identical(r$n_rec, ref$n_rec)
  }
})

test_that("distances from sequences are one matrix whatever R does with it, on any number of threads", {
  # 120 sequences (7140 pairs, enough for the counted form of the sorted
  # pairs): the example twice, the copies with a few changed sites
  alignment <- toupper(as.character(ape::read.dna(example_fasta, format = "fasta")))
  set.seed(9)
  copies <- alignment
  for (i in seq_len(nrow(copies))) {
    at <- sample(ncol(copies), 1 + i %% 4)
    copies[i, at] <- sample(c("A", "C", "G", "T", "N"), length(at), TRUE)
  }
  rows <- rbind(alignment, copies)
  path <- abgd_file(as.vector(rbind(paste0(">s", seq_len(nrow(rows))), apply(rows, 1, paste, collapse = ""))))
  on.exit(options(sorvaten.threads = NULL), add = TRUE)
  for (model in 0:3) {
    runs <- lapply(c(1, 2, 1024), function(threads) {
      options(sorvaten.threads = threads)
      abgd_routine(path, model = model, X = 1)$result
    })
    # the threads meet the values in any order; the codes do not follow it
    expect_identical(runs[[2]], runs[[1]], info = model)
    expect_identical(runs[[3]], runs[[1]], info = model)
    r <- runs[[1]]
    m <- r$dist_matrix
    # the same partitions from the same distances read back as doubles
    phylip <- sorvaten:::abgd_write_phylip(m)
    from_file <- abgd_routine(phylip, model = model, X = 1)$result
    expect_identical(from_file[c("initial", "recursive", "n_init", "n_rec")],
                     r[c("initial", "recursive", "n_init", "n_rec")], info = model)
    expect_identical(from_file$dist_matrix, m, info = model)
  }
  # a changed copy leaves the result alone, before and after R made the
  # doubles; a saved matrix reads back the same
  m <- r$dist_matrix
  y <- m
  y[1, 2] <- 99
  expect_identical(c(y[1, 2], m[1, 2]), c(99, from_file$dist_matrix[1, 2]))
  expect_identical(unserialize(serialize(m, NULL)), from_file$dist_matrix)
  total <- sum(m)
  z <- m
  z[2, 1] <- -1
  expect_identical(c(z[2, 1], m[2, 1], sum(m)), c(-1, from_file$dist_matrix[2, 1], total))
})

test_that("more distinct distances than two bytes can name read the same in four", {
  # 700 sequences with their own share of changes and of leading gaps: the
  # simple distance takes some 83000 distinct values
  set.seed(3)
  L <- 1500
  root <- sample(c("A", "C", "G", "T"), L, TRUE)
  rows <- vapply(1:700, function(i) {
    s <- root
    hit <- runif(L) < runif(1)
    s[hit] <- sample(c("A", "C", "G", "T"), sum(hit), TRUE)
    s[seq_len(sample(0:1100, 1))] <- "-"
    paste(s, collapse = "")
  }, "")
  path <- abgd_file(c(rbind(paste0(">s", 1:700), rows)))
  r <- abgd_routine(path, model = 3L, steps = 2L, X = 1)$result
  expect_gt(length(unique(as.vector(r$dist_matrix))), 65536)
  from_file <- abgd_routine(sorvaten:::abgd_write_phylip(r$dist_matrix), model = 3L, steps = 2L, X = 1)$result
  expect_identical(from_file[-1], r[-1])
})

test_that("the initial groups are the connected components below the gap", {
  r <- abgd_routine(example_fasta, model = 1L, X = 1)$result
  pairs <- sort(r$dist_matrix[lower.tri(r$dist_matrix)])
  for (s in seq_len(length(r$priors) - 1)) {
    gap <- abgd_ref_find(pairs, r$priors[s], 1)
    expect_identical(r$initial[[s]], abgd_ref_components(r$dist_matrix, gap[1]))
  }
})

test_that("five groups of six: the gap lies after the 75 within-group distances", {
  g <- abgd_groups_dist(rep(6, 5))
  d <- sort(as.vector(g$dist))
  expect_length(d, 435)
  for (P in c(0.001, 0.01, 0.05)) {
    gap <- abgd_ref_find(d, P, 1.5)
    expect_identical(gap[2], 74.5)
    expect_identical(gap[1], (d[75] + d[76]) / 2)
  }
  expect_identical(abgd_ref_find(d, 0.1, 1.5)[2], 435.5)

  path <- tempfile(fileext = ".phy")
  writeLines(c("30", paste(labels(g$dist), apply(matrix(sprintf("%.17g", as.matrix(g$dist)), 30), 1,
                                                 paste, collapse = " "))), path)
  r <- abgd_routine(path, pmin = 0.001, pmax = 0.1, steps = 10L)$result
  m <- length(r$priors)
  expect_identical(m, 10L)
  expect_identical(r$n_init, c(rep(5L, 9), 1L))
  expect_identical(r$initial[[1]], g$group)
  expect_identical(r$recursive[[10]], rep(1L, 30))
})

test_that("a gap must lie above 5.162 times the mean distance below the prior", {
  phylip <- function(g) {
    path <- tempfile(fileext = ".phy")
    n <- length(g$group)
    writeLines(c(n, paste(paste0("x", seq_len(n)), apply(matrix(sprintf("%.17g", as.matrix(g$dist)), n),
                                                          1, paste, collapse = " "))), path)
    path
  }
  # priors 0.02 and 0.03: every within-group distance (about 0.01) lies below them
  # a steep jump from about 0.01 to 0.08: its midpoint (0.045) is below 5.162 * 0.01
  near_groups <- abgd_groups_dist(rep(6, 5), within = 0.01, between = 0.08)
  d <- sort(as.vector(near_groups$dist))
  expect_lt((d[75] + d[76]) / 2, 5.162 * mean(d[1:75]))
  near <- abgd_routine(phylip(near_groups), pmin = 0.02, pmax = 0.03, steps = 2L)$result
  far <- abgd_routine(phylip(abgd_groups_dist(rep(6, 5), within = 0.01, between = 0.15)),
                      pmin = 0.02, pmax = 0.03, steps = 2L)$result
  expect_identical(near$n_init, 1L)
  expect_identical(far$n_init, c(5L, 5L))
})

test_that("data without a gap stop at the first prior", {
  g <- abgd_groups_dist(30, within = 0.05)
  path <- tempfile(fileext = ".phy")
  writeLines(c("30", paste(paste0("x", 1:30), apply(matrix(sprintf("%.17g", as.matrix(g$dist)), 30), 1,
                                                    paste, collapse = " "))), path)
  r <- abgd_routine(path)$result
  expect_identical(r$priors, 0.001)
  expect_identical(r$n_init, 1L)
  expect_identical(r$n_rec, 1L)
  expect_identical(r$initial[[1]], rep(1L, 30))
  expect_identical(r$recursive[[1]], rep(1L, 30))
})

test_that("FASTA errors explain themselves and end with the fatal-error text", {
  cases <- list(
    list(c(">a", "ACGT", ">b", "AC.T"), "other symbol than ATGC-+NMRWSYKVHDBNZ", 1),
    list(c(">a", "ACGT", ">a", "ACGT"), c("seq 1: a and seq 2: a have same name",
                                          "Two seqs found with same name. Exit"), 1),
    list(c(">abc def", "ACGT", ">abc", "ACGT"), "seq 1: abc def has a name included in seq 2: abc", 1),
    list(c(">a", "ACGT", ">b", "ACG"), "FASTA sequences not all same size . Please check your data", 1)
  )
  for (case in cases) {
    run <- abgd_routine(abgd_file(case[[1]]))
    expect_identical(run$error, sprintf("abgd: fatal error (code %d)", case[[3]]))
    for (line in case[[2]]) expect_true(any(grepl(line, run$output, fixed = TRUE)), info = line)
  }
  run <- abgd_routine(abgd_file(c(">one", "A-C-", ">two", "-A-G")))
  expect_identical(run$error, "Sequence one and two have no common site. Distance can't be computed. Bye")
  run <- abgd_routine(abgd_file(c(">a", "ACGT", ">b", "ACGT")), model = 7L)
  expect_identical(run$output, "pb while choosing distance model")
  expect_identical(run$error, "abgd: fatal error (code 1)")
  # longer sequences are compared over the first one's length
  run <- abgd_routine(abgd_file(c(">a", "ACGT", ">b", "ACGTTTTT")), model = 3L)
  expect_identical(run$result$dist_matrix[1, 2], 1 / 5)
  # an empty first sequence is reported, then the pair has no common site
  run <- abgd_routine(abgd_file(c(">a", ">b")), model = 3L)
  expect_true(any(grepl("Quenvel Error 100", run$output, fixed = TRUE)))
  expect_match(run$error, "have no common site")
})

test_that("the routine refuses bad arguments with a clear error", {
  path <- abgd_file(c(">a", "ACGT", ">b", "ACGA"))
  expect_identical(abgd_routine(path, steps = 1L)$error,
                   "abgd: the prior grid needs at least 2 steps (got 1)")
  expect_identical(abgd_routine(file.path(tempdir(), "no-such-file"))$error,
                   sprintf("abgd: cannot open file '%s'", file.path(tempdir(), "no-such-file")))
  expect_error(.Call(sorvaten:::abgd_run_call, path, numeric(0), 0.1, 10L, 1L, 1.5, 2), "^abgd: ")
  expect_error(.Call(sorvaten:::abgd_run_call, 1, 0.001, 0.1, 10L, 1L, 1.5, 2), "^abgd: ")
  expect_error(.Call(sorvaten:::abgd_run_call, path, 0.001, 0.1, 10, 1L, 1.5, 2), "^abgd: ")
})
