# Adjusted Rand index from the four pair counts (Steinley 2004, eq. 5): an
# independent route from the contingency-table form of the package.
pair_count_ari <- function(x, y) {
  pairs <- utils::combn(length(x), 2)
  same_x <- x[pairs[1, ]] == x[pairs[2, ]]
  same_y <- y[pairs[1, ]] == y[pairs[2, ]]
  a <- sum(same_x & same_y)
  b <- sum(same_x & !same_y)
  c <- sum(!same_x & same_y)
  d <- sum(!same_x & !same_y)
  2 * (a * d - b * c) / ((a + b) * (b + d) + (a + c) * (c + d))
}

test_that("the adjusted Rand index matches hand-computed values", {
  ari <- sorvaten:::adjusted_rand_of
  # a = {1,2}{3,4}, b = {1,2,3}{4}: 1 pair together in both; rows 2, cols 3,
  # of 6 pairs; expected 2 * 3 / 6 = 1, maximum (2 + 3) / 2 = 2.5: (1 - 1) / 1.5
  expect_equal(ari(c(1, 1, 2, 2), c(1, 1, 1, 2)), 0)
  # a = {1,2,3}{4,5,6}, b = {1,2}{3,4}{5,6}: together 2, rows 6, cols 3 of 15;
  # expected 6 * 3 / 15 = 1.2, maximum 4.5: 0.8 / 3.3
  expect_equal(ari(c(1, 1, 1, 2, 2, 2), c(1, 1, 2, 2, 3, 3)), 8 / 33)
  # a = {1,2}{3,4}, b = {1,3}{2,4}: nothing together; expected 2 * 2 / 6 = 2/3,
  # maximum 2: -2/3 / (4/3)
  expect_equal(ari(c(1, 1, 2, 2), c(1, 2, 1, 2)), -0.5)
  # one species against single samples: nothing in common beyond chance
  expect_equal(ari(rep(1, 5), 1:5), 0)
  # identical partitions, including the two whose correction is 0 / 0
  expect_equal(ari(1:5, 5:1), 1)
  expect_equal(ari(rep(1, 5), rep(2, 5)), 1)
  expect_equal(ari(c(1, 1, 2), c(5, 5, 3)), 1)
  expect_equal(ari(1, 1), 1)
})

test_that("the adjusted Rand index agrees with the pair-counting form", {
  set.seed(11)
  for (i in 1:30) {
    n <- sample(3:40, 1)
    x <- sample(sample(1:8, 1), n, replace = TRUE)
    y <- sample(sample(1:8, 1), n, replace = TRUE)
    if (length(unique(x)) == 1 && length(unique(y)) == 1) next
    expect_equal(sorvaten:::adjusted_rand_of(x, y), pair_count_ari(x, y))
  }
})

test_that("match ratio counts species recovered exactly", {
  reference <- c(a = "X", b = "X", c = "X", d = "Y", e = "Y", f = "Z")
  exact <- frame_of(c(a = 1, b = 1, c = 1, d = 2, e = 2, f = 3))
  split <- frame_of(c(a = 1, b = 1, c = 1, d = 2, e = 3, f = 4))
  lumped <- frame_of(c(a = 1, b = 1, c = 1, d = 1, e = 1, f = 1))
  x <- delimitations(exact = exact, split = split, lumped = lumped)
  got <- match_ratio(x, reference)
  expect_identical(got$method, c("exact", "split", "lumped"))
  expect_identical(got$species, c(3L, 4L, 1L))
  expect_identical(got$reference_species, c(3L, 3L, 3L))
  expect_identical(got$matched, c(3L, 2L, 0L))
  # split: {a,b,c} and {f} recovered, 2 * 2 / (3 + 4)
  expect_equal(got$match_ratio, c(1, 4 / 7, 0))
  # the reference as a data frame, in another order, with a sample x lacks
  ref_frame <- data.frame(label = c("zz", rev(names(reference))), species = c("W", rev(reference)))
  expect_message(with_extra <- match_ratio(x, ref_frame), "1 label is not among the samples, so left out: 'zz'")
  expect_identical(with_extra, got)
})

test_that("match ratio takes a single result and refuses a reference that names no sample", {
  fit <- fake_result("PTP", c("a", "b", "c"), c(1, 1, 2))
  got <- match_ratio(fit, c(a = 1, b = 1, c = 1))
  expect_identical(got$method, "PTP")
  expect_equal(got$match_ratio, 0)
  expect_equal(match_ratio(frame_of(c(a = 1, b = 2)), c(a = 1, b = 2))$match_ratio, 1)
  expect_error(match_ratio(fit, c(z = 1)), "names a species for none of the 3 samples")
  expect_error(match_ratio(fit, c(a = NA, b = "")), "names no species: every species is missing or blank")
  expect_error(match_ratio(fit, 1:3), "named by sample label")
})

