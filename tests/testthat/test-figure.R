# Draws into a temporary file of the given device and returns what plot()
# returned.
draw_to <- function(device, ..., width = 7, height = 7) {
  path <- tempfile(fileext = paste0(".", device))
  if (device == "png") {
    grDevices::png(path, width = width * 100, height = height * 100, res = 100)
  } else {
    grDevices::pdf(path, width = width, height = height)
  }
  on.exit(unlink(path))
  drawn <- tryCatch(plot(...), finally = grDevices::dev.off())
  expect_gt(file.size(path), 1000)
  drawn
}

# A simulated tree of n tips with delimitations cut from it at several depths,
# one of them with a few samples moved to other species.
clustered_example <- function(n, seed = 1) {
  set.seed(seed)
  tree <- ape::rcoal(n)
  h <- ape::as.hclust.phylo(tree)
  truth <- stats::cutree(h, k = max(2, n %/% 12))
  noisy <- truth
  moved <- sample(n, max(1, n %/% 30))
  noisy[moved] <- sample(truth, length(moved))
  x <- delimitations(ABGD = stats::cutree(h, k = max(2, n %/% 20)), ASAP = truth,
                     GMYC = stats::cutree(h, k = n %/% 5), PTP = noisy)
  list(tree = tree, x = x, truth = truth)
}

test_that("the figure draws at 30 and 500 tips, to png and pdf", {
  for (n in c(30, 500)) {
    ex <- clustered_example(n)
    drawn <- expect_silent(draw_to("png", ex$x, ex$tree, reference = ex$truth, consensus = TRUE,
                                   main = "test", height = if (n > 100) 14 else 7))
    expect_setequal(drawn$tips, ex$tree$tip.label)
    expect_identical(unique(drawn$blocks$column), c(ex$x$methods, "consensus", "reference"))
    expect_silent(draw_to("pdf", ex$x, ex$tree, show_tip_labels = TRUE))
  }
  # the bundled example, with its true species
  truth <- example_truth()
  x <- delimitations(truth = truth)
  expect_silent(draw_to("png", x, example_tree(), reference = truth))
})

test_that("a species split in the tree is drawn as one block per run of tips", {
  tree <- ape::read.tree(text = "((a:1,b:1):1,(c:1,d:1):1);")
  co <- matrix(c(1, 0.6, 0.2, 0, 0.6, 1, 0, 0.2, 0.2, 0, 1, 0.4, 0, 0.2, 0.4, 1), 4,
               dimnames = list(c("a", "b", "c", "d"), c("a", "b", "c", "d")))
  fit <- fake_result("bGMYC", c("a", "b", "c", "d"), c(1, 1, 2, 2), coassignment = co)
  x <- delimitations(crossed = c(a = 1, b = 2, c = 1, d = 2), fit)
  drawn <- draw_to("png", x, tree, consensus = TRUE)
  position <- match(c("a", "b", "c", "d"), drawn$tips)
  crossed <- drawn$blocks[drawn$blocks$column == "crossed", ]
  expect_identical(nrow(crossed), 4L)
  expect_true(all(crossed$split))
  expect_setequal(crossed$first, position)
  clades <- drawn$blocks[drawn$blocks$column == "bGMYC", ]
  expect_identical(nrow(clades), 2L)
  expect_false(any(clades$split))
  # mean co-assignment of {a,b} and {c,d}, each block at its place
  expect_equal(clades$support[clades$first == min(position[1:2])], 0.6)
  expect_equal(clades$support[clades$first == min(position[3:4])], 0.4)
  # with two methods the consensus needs both: nothing is joined
  cons <- drawn$blocks[drawn$blocks$column == "consensus", ]
  expect_identical(nrow(cons), 4L)
  expect_true(all(is.na(cons$support)))
})

test_that("columns named like the added ones keep their own scores", {
  tree <- ape::read.tree(text = "((a:1,b:1):1,(c:1,d:1):1);")
  truth <- c(a = 1, b = 1, c = 2, d = 2)
  x <- delimitations(reference = c(a = 1, b = 2, c = 3, d = 3), consensus = truth)
  drawn <- draw_to("png", x, tree, reference = truth, consensus = TRUE)
  expect_identical(drawn$columns$column, c("reference", "consensus", "consensus.2", "reference.2"))
  expect_identical(drawn$columns$species, c(3L, 2L, 3L, 2L))
  # both methods join only {c,d}, which is all the consensus and the first
  # method recover of the reference's two species: 2 * 1 / (3 + 2)
  expect_equal(drawn$columns$match_ratio, c(0.4, 1, 0.4, NA))
})

test_that("the tree and the reference must hold the samples", {
  x <- delimitations(a = c(s1 = 1, s2 = 1, s3 = 2))
  other <- ape::read.tree(text = "((s1:1,s2:1):1,z:2);")
  expect_error(plot(x, other), "`tree` lacks 1 of the samples: 's3'; `tree` has 1 not in the samples: 'z'",
               fixed = TRUE)
  twice <- ape::read.tree(text = "((s1:1,s2:1):1,(s3:1,s3:1):1);")
  expect_error(plot(x, twice), "`tree` has duplicate labels: 's3'")
  tree <- ape::read.tree(text = "((s1:1,s2:1):1,s3:2);")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_error(plot(x, tree, reference = c(zz = 1)), "names a species for none of the 3 samples")
  expect_error(plot(x, tree, show_tip_labels = NA), "`show_tip_labels` must be TRUE or FALSE")
})

