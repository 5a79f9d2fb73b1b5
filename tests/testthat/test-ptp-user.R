# ptp(): inputs, label handling, outgroups, support values and methods.

example_path <- system.file("extdata", "example_tree.nwk", package = "sorvaten")
example_tree <- ape::read.tree(example_path)

test_that("ptp() on the bundled tree matches the routine and the true species closely", {
  fit <- ptp(example_tree, method = "multi")
  expect_s3_class(fit, "ptp")
  df <- as.data.frame(fit)
  expect_named(df, c("label", "species"))
  expect_type(df$species, "integer")
  expect_setequal(df$label, example_tree$tip.label)
  raw <- .Call(sorvaten:::rmptp_ml, example_path, "", NULL, 1L, 1e-4, 1e-3, 1L, 1, 0L)
  expect_identical(fit$n_species, raw$n_species)
  expect_equal(fit$best_logl, raw$best_logl, tolerance = 1e-12)
  # in the tree's tip order, species numbered by first appearance
  expect_identical(df$label, example_tree$tip.label)
  expect_true(same_partition(df$species, raw$assignments$species[match(df$label, raw$assignments$taxon)]))
  expect_identical(df$species, match(df$species, unique(df$species)))
  # the same result from the file path
  expect_identical(as.data.frame(ptp(example_path, method = "multi")), df)
  truth <- utils::read.csv(system.file("extdata", "example_species.csv", package = "sorvaten"))
  agree <- table(df$species, truth$species[match(df$label, truth$label)])
  expect_gte(sum(apply(agree, 1, max)), 55)
})

test_that("any tip label survives the round trip through the Newick file", {
  tree <- ape::read.tree(text = "((a:0.1,b:0.12):0.6,((c:0.05,d:0.1):0.02,e:0.08):0.7);")
  tree$tip.label <- c("it's a tip", "x(1),y:2;", "[note]", "\"q\"", "")
  fit <- ptp(tree)
  expect_identical(fit$delimitation$label, tree$tip.label)
  expect_identical(fit$ml_delimitation$species, c(1L, 1L, 2L, 2L, 2L))
})

test_that("a failed test delimits one species and keeps the best delimitation", {
  tree <- ape::read.tree(text = "((a:0.1,b:0.1):0.5,(c:0.1,d:0.1):0.5);")
  fit <- ptp(tree)
  expect_false(fit$significant)
  expect_identical(fit$delimitation$species, rep(1L, 4))
  expect_identical(fit$ml_delimitation$species, c(1L, 1L, 2L, 2L))
  expect_output(print(fit), "not better than one species")
})

test_that("outgroups root unrooted trees and crop", {
  unrooted <- ape::unroot(example_tree)
  out <- c("seq01", "seq02", "seq03", "seq04", "seq05", "seq06", "seq07", "seq08", "seq09", "seq10")
  kept <- ptp(unrooted, method = "multi", outgroup = out)
  expect_identical(nrow(kept$delimitation), 60L)
  cropped <- ptp(unrooted, method = "multi", outgroup = out, crop = TRUE)
  expect_false(any(out %in% cropped$delimitation$label))
  expect_identical(nrow(cropped$delimitation), 50L)
  expect_error(ptp(unrooted, outgroup = c("seq01", "seq20")), "outgroup not found or is not a monophyletic")
  expect_error(ptp(example_tree, outgroup = "nope"), "`outgroup`: not tip labels of `tree`: nope")
  expect_error(ptp(example_tree, crop = TRUE), "`crop = TRUE` needs an `outgroup`")
})

test_that("support values land on the right nodes and repeat with the seed", {
  fit <- ptp(example_tree, method = "multi", support = TRUE, seed = 5, n_iter = 20000,
             burnin = 2000)
  expect_identical(fit$support$node, 61:119)
  raw <- utils::capture.output(
    mc <- .Call(sorvaten:::rmptp_mcmc, example_path, "", NULL, 1L, 1e-4, 1e-3, 1L, 5, 0L,
                20000, 100000L, 2000, 2L, 0.95, 0L, 0L, 1L))
  # post-order of the rooted tree against ape's node numbers
  children <- split(example_tree$edge[, 2], example_tree$edge[, 1])
  post <- integer()
  visit <- function(v) {
    if (v <= 60L) return()
    for (k in children[[as.character(v)]]) visit(k)
    post <<- c(post, v)
  }
  visit(61L)
  expect_equal(fit$support$support[post - 60L], mc$support$support)
  expect_identical(fit$support_tree$node.label, formatC(fit$support$support, format = "f", digits = 3))
  expect_identical(nrow(fit$asv), 2L)
  again <- ptp(example_tree, method = "multi", support = TRUE, seed = 5, n_iter = 20000,
               burnin = 2000)
  expect_identical(again$support, fit$support)
  set.seed(11)
  a <- ptp(example_tree, support = TRUE, n_iter = 5000, burnin = 0)
  set.seed(11)
  b <- ptp(example_tree, support = TRUE, n_iter = 5000, burnin = 0)
  expect_error(ptp(example_tree, support = TRUE, n_iter = 100, burnin = 100),
               "`burnin` must be smaller than `n_iter`")
  expect_identical(a$seed, b$seed)
  expect_identical(a$support, b$support)
  # cropped nodes have no support; the new root of an unrooted tree is dropped
  unrooted <- ape::unroot(example_tree)
  out <- c("seq01", "seq02", "seq03", "seq04", "seq05", "seq06", "seq07", "seq08", "seq09", "seq10")
  cropped <- ptp(unrooted, support = TRUE, outgroup = out, crop = TRUE, seed = 1, n_iter = 5000,
                 burnin = 100)
  expect_identical(sum(is.na(cropped$support$support)), 10L)
})

