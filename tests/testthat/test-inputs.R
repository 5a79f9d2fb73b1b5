# Every function that takes a kind of input meets the same mistakes with the
# same message, before any routine runs.

example_fasta <- system.file("extdata", "example.fasta", package = "sorvaten")
example_dna <- ape::read.dna(example_fasta, format = "fasta")
example_tree <- ape::read.tree(system.file("extdata", "example_tree.nwk", package = "sorvaten"))

fasta_file <- function(...) {
  lines <- c(...)
  path <- tempfile(fileext = ".fasta")
  writeLines(lines, path)
  path
}

# The functions that take alignments, run quietly on small inputs.
alignment_functions <- list(
  abgd = function(x) abgd(x, gap_width = 1),
  asap = function(x) asap(x, seed = 1)
)

test_that("alignments: the same mistakes get the same message from every function", {
  dna <- example_dna[1:6, 1:40]
  unaligned <- as.list(dna)
  unaligned[[3]] <- unaligned[[3]][1:30]
  na_label <- dna
  rownames(na_label)[2] <- NA
  empty_label <- dna
  rownames(empty_label)[4] <- " "
  all_n <- as.character(dna)
  all_n[5, ] <- "n"
  # sequences that are not aligned are aligned; without the aligner, every
  # function says how to get it
  no_mafft <- file.path(tempdir(), "no-such-mafft")
  cases <- list(
    list(fasta_file(">a", "ACGTAC", ">b", "ACGT", ">c", "ACGTACG"),
         sprintf("aligning the sequences needs MAFFT, which is not at '%s'", no_mafft)),
    list(unaligned, sprintf("aligning the sequences needs MAFFT, which is not at '%s'", no_mafft)),
    list(fasta_file(">a", "ACGT", ">b", "ACGA", ">a", "ACGG"),
         "`x` has duplicate labels: 'a' (sequences 1 and 3)"),
    list(na_label, "`x` has 1 sequence without a label (NA) at position 2"),
    list(empty_label, "`x` has 1 sequence with an empty label at position 4"),
    list(fasta_file(">only", "ACGT"), "`x` must hold at least 2 sequences, not 1"),
    list(all_n, "`x`: 1 sequence has no determined base (only N, ?, gaps or ambiguity codes): "),
    list(matrix(c("A", "CC", "G", "T"), 2), "`x`: every element of a character matrix must be one base"),
    list(42, "`x` must be an alignment: a DNAbin object"),
    list(file.path(tempdir(), "absent.fasta"), sprintf("`x`: file '%s' does not exist", file.path(tempdir(), "absent.fasta")))
  )
  withr::with_options(list(sorvaten.mafft = no_mafft), for (name in names(alignment_functions)) {
    for (case in cases) {
      expect_error(alignment_functions[[name]](case[[1]]), paste0(name, "(): ", case[[2]]), fixed = TRUE)
    }
  })
  skip_if_not(nzchar(Sys.which("mafft")), "MAFFT is not installed (tools/deps.sh installs it)")
  for (name in names(alignment_functions)) {
    expect_message(suppressWarnings(alignment_functions[[name]](unaligned)),
                   paste0(name, "(): `x` is not aligned (lengths 30 to 40): aligned 6 sequences with MAFFT"),
                   fixed = TRUE)
  }
  # only the alignment reader reads FASTA; asap names the file that is not one
  not_fasta <- tempfile()
  writeLines(c("2", "a 0 1", "b 1 0"), not_fasta)
  expect_error(asap(not_fasta), "is not a FASTA file (its first line must start with '>')", fixed = TRUE)
})

test_that("alignments: every form of the same data gives the same delimitation", {
  dna <- example_dna[1:24, ]
  chars <- as.character(dna)
  chars[3, 1:10] <- "?"  # as ape::write.dna writes unknown bases
  dna <- ape::as.DNAbin(chars)
  path <- tempfile(fileext = ".fasta")
  ape::write.dna(dna, path, format = "fasta")
  forms <- list(dnabin = dna, list = as.list(dna), chars = chars, fasta = path)
  if (requireNamespace("phangorn", quietly = TRUE)) forms$phydat <- phangorn::as.phyDat(dna)
  for (name in names(alignment_functions)) {
    results <- lapply(forms, function(x) as.data.frame(alignment_functions[[name]](x)))
    for (r in results[-1]) expect_identical(r, results[[1]], label = name)
    expect_identical(results[[1]]$label, rownames(dna))
  }
})

# The functions that take distances.
distance_functions <- list(
  abgd = function(x) abgd(x, gap_width = 1),
  asap = function(x) asap(x, seq_length = 100, seed = 1)
)

