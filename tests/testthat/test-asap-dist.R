test_that("site comparison rules", {
  cases <- list(
    list(c("ACGT", "acgt"), 0),
    list(c("AR", "AG"), 0),       # R includes G
    list(c("AR", "AC"), 0.5),
    list(c("R", "Y"), 1),         # complementary two-base codes
    list(c("R", "K"), 0),
    list(c("B", "D"), 0),
    list(c("M", "K"), 1),
    list(c("W", "S"), 1),
    list(c("AN", "CN"), 1),       # one compared site, one difference
    list(c("NN", "NN"), 1),       # nothing compared
    list(c("U", "T"), 1),         # U is not T
    list(c("U", "R"), 0),
    list(c("A-", "AC"), 0),       # gap site left out
    list(c("--A", "++A"), 2),     # gap against plus: missing and different
    list(c("A?", "A."), 0),
    list(c("GGGG", "GGTA"), 0.5)
  )
  for (case in cases) {
    expect_equal(asap_dist(case[[1]]), case[[2]], info = paste(case[[1]], collapse = " / "))
    expect_equal(asap_dist(rev(case[[1]])), case[[2]], info = "symmetric")
  }
})

test_that("pairs come in the row order of the lower triangle", {
  d <- asap_dist(c("AAAA", "CAAA", "CCCA"))
  expect_equal(d, c(0.25, 0.75, 0.5))  # d(1,0), d(2,0), d(2,1)
})

test_that("empty and degenerate inputs", {
  expect_identical(.Call(sorvaten:::asap_dist_call, integer(0), 0L, 5L), double(0))
  expect_identical(.Call(sorvaten:::asap_dist_call, utf8ToInt("ACGTA"), 1L, 5L), double(0))
  expect_identical(.Call(sorvaten:::asap_dist_call, integer(0), 3L, 0L), rep(1, 3))
  expect_identical(.Call(sorvaten:::asap_dist_call, integer(0), 4L, -2L), rep(1, 6))
})

test_that("agrees with ape's raw distance on bases, N and gaps", {
  set.seed(11)
  n <- 15
  L <- 80
  chars <- matrix(sample(c("a", "c", "g", "t", "n", "-"), n * L, replace = TRUE,
                         prob = c(0.23, 0.23, 0.23, 0.23, 0.04, 0.04)), n)
  rownames(chars) <- paste0("s", seq_len(n))
  ours <- asap_dist(apply(chars, 1, paste, collapse = ""))
  ape_d <- as.matrix(ape::dist.dna(ape::as.DNAbin(chars), model = "raw", pairwise.deletion = TRUE))
  expect_equal(ours, pair_vector(ape_d), tolerance = 1e-14)
})

test_that("bad arguments are refused with clear errors", {
  codes <- utf8ToInt("ACGTACGT")
  expect_error(.Call(sorvaten:::asap_dist_call, codes, -1L, 4L), "^asap: .*must not be negative")
  expect_error(.Call(sorvaten:::asap_dist_call, codes, 65537L, 4L), "^asap: at most 65536 sequences")
  expect_error(.Call(sorvaten:::asap_dist_call, codes, 3L, 4L), "^asap: .*fewer than n \\* L")
  expect_error(.Call(sorvaten:::asap_dist_call, c(65L, 300L), 2L, 1L), "^asap: sequence code 300 .*outside 0-255")
  expect_error(.Call(sorvaten:::asap_dist_call, c(65L, -1L), 2L, 1L), "^asap: sequence code -1")
  expect_error(.Call(sorvaten:::asap_dist_call, as.double(codes), 2L, 4L), "^asap: .*integer vector")
  expect_error(.Call(sorvaten:::asap_dist_call, codes, NA_integer_, 4L), "^asap: .*must not be NA")
  # without sites no code backs n, while the answer grows with n^2 (8 GiB here)
  expect_error(.Call(sorvaten:::asap_dist_call, integer(0), 46341L, 0L),
               "^asap: at most 1000 sequences without sites \\(L = 0\\)")
  expect_identical(.Call(sorvaten:::asap_dist_call, integer(0), 1000L, 0L), rep(1, 1000 * 999 / 2))
})