test_that("print, summary and plot describe the result", {
  fit <- ptp(example_tree, method = "multi", support = TRUE, seed = 2, n_iter = 5000,
             burnin = 500)
  expect_output(print(fit), "mPTP \\(one coalescent rate per species\\) delimitation of 60 tips")
  expect_output(print(fit), "species: 9")
  s <- summary(fit)
  expect_s3_class(s, "summary.ptp")
  expect_identical(sum(s$species_sizes), 60L)
  expect_output(print(s), "tips per species")
  pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_invisible(plot(fit))
  expect_invisible(plot(ptp(example_tree)))
})

test_that("arguments are checked and named in the errors", {
  expect_error(ptp(42), "ptp(): `tree` must be a phylo tree, a multiPhylo set of trees, or the path",
               fixed = TRUE)
  expect_error(ptp(example_tree, method = "other"), "`method` must be one of")
  expect_error(ptp(example_tree, minbr = "a"), "`minbr` must be a single number")
  expect_error(ptp(example_tree, alpha = 2), "`alpha` must be a number in")
  expect_error(ptp(example_tree, crop = NA), "`crop` must be TRUE or FALSE")
  expect_error(ptp(example_tree, seed = 1.5), "`seed` must be a single whole number")
  expect_error(ptp(example_tree, support = TRUE, report_every = 0), "`report_every` must be a whole number")
  expect_error(ptp(example_tree, support = TRUE, runs = 0), "`runs` must be a whole number")
  expect_error(ptp(example_tree, support = TRUE, start = "x"), "`start` must be one of")
  no_lengths <- example_tree
  no_lengths$edge.length <- NULL
  expect_error(ptp(no_lengths), "`tree` must have branch lengths")
  multi <- ape::di2multi(example_tree, tol = 0.001)
  expect_error(ptp(multi), "`tree` must be binary")
  bad <- example_tree
  bad$edge.length[3] <- NA
  expect_error(ptp(bad), "`tree` has missing or infinite branch lengths")
  expect_error(ptp(example_tree, outgroup = 3), "`outgroup` must be NULL or a character vector")
})

test_that("rooting the tree for the plot keeps every node's support on its node", {
  # each inner node labelled by its own number; after rooting, a node's tips
  # must be all tips but those of one of its three sides in the unrooted tree
  unrooted <- ape::unroot(example_tree)
  n <- length(unrooted$tip.label)
  unrooted$node.label <- as.character(seq_len(unrooted$Nnode))
  links <- rbind(unrooted$edge, unrooted$edge[, 2:1])
  side_tips <- function(from, to) {
    seen <- c(from, to)
    front <- to
    while (length(front)) {
      front <- setdiff(links[links[, 1] %in% front, 2], seen)
      seen <- c(seen, front)
    }
    sort(unrooted$tip.label[intersect(seen, seq_len(n))])
  }
  fit <- ptp(unrooted, method = "multi")
  drawn <- sorvaten:::ptp_analysis_tree(unrooted, fit)
  labelled <- which(nzchar(drawn$node.label))
  expect_length(labelled, unrooted$Nnode)
  for (k in labelled) {
    v <- n + as.integer(drawn$node.label[k])
    clade <- sort(ape::extract.clade(drawn, length(drawn$tip.label) + k)$tip.label)
    sides <- lapply(links[links[, 1] == v, 2], function(u) side_tips(v, u))
    complements <- lapply(sides, function(s) sort(setdiff(unrooted$tip.label, s)))
    expect_true(any(vapply(complements, identical, TRUE, clade)), label = sprintf("node %d", v - n))
  }
})

test_that("the plot shows the tree as rooted for the analysis", {
  unrooted <- ape::unroot(example_tree)
  fit <- ptp(unrooted, method = "multi")
  drawn <- sorvaten:::ptp_analysis_tree(unrooted, fit)
  root <- length(drawn$tip.label) + 1L
  at_root <- drawn$edge[, 1] == root
  # in the middle of the longest tip branch
  tip_lengths <- unrooted$edge.length[unrooted$edge[, 2] <= 60]
  longest <- unrooted$tip.label[unrooted$edge[unrooted$edge[, 2] <= 60, 2][which.max(tip_lengths)]]
  expect_true(match(longest, drawn$tip.label) %in% drawn$edge[at_root, 2])
  expect_equal(drawn$edge.length[at_root], rep(max(tip_lengths) / 2, 2))
  # on the outgroup, which cropping removes
  out <- sprintf("seq%02d", 1:10)
  cropped <- ptp(unrooted, outgroup = out, crop = TRUE)
  expect_setequal(sorvaten:::ptp_analysis_tree(unrooted, cropped)$tip.label, setdiff(example_tree$tip.label, out))
  png(tempfile(fileext = ".png"))
  on.exit(grDevices::dev.off())
  expect_invisible(plot(cropped))
  expect_invisible(plot(ptp(example_tree, support = TRUE, seed = 1, n_iter = 5000, burnin = 500),
                        support_min = 0.9, which = "ml"))
  expect_error(plot(fit, support_min = 2), "`support_min` must be a number in [0, 1]", fixed = TRUE)
})
