# The co-assignment of many delimitations, against its definition: the
# weighted share of delimitations that put two samples in one species.
test_that("co-assignment equals the weighted share of delimitations that join each pair", {
  set.seed(4)
  for (case in 1:6) {
    n <- c(1L, 2L, 7L, 30L, 30L, 60L)[case]
    k <- c(1L, 3L, 5L, 8L, 4L, 10L)[case]
    species <- matrix(sample.int(max(1L, n %/% 3L), n * k, replace = TRUE), n)
    weights <- if (case %% 2) rep(1, k) else sample(0:5, k, replace = TRUE)
    if (sum(weights) == 0) weights[1] <- 1
    labels <- paste0("x", seq_len(n))
    expected <- Reduce(`+`, lapply(seq_len(k), function(j) weights[j] * outer(species[, j], species[, j], "=="))) /
      sum(weights)
    dimnames(expected) <- list(labels, labels)
    expect_equal(sorvaten:::coassignment_matrix(species, labels, weights), expected, tolerance = 1e-15,
                 info = paste("case", case))
  }
})

# A chain's delimitations: each merges some species of the one before, or
# repeats it, as the thresholds of a GMYC chain do; a sample may be missing
# from some (NA). Species that last over many columns are added once.
test_that("co-assignment of delimitations that share species is the same", {
  set.seed(9)
  definition <- function(species, weights) {
    Reduce(`+`, lapply(seq_len(ncol(species)), function(j) {
      same <- outer(species[, j], species[, j], "==")
      same[is.na(same)] <- FALSE
      weights[j] * same
    })) / sum(weights)
  }
  for (case in 1:8) {
    n <- c(2L, 5L, 12L, 40L, 40L, 40L, 25L, 60L)[case]
    k <- c(3L, 6L, 10L, 12L, 12L, 15L, 20L, 30L)[case]
    s <- seq_len(n)
    columns <- vector("list", k)
    for (j in seq_len(k)) {
      if (j > 1 && runif(1) < 0.7) {          # merge a few species into others
        from <- sample(unique(s), max(1L, length(unique(s)) %/% 4L))
        s[s %in% from] <- sample(unique(s), 1L)
      }
      column <- s
      if (case %% 3 == 0) column[sample(n, 1L)] <- NA
      if (case == 5) column <- column * 1000L  # ids that are not 1..n
      if (case == 7) column <- as.double(column)
      columns[[j]] <- column
    }
    species <- do.call(cbind, columns)
    weights <- if (case %% 2) sample(0:4, k, replace = TRUE) else rep(1, k)
    if (sum(weights) == 0) weights[1] <- 1
    labels <- paste0("x", seq_len(n))
    expected <- definition(species, weights)
    dimnames(expected) <- list(labels, labels)
    expect_identical(sorvaten:::coassignment_matrix(species, labels, weights), expected,
                     info = paste("case", case))
  }
})

test_that("a co-assignment kept through the haplotypes reads as the samples' matrix everywhere", {
  # 5 haplotypes, 12 samples in a shuffled order
  set.seed(4)
  h <- matrix(runif(25), 5, 5)
  h <- (h + t(h)) / 2
  diag(h) <- 1
  dimnames(h) <- list(paste0("h", 1:5), paste0("h", 1:5))
  of <- c(1, 1, 2, 3, 3, 3, 4, 5, 5, 2, 4, 1)
  labels <- paste0("s", sample(12))
  full <- sorvaten:::coassignment_of_samples(h, of, labels)
  kept <- sorvaten:::coassignment_of_samples(h, of, labels, limit = 0)
  expect_true(is.matrix(full))
  expect_s3_class(kept, "sample_coassignment")
  expect_identical(dim(kept), c(12L, 12L))
  expect_identical(as.matrix(kept), full)
  expect_identical(kept[labels[3:1], 5], full[labels[3:1], 5])
  expect_output(print(kept), "12 samples, kept as that of their 5 haplotypes")

  species <- data.frame(label = labels, species = c(1, 1, 2, 2, 3, 3, 3, 4, 4, 2, 5, 1))
  a <- delimitations(m = species, support = list(m = full))
  b <- delimitations(m = species, support = list(m = kept))
  expect_s3_class(b$support$m, "sample_coassignment")
  expect_identical(as.matrix(b$support$m), a$support$m)
  expect_equal(sorvaten:::species_support(b$support$m, b$table$m),
               sorvaten:::species_support(a$support$m, a$table$m), tolerance = 1e-12)
  # the SPART scores
  files <- c(tempfile(), tempfile())
  write_spart(a, files[1], project = "p")
  write_spart(b, files[2], project = "p")
  expect_equal(read_spart(files[2]), read_spart(files[1]), tolerance = 1e-12)
  expect_error(delimitations(m = species, support = list(m = sorvaten:::coassignment_of_samples(h * 2, of, labels, 0))),
               "shares between 0 and 1")
})