test_that("species colours are distinct, and neighbours far apart", {
  for (n in c(1, 5, 10, 11, 60, 2000)) {
    colours <- sorvaten:::species_colours(n)
    expect_length(colours, n)
    expect_false(anyDuplicated(colours) > 0, info = n)
    if (n > 1) {
      lab <- grDevices::convertColor(t(grDevices::col2rgb(colours)) / 255, "sRGB", "Lab")
      step <- sqrt(rowSums(diff(lab)^2))
      expect_gt(min(step), 20)
    }
  }
})

test_that("columns concluded one species by a test are hatched and noted; tip labels follow the device's height", {
  tree <- ape::read.tree(system.file("extdata", "example_tree.nwk", package = "sorvaten"))
  truth <- read.csv(system.file("extdata", "example_species.csv", package = "sorvaten"))
  # a fit as older versions made it: its best split where the conclusion belongs
  failed <- structure(list(method = "GMYC", n_species = 8L, significant = FALSE, p_value = 0.2, alpha = 0.05,
                           delimitation = data.frame(label = truth$label, species = truth$species)), class = "gmyc")
  x <- delimitations(truth = truth, GMYC = failed, other = truth)
  drawn <- function(height) {
    file <- tempfile(fileext = ".png")
    grDevices::png(file, width = 7, height = height, units = "in", res = 72)
    out <- plot(x, tree, consensus = TRUE)
    labels <- get("last_plot.phylo", envir = ape::.PlotPhyloEnv)$show.tip.label
    grDevices::dev.off()
    unlink(file)
    list(out = out, labels = labels)
  }
  tall <- drawn(11)
  expect_identical(tall$out$columns$supported, c(TRUE, FALSE, TRUE, TRUE))
  expect_identical(sorvaten:::figure_notes(x, "GMYC", list(consensus_name = "consensus", min_agree = 2L,
                                                         voters = x$methods, left_out = character(0))),
                   c("hatched: no evidence of more than one species from the method's own test (best split: GMYC 8)",
                     "consensus: 2 of 3 methods agree"))
  expect_true(tall$labels)
  # 60 tips in 4 inches: a label would be too small to read
  expect_false(drawn(4)$labels)
})

test_that("distance histograms bin by the distance step, so no empty bins mimic gaps", {
  # every count of differences from 0 to 30 over 850 sites, with the small
  # spread a K80 correction adds, and many more pairs than bins
  set.seed(2)
  k <- rep(0:30, each = 20)
  d <- k / 850 * (1 + stats::runif(length(k), 0, 0.002))
  breaks <- sorvaten:::distance_breaks(d)
  width <- unique(signif(diff(breaks), 6))
  expect_length(width, 1L)
  expect_equal(width / (1 / 850), round(width / (1 / 850)), tolerance = 0.01)
  counts <- graphics::hist(d, breaks = breaks, plot = FALSE)$counts
  expect_true(all(counts[seq_len(max(which(counts > 0)))] > 0))
  # continuous distances keep about 50 bins
  expect_gt(length(sorvaten:::distance_breaks(stats::runif(500))), 40)
})

test_that("plot.bgmyc() takes show_tip_labels, and the former name with a warning", {
  tree <- ape::read.tree(system.file("extdata", "example_tree.nwk", package = "sorvaten"))
  fit <- bgmyc(tree, n_iter = 2000, burnin = 500, thin = 10, seed = 1)
  file <- tempfile(fileext = ".png")
  grDevices::png(file)
  on.exit({ grDevices::dev.off(); unlink(file) })
  expect_silent(plot(fit, show_tip_labels = FALSE))
  expect_warning(plot(fit, show_labels = FALSE), "`show_labels` is now called `show_tip_labels`")
  expect_error(plot(fit, show_tip_labels = "yes"), "`show_tip_labels` must be TRUE or FALSE")
})

test_that("the colours of up to eight species stay apart for colour-blind readers", {
  # Machado, Oliveira and Fernandes (2009): full deuteranopia and protanopia
  # on linear RGB, then the distance in CIE Lab of every pair of colours
  simulate <- function(colours, m) {
    rgb <- t(grDevices::col2rgb(colours)) / 255
    linear <- ifelse(rgb <= 0.04045, rgb / 12.92, ((rgb + 0.055) / 1.055)^2.4)
    seen <- linear %*% t(m)
    seen[] <- pmin(1, pmax(0, seen))
    seen[] <- ifelse(seen <= 0.0031308, 12.92 * seen, 1.055 * seen^(1 / 2.4) - 0.055)
    grDevices::convertColor(seen, "sRGB", "Lab")
  }
  closest <- function(lab) min(stats::dist(lab))
  deuteranopia <- matrix(c(0.367322, 0.860646, -0.227968, 0.280085, 0.672501, 0.047413,
                           -0.011820, 0.042940, 0.968881), 3, byrow = TRUE)
  protanopia <- matrix(c(0.152286, 1.052583, -0.204868, 0.114503, 0.786281, 0.099216,
                         -0.003882, -0.048116, 1.051998), 3, byrow = TRUE)
  colours <- sorvaten:::species_colours(8)
  for (m in list(deuteranopia, protanopia)) {
    expect_gt(closest(simulate(colours, m)), 5)
  }
  # the pair of the old palette that a deuteranope could not tell apart
  expect_lt(closest(simulate(c("#59A14F", "#E15759"), deuteranopia)), 5)
})
