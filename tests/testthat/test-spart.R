spart_fixture <- function(name) test_path("fixtures", "spart", name)

# Three partitions of six samples, one with co-assignment support.
spart_example <- function(labels = paste0("s", 1:6)) {
  coassign <- outer(c(1, 1, 1, 2, 2, 3), c(1, 1, 1, 2, 2, 3), "==") * 0.9
  coassign[1, 2] <- coassign[2, 1] <- 0.6
  diag(coassign) <- 1
  dimnames(coassign) <- list(labels, labels)
  delimitations(A = setNames(c(1, 1, 2, 2, 3, 3), labels),
                B = setNames(c(1, 1, 1, 2, 2, 3), labels),
                C = setNames(1:6, labels),
                support = list(B = coassign))
}

test_that("write_spart() then read_spart() gives back every partition and its scores, in both forms", {
  skip_if_not_installed("xml2")
  x <- spart_example()
  for (format in c("matricial", "xml")) {
    file <- temp_file(".spart")
    write_spart(x, file, format = format, project = "round trip")
    back <- read_spart(file)
    expect_identical(back$table, x$table, label = format)
    expect_identical(back$methods, c("A", "B", "C"))
    expect_identical(attr(back, "project"), "round trip")
    expect_match(attr(back, "date"), "^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}Z$")
    expect_identical(names(back$subset_scores), "B")
    # the mean co-assignment inside each species; NA for the single sample
    expect_equal(back$subset_scores$B$score, c((0.6 + 0.9 + 0.9) / 3, 0.9, NA), tolerance = 1e-6)
    expect_identical(attr(back$subset_scores$B, "type"), "B_coassignment")
    # and again: the scores read are the scores written
    again <- temp_file(".spart")
    write_spart(back, again, format = format)
    expect_equal(read_spart(again)$subset_scores, back$subset_scores, tolerance = 1e-6)
  }
})

test_that("the matricial form has the statements of the format", {
  x <- spart_example()
  file <- temp_file(".spart")
  write_spart(x, file, project = "p")
  text <- readLines(file)
  expect_identical(text[1], "begin spart;")
  expect_identical(text[2], "Project_name = p;")
  expect_match(text[3], "^Date = \\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}Z;$")
  expect_identical(text[4:7], c("N_spartitions = 3 : A / B / C;", "N_individuals = 6 / 6 / 6;",
                                "N_subsets = 3 / 3 : 0.8, 0.9, NA / 6;",
                                "Subset_score_type = none / B_coassignment / none;"))
  expect_identical(text[8:9], c("Individual_assignment = ", "s1 : 1 / 1 / 1"))
  expect_identical(text[length(text) - 1L], "s6 : 3 / 3 / 6;")
  expect_identical(text[length(text)], "end;")
})

test_that("unsafe labels are written safe in the matricial form, with a warning and the map", {
  skip_if_not_installed("xml2")
  labels <- c("sp 1", "sp-1", "sp_1", "a/b", "x;y", "ok")
  x <- spart_example(labels)
  file <- temp_file(".spart")
  expect_warning(map <- write_spart(x, file), "letters, digits and _.*'sp 1' -> 'sp_1_2', 'sp-1' -> 'sp_1_3'")
  expect_identical(map$label, labels)
  expect_identical(map$spart_label, c("sp_1_2", "sp_1_3", "sp_1", "a_b", "x_y", "ok"))
  back <- read_spart(file)
  expect_identical(back$table$label, map$spart_label)
  expect_identical(back$table[-1], x$table[-1])
  # the XML form keeps every label
  xml <- temp_file(".xml")
  expect_silent(map <- write_spart(x, xml, format = "xml"))
  expect_identical(read_spart(xml)$table, x$table)
})

test_that("a delimit() result goes out with bGMYC co-assignment and PTP support as subset scores", {
  skip_if_not_installed("xml2")
  res <- delimit(example_fasta(), methods = c("ABGD", "bGMYC", "mPTP"), seed = 3, verbose = FALSE,
                 settings = list(bGMYC = list(n_iter = 4000, burnin = 1000, thin = 20)))
  for (format in c("matricial", "xml")) {
    file <- temp_file(".spart")
    write_spart(res, file, format = format)
    back <- read_spart(file)
    expect_identical(back$table, res$delimitations$table)
    types <- vapply(back$subset_scores, attr, "", "type")
    expect_identical(types, c(bGMYC = "bGMYC_coassignment", mPTP = "mPTP_support"))
    scores <- back$subset_scores$mPTP$score
    expect_length(scores, res$delimitations$n_species[["mPTP"]])
    expect_true(all(is.na(scores) | (scores >= 0 & scores <= 1)))
  }
  # a species of several haplotypes scores one minus the support of its root
  fit <- res$fits$mPTP
  tree <- fit$tree
  tree$node.label <- as.character(fit$support$support)
  rooted <- sorvaten:::ptp_analysis_tree(tree, fit)
  species <- fit$delimitation$species
  k <- which(tabulate(species) >= 2L)[1L]
  tips <- fit$delimitation$label[species == k]
  root <- ape::getMRCA(rooted, tips)
  expected <- 1 - as.numeric(rooted$node.label[root - ape::Ntip(rooted)])
  sample_species <- res$delimitations$table$mPTP[match(tips[1], res$delimitations$table$label)]
  written <- back$subset_scores$mPTP
  expect_equal(written$score[written$species == sample_species], expected, tolerance = 1e-6)
})