test_that("distances: the offending pair is named by its labels, with a remedy", {
  m <- as.matrix(ape::dist.dna(example_dna[1:5, ], model = "raw"))
  with_value <- function(i, j, v, both = TRUE) {
    m[i, j] <- v
    if (both) m[j, i] <- v
    m
  }
  dup <- m
  dimnames(dup) <- list(c("a", "b", "a", "d", "e"), c("a", "b", "a", "d", "e"))
  cases <- list(
    list(with_value(2, 4, NaN), "the distance between 'seq02' and 'seq04' is NaN; this happens when two sequences share no site"),
    list(with_value(2, 4, NaN), "pairwise.deletion = TRUE"),
    list(with_value(1, 3, -0.1), "the distance between 'seq01' and 'seq03' is negative (-0.1)"),
    list(with_value(2, 2, 0.3), "the distance of 'seq02' to itself is 0.3, not 0"),
    list(with_value(1, 2, 0.5, both = FALSE),
         "`x` is not symmetric: 'seq01' to 'seq02' is 0.5 but 'seq02' to 'seq01' is"),
    list(m[, 1:4], "`x` must be a square matrix of distances, not 5 x 4"),
    list(dup, "`x` has duplicate labels: 'a' (samples 1 and 3)"),
    list(stats::as.dist(m[1, 1, drop = FALSE]), "at least 2 samples")
  )
  for (name in names(distance_functions)) {
    for (case in cases) {
      expect_error(distance_functions[[name]](case[[1]]), paste0(name, "(): "), fixed = TRUE)
      expect_error(distance_functions[[name]](case[[1]]), case[[2]], fixed = TRUE)
    }
  }
})

test_that("distances: a dist object and its square matrix agree", {
  d <- ape::dist.dna(example_dna[1:20, ], model = "K80")
  for (name in names(distance_functions)) {
    expect_identical(as.data.frame(distance_functions[[name]](d)),
                     as.data.frame(distance_functions[[name]](as.matrix(d))))
  }
})

test_that("a Phylip file's labels and values are checked after the reader", {
  path <- tempfile(fileext = ".phy")
  writeLines(c("3", "a 0 0.1 0.2", "b 0.1 0 0.3", "a 0.2 0.3 0"), path)
  expect_error(abgd(path), "abgd(): `x` has duplicate labels: 'a' (samples 1 and 3)", fixed = TRUE)
  writeLines(c("3", "a 0 0.1 0.2", "b 0.4 0 0.3", "c 0.2 0.3 0"), path)
  expect_error(abgd(path), "`x` is not symmetric: 'a' to 'b' is 0.1 but 'b' to 'a' is 0.4", fixed = TRUE)
})

# The functions that take trees (GMYC needs them ultrametric).
tree_functions <- list(
  gmyc = function(x) gmyc(x),
  bgmyc = function(x) bgmyc(x, n_iter = 200, burnin = 0, thin = 10, seed = 1),
  ptp = function(x) ptp(x)
)

test_that("trees: labels are checked the same way everywhere", {
  na_tip <- example_tree
  na_tip$tip.label[5] <- NA
  dup_tip <- example_tree
  dup_tip$tip.label[2] <- dup_tip$tip.label[1]
  nexus <- tempfile(fileext = ".nex")
  ape::write.nexus(example_tree, file = nexus)
  cases <- list(
    list(na_tip, "`tree` has 1 tip without a label (NA) at position 5"),
    list(dup_tip, sprintf("`tree` has duplicate labels: '%s' (tips 1 and 2)", example_tree$tip.label[1])),
    list("no/such/tree.nwk", "`tree`: file 'no/such/tree.nwk' does not exist"),
    list(list(1, 2), "`tree` must be a phylo tree, a multiPhylo set of trees, or the path")
  )
  for (name in names(tree_functions)) {
    for (case in cases) {
      expect_error(tree_functions[[name]](case[[1]]), paste0(name, "(): ", case[[2]]), fixed = TRUE)
    }
    # a NEXUS file gives the tree itself
    expect_identical(as.data.frame(tree_functions[[name]](nexus)),
                     as.data.frame(tree_functions[[name]](example_tree)))
  }
})

test_that("trees: a posterior sample read with ape::read.nexus() is taken as it is", {
  trees <- structure(list(example_tree, example_tree), class = "multiPhylo")
  path <- tempfile(fileext = ".nex")
  ape::write.nexus(trees, file = path)
  sample <- ape::read.nexus(path)  # compressed: the labels sit in an attribute
  expect_false(is.null(attr(sample, "TipLabel")))
  for (name in names(tree_functions)) {
    fit <- tree_functions[[name]](sample)
    expect_identical(fit$delimitation$label, example_tree$tip.label, label = name)
  }
})

