# Consensus by its definition: count the methods for every pair of samples,
# link the pairs with at least k, and follow links to the connected groups.
brute_consensus <- function(species, k) {
  n <- nrow(species)
  votes <- Reduce(`+`, lapply(seq_len(ncol(species)), function(j) outer(species[, j], species[, j], "==")))
  linked <- votes >= k
  group <- rep(NA_integer_, n)
  for (start in seq_len(n)) {
    if (!is.na(group[start])) next
    reached <- start
    repeat {
      more <- setdiff(which(colSums(linked[reached, , drop = FALSE]) > 0), reached)
      if (length(more) == 0L) break
      reached <- c(reached, more)
    }
    group[reached] <- start
  }
  match(group, unique(group))
}

test_that("the consensus follows the majority, through chains of links", {
  # five samples, three methods:
  #   A: {a,b,c}{d,e}   B: {a,b}{c,d,e}   C: {a}{b,c}{d}{e}
  # with 2 of 3: a-b (A,B), b-c (A,C), c-d? only B; d-e (A,B): {a,b,c}{d,e}
  x <- delimitations(A = c(a = 1, b = 1, c = 1, d = 2, e = 2),
                     B = c(a = 1, b = 1, c = 2, d = 2, e = 2),
                     C = c(a = 1, b = 2, c = 2, d = 3, e = 4))
  cons <- consensus_delimitation(x)
  expect_identical(cons$min_agree, 2L)
  expect_identical(cons$delimitation,
                   data.frame(label = c("a", "b", "c", "d", "e"), species = c(1L, 1L, 1L, 2L, 2L)))
  expect_identical(cons$n_species, 2L)
  expect_identical(cons$method, "consensus")
  tab <- cons$species_table
  expect_identical(tab$size, c(3L, 2L))
  expect_equal(tab$methods_exact, c(1, 1))
  expect_identical(tab$methods, c("A", "A"))
  # {a,b,c}: pairs ab (A,B), ac (A), bc (A,C) = 5 of 3 * 3; {d,e}: A, B of 3
  expect_equal(tab$support, c(5 / 9, 2 / 3))
  # one method suffices: everything B or A joins is linked, and c joins d
  expect_identical(consensus_delimitation(x, 1)$delimitation$species, rep(1L, 5))
  # all three: only what every method joins, nothing here
  expect_identical(consensus_delimitation(x, 3)$delimitation$species, 1:5)
  expect_identical(as.data.frame(cons), cons$delimitation)
})

test_that("min_agree is checked", {
  x <- delimitations(A = c(a = 1, b = 2), B = c(a = 1, b = 1))
  for (bad in list(0, 3, 1.5, NA, "2", c(1, 2))) {
    expect_error(consensus_delimitation(x, bad), "`min_agree` must be")
  }
  # two methods: the default majority is both
  expect_identical(consensus_delimitation(x)$min_agree, 2L)
  expect_error(consensus_delimitation(list()), "delimitations\\(\\)")
})

test_that("both routes of the consensus agree with the definition", {
  set.seed(5)
  for (i in 1:40) {
    n <- sample(2:30, 1)
    m <- sample(1:6, 1)
    # species drawn around a common truth, so that the methods partly agree
    truth <- sample(sample(1:6, 1), n, replace = TRUE)
    species <- sapply(seq_len(m), function(j) {
      s <- truth
      moved <- stats::runif(n) < 0.3
      s[moved] <- sample(1:8, sum(moved), replace = TRUE)
      s
    })
    species <- matrix(species, n)
    x <- do.call(delimitations, stats::setNames(lapply(seq_len(m), function(j) {
      stats::setNames(species[, j], paste0("s", seq_len(n)))
    }), paste0("m", seq_len(m))))
    table <- as.matrix(x$table[x$methods])
    for (k in seq_len(m)) {
      expected <- brute_consensus(species, k)
      for (route in c("subsets", "pairs")) {
        expect_identical(sorvaten:::agreeing_groups(table, k, route), expected,
                         info = sprintf("case %d, k = %d, route %s", i, k, route))
      }
      expect_true(same_groups(consensus_delimitation(x, k)$delimitation$species, expected))
    }
  }
})

test_that("the consensus of thousands of samples needs no pass over all pairs", {
  # one method lumps 6000 samples, the others split them into pairs and
  # single samples: 18 million pairs share the lump, and only the 3000 pairs
  # that the second method also joins have a majority
  n <- 6000
  labels <- paste0("s", seq_len(n))
  x <- delimitations(lump = stats::setNames(rep(1, n), labels),
                     pairs = stats::setNames((seq_len(n) + 1) %/% 2, labels),
                     single = stats::setNames(seq_len(n), labels))
  elapsed <- system.time(cons <- consensus_delimitation(x))[["elapsed"]]
  expect_identical(cons$delimitation$species, (seq_len(n) + 1L) %/% 2L)
  expect_lt(elapsed, 10)
  expect_identical(consensus_delimitation(x, 1)$n_species, 1L)
})

test_that("print reports the threshold and how the methods match the species", {
  x <- delimitations(A = c(a = 1, b = 1, c = 2), B = c(a = 1, b = 1, c = 1), C = c(a = 1, b = 2, c = 3))
  out <- capture.output(print(consensus_delimitation(x)))
  expect_match(out[1], "3 methods' best splits \\(A, B, C\\): samples together when at least 2 agree")
  expect_match(out[2], "no method carries a test of its own: the majority of the best splits")
  expect_true(any(grepl("samples: 3, species: 2", out)))
  expect_true(any(grepl("2 of 3 methods: 1", out)))
})

test_that("unknown arguments are refused by name", {
  expect_error(consensus_delimitation(delimitations(one = c(a = 1, b = 2)), p = 0.5), "unknown argument `p`")
})

test_that("no export shares a name with an export of ape, phangorn or stats", {
  ours <- getNamespaceExports("sorvaten")
  for (pkg in c("ape", "phangorn", "stats", "base", "graphics", "utils")) {
    if (!requireNamespace(pkg, quietly = TRUE)) next
    clash <- intersect(ours, getNamespaceExports(pkg))
    expect(length(clash) == 0L, sprintf("sorvaten exports %s, as %s does", paste(clash, collapse = ", "), pkg))
  }
})