test_that("hand-written files are read whatever their spacing, comments and case", {
  skip_if_not_installed("xml2")
  m <- read_spart(spart_fixture("handwritten.spart"))
  expect_identical(m$methods, c("morphology", "coi_asap", "coi_bgmyc"))
  expect_identical(m$table$label, c("ind_A", "ind_B", "ind_C", "ind_D", "ind_E", "ind_F"))
  expect_identical(m$n_species, c(morphology = 2L, coi_asap = 3L, coi_bgmyc = 3L))
  expect_identical(m$table$coi_asap, m$table$coi_bgmyc)
  expect_identical(attr(m, "project"), "Spiders of the shore")
  expect_equal(m$subset_scores$coi_bgmyc$score, c(0.91, 0.40, NA))
  expect_identical(attr(m$subset_scores$coi_bgmyc, "type"), "bGMYC_coassignment")

  x <- read_spart(spart_fixture("handwritten.xml"))
  expect_identical(x$methods, c("morphology", "coi_ptp"))
  expect_identical(x$table$label, c("ind A", "ind-B", "ind_C", "ind_D"))
  expect_identical(x$table$morphology, c(1L, 1L, 2L, 2L))
  expect_identical(unname(x$n_species), c(2L, 2L))
  expect_equal(x$subset_scores$coi_ptp$score, c(0.95, 0.5))
  expect_identical(attr(x$subset_scores$coi_ptp, "type"), "PTP_support")
  expect_identical(attr(x, "date"), "2021-03-04T10:11:12")
})

test_that("a malformed file is an error that names the line or the label at fault", {
  skip_if_not_installed("xml2")
  cases <- c(
    "bad-no-end.spart" = "line 10: the block that starts on line 1 has no 'end;'",
    "bad-short-assignment.spart" = "line 9: individual 'b' has 1 assignment for 2 partitions",
    "bad-subset-number.spart" = "line 9: individual 'b': 'x' in partition 'B' is not a subset number",
    "bad-score-count.spart" = "line 6: partition 'A' has 2 subsets but 1 scores",
    "bad-individual-count.spart" = "line 5: partition 'A' has 4 individuals by N_individuals, but 3 are assigned",
    "bad-open-comment.spart" = "line 3: the comment opened here is not closed",
    "bad-duplicate.spart" = "line 9: individual 'a' is assigned twice \\(first on line 8\\)",
    "bad-subset-count.spart" = "line 6: partition 'A' has 3 subsets by N_subsets, but its individuals are in 2",
    "bad-names-count.spart" = "line 4: N_spartitions announces 3 partitions but names 2",
    "bad-no-semicolon.spart" = "line 11: the block that starts on line 1 has no 'end;' \\(or the statement before it lacks its ';'\\)",
    "bad-unknown-ref.xml" = "spartition 'A', subset '2' names individual 'zz', not listed in <individuals>",
    "bad-twice.xml" = "spartition 'A' puts individual 'a' in two subsets",
    "bad-left-out.xml" = "spartition 'A' leaves out individual 'c'",
    "bad-not-xml.xml" = "is not well-formed XML: .*mismatch",
    "bad-no-label.xml" = "spartition 1 has no label")
  for (name in names(cases)) {
    expect_error(read_spart(spart_fixture(name)), paste0("^read_spart\\(\\): .*", cases[[name]]),
                 label = name)
  }
  expect_error(read_spart(temp_file(".spart", "")), "is empty")
  expect_error(read_spart(temp_file(".spart", "begin nexus;\nend;\n")), "no 'begin spart;' block")
})

test_that("write_spart() refuses what is not a set of delimitations", {
  expect_error(write_spart(data.frame(label = "a", species = 1), tempfile()),
               "`x` must be a \"delimitations\" object or a delimit\\(\\) result")
  expect_error(write_spart(spart_example(), tempfile(), format = "nexus"), "`format` must be one of")
})