test_that("trees: GMYC's requirements are explained, for gmyc() and bgmyc() alike", {
  flat <- example_tree
  flat$edge.length[] <- 0
  stretched <- example_tree
  stretched$edge.length[1] <- stretched$edge.length[1] * 1.1
  for (fn in list(gmyc = gmyc, bgmyc = bgmyc)) {
    expect_error(fn(flat), "`tree` has height zero", fixed = TRUE)
    expect_error(fn(ape::unroot(example_tree)),
                 "`tree` must be rooted: its root has 3 children (a basal polytomy", fixed = TRUE)
    expect_error(fn(ape::unroot(example_tree)), "ape::multi2di()", fixed = TRUE)
    expect_error(fn(stretched), "ape::chronos()", fixed = TRUE)
    expect_error(fn(stretched), "raise `tolerance`", fixed = TRUE)
  }
})

test_that("identical sequences: GMYC warns, naming how many, and suggests collapsing them", {
  # a and b, and c and d, are identical: zero-length tips, nodes tied at age 0
  tree <- ape::read.tree(text = "(((a:0,b:0):1,(c:0,d:0):1):2,((e:0.5,f:0.5):0.5,(g:0.7,h:0.7):0.3):2);")
  expect_warning(fit <- gmyc(tree),
                 "`tree` has 4 zero-length tip branches (2 nodes at age zero), as identical sequences give",
                 fixed = TRUE)
  expect_warning(gmyc(tree), "collapse_haplotypes()", fixed = TRUE)
  expect_identical(fit$zero_length_tips, 4L)
  expect_output(print(fit), "not reliable; collapse identical haplotypes first")
  # nodes of equal age above the present are no reason to warn
  expect_silent(gmyc(ape::read.tree(text = "(((a:1,b:1):1,(c:1,d:1):1):2,((e:1.5,f:1.5):0.5,(g:1.7,h:1.7):0.3):2);")))
  expect_warning(bgmyc(tree, n_iter = 200, burnin = 0, thin = 10, seed = 1), "zero-length tip branches")
  expect_silent(gmyc(example_tree))
})

test_that("a routine's failure is re-raised with the function's name and the remedy", {
  unrooted <- ape::unroot(example_tree)
  expect_error(ptp(unrooted, outgroup = c("seq01", "seq20")),
               "ptp(): the outgroup must be the tips on one side of a branch of `tree`", fixed = TRUE)
  expect_error(ptp(unrooted, outgroup = c("seq01", "seq20")),
               "(the routine said: mPTP: ", fixed = TRUE)
})

test_that("the five delimitations line up with the alignment rows and the tree's tips", {
  frames <- list(
    abgd = as.data.frame(abgd(example_fasta, gap_width = 1)),
    asap = as.data.frame(asap(example_fasta, seed = 1)),
    gmyc = as.data.frame(gmyc(example_tree)),
    bgmyc = as.data.frame(bgmyc(example_tree, n_iter = 2000, burnin = 500, thin = 10, seed = 1)),
    ptp = as.data.frame(ptp(example_tree, method = "multi"))
  )
  for (name in c("abgd", "asap")) expect_identical(frames[[name]]$label, rownames(example_dna))
  for (name in c("gmyc", "bgmyc", "ptp")) expect_identical(frames[[name]]$label, example_tree$tip.label)
  for (f in frames) {
    expect_named(f, c("label", "species"))
    expect_type(f$species, "integer")
    expect_identical(f$species, match(f$species, unique(f$species)))  # numbered by first appearance
  }
  # by label, every method puts the first two samples of the same true species together
  merged <- Reduce(function(a, b) merge(a, b, by = "label"), lapply(names(frames), function(n) {
    stats::setNames(frames[[n]], c("label", n))
  }))
  expect_identical(nrow(merged), 60L)
})

test_that("results share one shape, and as.data.frame() refuses what it does not know", {
  fits <- list(
    abgd = abgd(example_fasta, gap_width = 1),
    asap = asap(example_fasta, seed = 1),
    gmyc = gmyc(example_tree),
    bgmyc = bgmyc(example_tree, n_iter = 1000, burnin = 200, thin = 10, seed = 1),
    ptp = ptp(example_tree, method = "multi")
  )
  expect_identical(unname(vapply(fits, `[[`, "", "method")), c("ABGD", "ASAP", "GMYC", "bGMYC", "mPTP"))
  for (name in names(fits)) {
    fit <- fits[[name]]
    expect_identical(fit$n_species, max(fit$delimitation$species), label = name)
    expect_identical(as.data.frame(fit), fit$delimitation, label = name)
    expect_error(as.data.frame(fit, bogus = 2), sprintf("as.data.frame.%s(): unknown argument `bogus`", name),
                 fixed = TRUE)
  }
  expect_error(as.data.frame(fits$gmyc, rank = 2), "unknown argument `rank`", fixed = TRUE)
})

