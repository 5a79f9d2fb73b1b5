# Newick reading through rmptp_ml: what the readers accept, what they refuse,
# and the nesting limit.

ptp_file <- function(text) {
  path <- tempfile(fileext = ".nwk")
  writeBin(charToRaw(text), path)
  path
}

ptp_ml <- function(path, outgroup = NULL, method = 0L, minbr = 1e-4, crop = 0L, pvalue = 1e-3) {
  .Call(sorvaten:::rmptp_ml, path, "", outgroup, method, minbr, pvalue, 1L, 1, crop)
}

neither <- "mPTP: tree is neither rooted nor unrooted Newick."

test_that("accepted Newick texts give the tips in text order", {
  cases <- list(
    list("(a,b);", c("a", "b")),
    list("(a:1,b:2):0.5;", c("a", "b")),
    list("((a,b),c);", c("a", "b", "c")),
    list("((a,b)90:0.1,c);", c("a", "b", "c")),
    list("(1:0.5,2:0.5);", c("1", "2")),
    list("('a b':1,\"c,d\":2);", c("a b", "c,d")),
    list("('it\\'s':1,(\"x\\\\\":1,'[q];(r)':1):1);", c("it\\'s", "x\\\\", "[q];(r)")),
    list("(1e5:1,(1e5x:1,(12ab:1,(1-2:1,-:1):1):1):1);", c("1e5", "1e5x", "12ab", "1-2", "-")),
    list("(a:-1,(b:1e-3,c:.5):+2E0);", c("a", "b", "c")),
    list("(\n\t(a:1,\r\n b:2)\t:3 ,\r c:4\n)\n;\n", c("a", "b", "c")),
    list("(a\"b:1,c'd:1);", c("a\"b", "c'd")),
    list("(a:1,b:1);'left open", c("a", "b"))
  )
  for (case in cases) {
    res <- ptp_ml(ptp_file(case[[1]]))
    expect_identical(res$assignments$taxon, case[[2]], info = case[[1]])
  }
  # the unrooted reader: (a,(b,c),d) is rooted on the longest tip branch (d)
  res <- ptp_ml(ptp_file("(a:1,(b:1,c:1):1,d:5);"))
  expect_identical(sort(res$assignments$taxon), c("a", "b", "c", "d"))
  expect_identical(res$total_edges, 6L)
  expect_identical(res$assignments$taxon[1], "d")
})

test_that("line breaks and tabs read like the same text on one line", {
  flat <- ptp_ml(ptp_file("((a:0.1,b:0.2):0.7,(c:0.3,d:0.1):0.9);"), method = 1L)
  broken <- ptp_ml(ptp_file("(\r\n(a:0.1,\tb:0.2)\n:0.7,\n(c:0.3,\r\nd:0.1):0.9\n)\n;"), method = 1L)
  expect_identical(broken, flat)
})

test_that("refused Newick texts, missing files and directories", {
  refused <- c("(a b,c);", "(a:x,b);", "(a,b);(c,d);", "(a,b)", "", "((a,b,c),d);", "(a,(b),c);",
               "(a:'1',b);", "((a,b),c", "('a,b);", "(a,b):1:2;", "a;", "(a,b);;", "(a,b,c,d);")
  for (text in refused) expect_error(ptp_ml(ptp_file(text)), neither, fixed = TRUE, info = text)
  expect_error(ptp_ml(file.path(tempdir(), "no-such-tree.nwk")), neither, fixed = TRUE)
  expect_error(ptp_ml(tempdir()), "^mPTP lexer error: ")
})

test_that("brackets and empty quoted labels end the call; the next reading is clean", {
  expect_error(ptp_ml(ptp_file("(a[x],b);")), "mPTP error: Syntax error ([)\n", fixed = TRUE)
  expect_error(ptp_ml(ptp_file("(a,b)];")), "mPTP error: Syntax error (])\n", fixed = TRUE)
  expect_error(ptp_ml(ptp_file("('',b);")), "mPTP error: Empty quoted label ('')\n", fixed = TRUE)
  expect_error(ptp_ml(ptp_file("(a,\"\",c);")), "mPTP error: Empty quoted label (\"\")\n", fixed = TRUE)
  # a reading that failed half-way leaves nothing behind for the next one
  expect_identical(ptp_ml(ptp_file("(a:1,b:1);"))$assignments$taxon, c("a", "b"))
})

test_that("endless or huge input: a clear error, promptly, and a time limit is obeyed", {
  too_long <- "mPTP lexer error: a label or number is longer than 1048576 characters"
  for (text in c(paste0("(", strrep("a", 2^20 + 1), ",b);"), paste0("(a:", strrep("1", 2^20 + 1), ",b);"))) {
    expect_error(ptp_ml(ptp_file(text)), too_long, fixed = TRUE)
  }
  expect_identical(nchar(ptp_ml(ptp_file(paste0("(", strrep("a", 2^20), ",b:1);")))$assignments$taxon), c(1048576L, 1L))
  skip_if_not(file.exists("/dev/zero"))
  elapsed <- system.time({
    setTimeLimit(elapsed = 1, transient = TRUE)
    expect_error(ptp_ml("/dev/zero"), "^mPTP lexer error: |time limit")
    setTimeLimit()
  })[["elapsed"]]
  expect_lt(elapsed, 5)
  elapsed <- system.time(expect_error(ptp("/dev/zero"), "not a tree file \\(it holds NUL bytes\\)"))
  expect_lt(elapsed[["elapsed"]], 5)
})

# Tip branches of length 0 halve the dynamic programme's entries (one per
# counted branch below a node, so quadratic in the depth of a comb): about
# 100 MB for the deepest comb.
comb <- function(levels) {
  paste0(strrep("(t:0,", levels), "t:0", strrep("):0.05", levels), ";")
}

test_that("a right comb of 3331 levels is read and analysed, one of 3332 is refused", {
  deep <- ptp_file(comb(3331))
  res <- ptp_ml(deep, method = 1L)
  expect_length(res$assignments$taxon, 3332L)
  expect_identical(res$edge_count, 3330L)
  expect_error(ptp_ml(ptp_file(comb(3332))), neither, fixed = TRUE)
  # the sampler clones, walks (randomly, from a random start) and releases
  # the deep tree too
  utils::capture.output(
    mc <- .Call(sorvaten:::rmptp_mcmc, deep, "", NULL, 1L, 1e-4, 1e-3, 1L, 5, 0L,
                2000, 1000L, 100, 2L, 0.95, 0L, 1L, 0L))
  expect_length(mc$support$support, 3331L)
  # a left comb costs one parser entry per level; with every branch below
  # minbr the vectors stay small while every walk still goes 9990 levels deep
  left <- paste0(strrep("(", 9990), "t:0.01", strrep(",t:0.02):0.03", 9990), ";")
  res <- ptp_ml(ptp_file(left), minbr = 1)
  expect_length(res$assignments$taxon, 9991L)
  expect_error(ptp_ml(ptp_file(paste0(strrep("(", 9996), "t", strrep(",t)", 9996), ";"))), neither,
               fixed = TRUE)
})
