# The trees delimit() builds: their distances, bit for bit ape's, and the
# choice of the substitution tree by size.

# An alignment of n sequences with every kind of character that ape and the
# kernel treat apart: ambiguity codes, N, '?', gaps; and pairs of sequences
# that share few sites.
awkward_alignment <- function() {
  x <- as.character(ape::read.dna(example_fasta(), format = "fasta"))
  set.seed(3)
  others <- c("n", "-", "?", "r", "y", "k", "m", "s", "w", "b", "d", "h", "v")
  for (i in 1:400) x[sample(nrow(x), 1), sample(ncol(x), 1)] <- sample(others, 1)
  x[1, 1:100] <- "-"                      # ragged ends
  x[2, (ncol(x) - 100):ncol(x)] <- "n"
  x[3, ] <- ifelse(seq_len(ncol(x)) %% 2 == 0, "r", x[3, ])   # half its sites ambiguous
  ape::as.DNAbin(x)
}

test_that("K80 distances from the kernel are ape's with pairwise deletion, bit for bit", {
  example <- ape::read.dna(example_fasta(), format = "fasta")
  cases <- list(example = example, awkward = awkward_alignment(),
                upper_case = ape::as.DNAbin(toupper(as.character(example))))
  if (requireNamespace("spider", quietly = TRUE)) {
    data(dolomedes, package = "spider", envir = environment())
    cases$dolomedes <- dolomedes
  }
  for (name in names(cases)) {
    x <- cases[[name]]
    ours <- sorvaten:::haplotype_distances(x)
    theirs <- ape::dist.dna(x, model = "K80", pairwise.deletion = TRUE)
    expect_identical(as.vector(ours), as.vector(theirs), label = name)
    expect_identical(attr(ours, "Labels"), attr(theirs, "Labels"))
    expect_identical(attr(ours, "Size"), attr(theirs, "Size"))
  }
  # the counts behind the shares, where the compared sites are not all sites
  shares <- sorvaten:::shares_as_counts(c(3 / 7, 0, 1, 2 / 650), c(1 / 7, 0, 1, 1 / 325), 650)
  expect_identical(shares$d / shares$sites, c(3 / 7, 0, 1, 2 / 650))
  expect_identical(shares$v / shares$sites, c(1 / 7, 0, 1, 1 / 325))
})

test_that("pairs without a K80 distance are named, as before", {
  bases <- function(s) strsplit(s, "")[[1]]
  cases <- list(
    list(rbind(a = bases("acgtnnnn"), b = bases("nnnnacgt"), c = bases("acgtacgt")),
         "the distance between 'a' and 'b' is NaN; the two sequences share no compared site"),
    # transversions at half the sites or more: 1 - 2Q <= 0
    list(rbind(a = bases("aaaaaaaa"), b = bases("ccccaaaa"), c = bases("aaaaaaac")),
         "the distance between 'a' and 'b' is (NaN|Inf)"))
  for (case in cases) {
    x <- ape::as.DNAbin(case[[1]])
    expect_error(ultrametric_tree(x), case[[2]])
    expect_error(delimit(x, methods = "PTP", verbose = FALSE), case[[2]])
  }
})

test_that("the substitution tree is neighbour joining up to 2000 haplotypes and UPGMA above", {
  h <- collapse_haplotypes(example_fasta())
  d <- ape::dist.dna(h$alignment, model = "K80", pairwise.deletion = TRUE)
  nj <- ape::nj(d)
  nj$edge.length <- pmax(nj$edge.length, 0)
  expect_equal(substitution_tree(h), nj)
  expect_equal(substitution_tree(d, method = "nj"), nj)
  expect_identical(substitution_tree(h, method = "upgma"), ultrametric_tree(h))
  expect_error(substitution_tree(h, method = "fastme"), "`method` must be one of \"auto\", \"nj\", \"upgma\"")
  expect_identical(sorvaten:::substitution_method(2000)$method, "nj")
  expect_identical(sorvaten:::substitution_method(2001)$method, "upgma")
  expect_match(sorvaten:::substitution_method(2001)$why, "2001 haplotypes")
})

test_that("delimit() says which trees it built and why, in the result, the progress and the script", {
  res <- delimit(example_fasta(), methods = c("GMYC", "PTP"), verbose = FALSE)
  expect_identical(names(res$trees$how), c("ultrametric", "substitution"))
  expect_match(res$trees$how[["substitution"]], "^neighbour joining \\(43 haplotypes, at most 2000\\)")
  expect_match(res$trees$how[["substitution"]], "rooted at its midpoint$")
  expect_true(ape::is.rooted(res$trees$substitution))
  expect_true(any(grepl('substitution_tree(haplotypes, method = "nj", root = "midpoint")', res$code, fixed = TRUE)))
  expect_true(any(grepl("# substitution tree: neighbour joining (43 haplotypes", res$code, fixed = TRUE)))
  # a user's tree is used as given, and said so
  tree <- ape::read.tree(system.file("extdata", "example_tree.nwk", package = "sorvaten"))
  given <- delimit(example_fasta(), methods = c("GMYC", "PTP"), tree = tree, verbose = FALSE)
  expect_identical(given$trees$how[["substitution"]], "the tree given as `tree`")
  expect_false(any(grepl("substitution_tree", given$code)))

  shown <- testthat::capture_messages(delimit(example_fasta(), methods = c("ABGD", "GMYC", "mPTP"),
                                              verbose = TRUE))
  expect_true(any(grepl(paste("^delimit: trees done \\([0-9.]+ s\\): UPGMA of the haplotypes' K80 distances",
                              "for GMYC and bGMYC; neighbour joining \\(43 haplotypes, at most 2000\\), rooted at",
                              "its midpoint for",
                              "PTP and mPTP; [0-9]+% done"), shown)))
  done <- grep(" done ", shown, value = TRUE)
  shares <- as.numeric(sub(".*; ([0-9]+)% done, about .* left\n$", "\\1", done[-1]))
  expect_false(anyNA(shares))
  expect_true(all(diff(shares) >= 0) && shares[length(shares)] == 100)
  expect_match(done[length(done)], "100% done, about 0 s left")
})

test_that("the time left reads in seconds, minutes or hours", {
  cases <- list(list(0.25, 40.4, "25% done, about 40 s left"),
                list(0.5, 130, "50% done, about 2 min 10 s left"),
                list(0.999, 7325, "99% done, about 2 h 2 min left"))
  for (case in cases) expect_identical(sorvaten:::progress_text(case[[1]], case[[2]]), case[[3]])
})

test_that("the midpoint root halves the longest path between two tips, as phangorn's does", {
  set.seed(7)
  for (n in c(3L, 4L, 17L, 60L)) {
    tree <- ape::rtree(n, rooted = FALSE)
    rooted <- sorvaten:::midpoint_root(tree)
    expect_true(ape::is.rooted(rooted))
    expect_equal(sum(rooted$edge.length), sum(tree$edge.length))
    depth <- ape::node.depth.edgelength(rooted)[seq_len(n)]
    # the two deepest tips lie on either side of the root, at equal depth
    longest <- max(ape::cophenetic.phylo(tree))
    expect_equal(max(depth), longest / 2)
    if (requireNamespace("phangorn", quietly = TRUE)) {
      theirs <- ape::node.depth.edgelength(phangorn::midpoint(tree))[seq_len(n)]
      expect_equal(sort(depth), sort(theirs))
    }
  }
  h <- collapse_haplotypes(example_fasta())
  expect_true(ape::is.rooted(substitution_tree(h, root = "midpoint")))
  expect_false(ape::is.rooted(substitution_tree(h)))
})