test_that("an error names the function that was called, even after another one failed", {
  tree <- ape::read.tree(text = "((a:1,b:1):1,(c:1,d:1):1);")
  x <- delimitations(one = c(a = 1, b = 1, c = 2, d = 2))
  expect_error(plot(x, ape::rtree(3)), "plot.delimitations(): the tips of `tree`", fixed = TRUE)
  expect_error(gmyc(42), "^gmyc\\(\\): ")
  expect_error(sorvaten:::abort("bare"), "^bare$")
})

test_that("a file with NUL bytes is no sequence, distance or tree file, and is refused at once", {
  binary <- tempfile()
  writeBin(c(charToRaw(">a\nACGT\n"), as.raw(0), charToRaw(">b\nACGA\n")), binary)
  on.exit(unlink(binary))
  for (path in c(binary, if (file.exists("/dev/zero")) "/dev/zero")) {
    expect_error(abgd(path), "not a sequence or distance file (it holds NUL bytes)", fixed = TRUE)
    expect_error(asap(path), "not a FASTA file (it holds NUL bytes)", fixed = TRUE)
    expect_error(gmyc(path), "not a tree file (it holds NUL bytes)", fixed = TRUE)
  }
})

test_that("a DNAbin alignment is read in a session where only sorvaten is loaded", {
  # data(<DNAbin>, package = ...) does not load ape; its methods must come
  # with sorvaten
  file <- tempfile(fileext = ".rds")
  on.exit(unlink(file))
  saveRDS(ape::read.dna(system.file("extdata", "example.fasta", package = "sorvaten"), "fasta"), file)
  script <- sprintf("x <- readRDS('%s'); library(sorvaten, lib.loc = '%s'); cat(abgd(x, gap_width = 1)$n_species)",
                    file, dirname(system.file(package = "sorvaten")))
  out <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", "-e", shQuote(script)),
                 stdout = TRUE, stderr = TRUE)
  expect_identical(out, "8")
})

test_that("trees: a file nested too deep for the reader is refused before the parse, at every door", {
  # 200,000 nested clades crash ape's parser (and the R process with it);
  # quotes and comments may not hide the depth from the check
  deep <- tempfile(fileext = ".nwk")
  writeLines(paste0(strrep("(", 2e5), "a,b", strrep(")", 2e5), ";"), deep)
  hidden <- tempfile(fileext = ".nwk")
  writeLines(paste0(strrep("(", 6000), "'))))))'", strrep(")", 6000), ";"), hidden)
  nexus <- tempfile(fileext = ".nex")
  writeLines(c("#NEXUS", "begin trees;",
               paste0("tree t = ", strrep("(", 6000), "a,b", strrep(")", 6000), ";"), "end;"), nexus)
  for (path in c(deep, hidden, nexus)) {
    for (name in names(tree_functions)) {
      expect_error(tree_functions[[name]](path),
                   sprintf("%s(): `tree`: '%s' nests its clades", name, path), fixed = TRUE)
    }
  }
  expect_error(delimit(system.file("extdata", "example.fasta", package = "sorvaten"),
                       methods = "GMYC", ultrametric = deep, verbose = FALSE),
               sprintf("delimit(): `ultrametric`: '%s' nests its clades 200,000 deep, more than the 5,000", deep),
               fixed = TRUE)
  # the reader's own limit is allowed
  ok <- tempfile(fileext = ".nwk")
  writeLines(paste0(strrep("(", 5000), "t0,t1)", paste0(",t", 2:5000, ")", collapse = ""), ";"), ok)
  expect_identical(sorvaten:::tree_nesting_depth(ok), 5000)
  expect_s3_class(sorvaten:::as_tree(ok, "tree"), "phylo")
})

test_that("a label repeated thousands of times gets a short message", {
  tree <- ape::rtree(10000)
  tree$tip.label <- rep(c("a", "b"), 5000)
  message <- tryCatch(gmyc(tree), error = conditionMessage)
  expect_lt(nchar(message), 300)
  expect_match(message, "`tree` has duplicate labels: 'a' (tips 1, 3, 5 and 4997 more)", fixed = TRUE)
})