test_that("agreement gives symmetric tables of both scores", {
  a <- c(s1 = 1, s2 = 1, s3 = 2, s4 = 2)
  b <- c(s1 = 1, s2 = 1, s3 = 2, s4 = 3)
  c <- c(s1 = 1, s2 = 2, s3 = 1, s4 = 3)
  g <- agreement(delimitations(a = a, b = b, c = c))
  # a and b: 1 pair together in both; rows 2, cols 1 of 6 pairs; expected
  # 2 * 1 / 6 = 1/3, maximum 1.5: (2/3) / (7/6)
  expect_equal(g$adjusted_rand["a", "b"], 4 / 7)
  expect_equal(unname(g$adjusted_rand), matrix(c(1, 4 / 7, pair_count_ari(a, c), 4 / 7, 1,
                                                 pair_count_ari(b, c), pair_count_ari(a, c),
                                                 pair_count_ari(b, c), 1), 3))
  # a and b share {s1,s2}: 2 * 1 / (2 + 3); b and c share {s4}: 2 * 1 / (3 + 3)
  expect_equal(unname(g$match_ratio), matrix(c(1, 0.4, 0, 0.4, 1, 1 / 3, 0, 1 / 3, 1), 3))
  expect_identical(dimnames(g$match_ratio), list(c("a", "b", "c"), c("a", "b", "c")))
  pairs <- as.data.frame(g)
  expect_identical(paste(pairs$method_1, pairs$method_2), c("a b", "a c", "b c"))
  expect_equal(pairs$match_ratio, c(0.4, 0, 1 / 3))
  expect_equal(pairs$adjusted_rand, c(4 / 7, pair_count_ari(a, c), pair_count_ari(b, c)))
  expect_error(agreement(a), "delimitations\\(\\)")
})

test_that("agreement prints every cell to the same number of decimals", {
  g <- agreement(delimitations(a = c(s1 = 1, s2 = 1, s3 = 2, s4 = 2), b = c(s1 = 1, s2 = 1, s3 = 2, s4 = 3),
                               c = c(s1 = 1, s2 = 2, s3 = 3, s4 = 4)))
  out <- capture.output(print(g))
  cells <- unlist(strsplit(trimws(sub("^[abc] ", "", grep("^[abc] ", out, value = TRUE))), " +"))
  expect_true(all(grepl("^-?[0-9]\\.[0-9]{2}$", cells)))
  expect_true(all(grepl("^-?[0-9]\\.[0-9]{3}$", unlist(strsplit(trimws(sub("^[abc] ", "", grep("^[abc] ", capture.output(print(g, digits = 3)), value = TRUE))), " +")))))
})

test_that("samples without a known species are compared only where named, and counted", {
  # species 1 = a, b; species 2 = c, d; e and f unnamed (absent, NA or blank)
  delimited <- frame_of(c(a = 1, b = 1, c = 2, d = 2, e = 2, f = 3))
  cases <- list(
    list(c(a = "x", b = "x", c = "y", d = "y"), 2L),
    list(c(a = "x", b = "x", c = "y", d = "y", e = NA, f = ""), 2L),
    list(data.frame(label = c("a", "b", "c", "d", "e"), species = c("x", "x", "y", "y", " ")), 2L))
  for (case in cases) {
    got <- suppressMessages(match_ratio(delimited, case[[1]]))
    # on a..d both species are recovered: e does not spoil species 2, and f's
    # species, with no named sample, is not counted
    expect_identical(got$matched, case[[2]])
    expect_equal(got$match_ratio, 1)
    expect_identical(got$unnamed, 2L)
  }
  # a wrong grouping of named samples still counts against the method
  expect_equal(match_ratio(frame_of(c(a = 1, b = 2, c = 2, d = 2, e = 1)), c(a = "x", b = "x", c = "y", d = "y"))$match_ratio, 0)
})

test_that("delimit() with a partial reference: the summary says how many samples are unnamed, and a selection of it prints", {
  truth <- utils::read.csv(system.file("extdata", "example_species.csv", package = "sorvaten"))
  partial <- stats::setNames(truth$species, truth$label)[-(1:5)]
  res <- suppressMessages(delimit(system.file("extdata", "example.fasta", package = "sorvaten"),
                                  methods = "ABGD", reference = partial, verbose = FALSE))
  expect_output(print(summary(res)), "match_ratio: on the named samples only (5 samples without a known species)",
                fixed = TRUE)
  expect_output(print(summary(res)[, c("method", "species", "verdict")]), "ABGD")
})
