# The R transcription of the method and the small helpers these tests share.
source(test_path("fixtures", "abgd-reference.R"), local = TRUE)

phylip3 <- c("3", "a 0 0.1 0.2", "b 0.1 0 0.3", "c 0.2 0.3 0")
mega3 <- c("#mega", "!Title: three;", "!Format DataType=distance NTaxa=3 DataFormat=LowerLeft;", ";",
           "[1] #Homo_sapiens(a)", "[2] #b", "[3] #c", "",
           "[          1       2       3 ]", "[1]", "[2]   0,25", "[3]   0.5    0.75")
mega_line <- function(lines, index, text) {
  lines[index] <- text
  lines
}

dist_of <- function(lines, ...) abgd_routine(abgd_file(lines), ...)

test_that("the file kind follows the first character", {
  fasta_named_phy <- dist_of(c(">a", "ACGT", ">b", "ACGA"))
  expect_identical(fasta_named_phy$result$names, c("a", "b"))
  expect_identical(dist_of(phylip3)$output[1], "Phylip distance file")
  expect_identical(dist_of(mega3)$output[1:2], c("Read Mega Format", "3 data"))
  empty <- abgd_routine({
    path <- tempfile()
    file.create(path)
    path
  })
  expect_identical(empty$output, c("Phylip distance file", "Pb with file"))
  expect_identical(empty$error, "abgd: fatal error (code 1)")
})

test_that("Phylip matrices are read as written", {
  r <- dist_of(phylip3)$result
  expect_identical(r$names, c("a", "b", "c"))
  expect_identical(r$dist_matrix, matrix(c(0, 0.1, 0.2, 0.1, 0, 0.3, 0.2, 0.3, 0), 3))
  # an asymmetric matrix keeps its orientation: [i, k] is row i of the file
  r <- dist_of(c("2", "a 0 0.1", "b 0.2 0"))$result
  expect_identical(r$dist_matrix, matrix(c(0, 0.2, 0.1, 0), 2))
  set.seed(2)
  m <- matrix(stats::runif(150^2, 0.5, 1), 150)
  diag(m) <- 0
  r <- dist_of(c("150", paste(paste0("t", 1:150), apply(matrix(sprintf("%.17g", m), 150), 1, paste,
                                                        collapse = " "))))$result
  expect_identical(r$dist_matrix, m)
  # last row without a line feed; values over several lines; a long name is cut
  path <- tempfile()
  long <- strrep("n", 120)
  cat(paste0("2\n", long, " 0\n 0.5\nb 0.5 0"), file = path)
  r <- abgd_routine(path)$result
  expect_identical(r$names, c(strrep("n", 99), "b"))
  expect_identical(r$dist_matrix, matrix(c(0, 0.5, 0.5, 0), 2))
  # full precision survives
  x <- 1 / 3
  r <- dist_of(c("2", sprintf("a 0 %.17g", x), sprintf("b %.17g 0", x)))$result
  expect_identical(r$dist_matrix[1, 2], x)
})

test_that("Phylip warnings and errors", {
  run <- dist_of(c("2    more than ten", "a 0 0.1", "b 0.1 0"))
  expect_identical(run$output[2:3], c("There might be a problem with your Phylip distance file",
                                      "If you have a MEGA file stop this by hitting ctrL C and check the help"))
  expect_identical(run$result$dist_matrix, matrix(c(0, 0.1, 0.1, 0), 2))
  cases <- list(
    list("3", "Pb with file"),
    list(c("3", "a 0 0.1 0.2", "b 0.1 0 0.3"), "Phylip distance file ends before all its rows are complete"),
    list(c("2", "a 0 0.1", "b 0.1"), "Phylip distance file ends before all its rows are complete"),
    list(c("2", "a 0 x", "b 0.1 0"), "Your data appears to be a matrix distance but some characters have been found instead of numerical value"),
    list(c("-2", "a 0"), "Pb with file")
  )
  for (case in cases) {
    lines <- case[[1]]
    path <- tempfile()
    cat(paste(lines, collapse = "\n"), file = path)  # "3" alone: no line feed
    run <- abgd_routine(path)
    expect_identical(run$error, "abgd: fatal error (code 1)", info = case[[2]])
    expect_identical(run$output[length(run$output)], case[[2]])
  }
})

test_that("a sample count that the file cannot back is refused before the matrix is taken", {
  # 40000 samples would take a matrix of 12.8 GB; six bytes hold no row of it
  cases <- list(list(c("40000", "a 0"), "Phylip distance file ends before all its rows are complete"),
                list(c("#mega", "!Format NTaxa=40000;", ";", "[1] #a"),
                     "MEGA distance file ends before all taxa names are read"))
  for (case in cases) {
    run <- dist_of(case[[1]])
    expect_identical(run$error, "abgd: fatal error (code 1)", info = case[[2]])
    expect_identical(run$output[length(run$output)], case[[2]])
    expect_length(run$messages, 0)
  }
  # the smallest files that hold their header's rows are read
  expect_identical(dist_of(c("2", " 0 1", " 1 0"))$result$dist_matrix, matrix(c(0, 1, 1, 0), 2))
  path <- tempfile()
  cat("1\n 0", file = path)
  expect_identical(abgd_routine(path)$result$dist_matrix, matrix(0, 1, 1))
})

test_that("a sample count that no memory holds is refused with the allocation message", {
  cases <- list(list(c("2000000000", "a 0"), "read_distmat: cannot allocate my_mat.dist, bye"),
                list(c("#mega", "!Format NTaxa=2000000000;", ";", "[1] #a"),
                     "read_distmat: cannot allocate my_mat->dist, bye"))
  for (case in cases) {
    run <- dist_of(case[[1]])
    expect_identical(run$error, "abgd: fatal error (code 4)")
    expect_identical(run$messages, case[[2]])
  }
})

test_that("MEGA lower-left matrices give a symmetric matrix with zero diagonal", {
  r <- dist_of(mega3)$result
  expect_identical(r$names, c("Homo_sapiens_a_", "b", "c"))
  # the taxa count of the description block serves as well
  described <- append(mega_line(mega3, 3, "!Format DataType=distance DataFormat=LowerLeft"),
                      "  No. of Taxa :    3", after = 3)
  expect_identical(dist_of(described)$result$dist_matrix, r$dist_matrix)
  expect_identical(r$dist_matrix, matrix(c(0, 0.25, 0.5, 0.25, 0, 0.75, 0.5, 0.75, 0), 3))
  # header and name lines longer than 255 characters are read whole
  long_title <- paste0("!Title: ", strrep("t", 300), ";")
  long_name <- paste0("[1] #", strrep("q", 300))
  r <- dist_of(mega_line(mega_line(mega3, 2, long_title), 5, long_name))$result
  expect_identical(r$names[1], strrep("q", 300))
  expect_identical(r$dist_matrix[3, 2], 0.75)
  # a value of more than 15 characters is cut at 16
  run <- dist_of(mega_line(mega3, 12, "[3]   0.12345678901234567 0.75"))
  expect_true(any(grepl("^too much char", run$output)))
  expect_identical(run$result$dist_matrix[3, 1], 0.12345678901234)
})

test_that("MEGA errors", {
  header_square <- mega_line(mega3, 3, "!Format DataType=distance NTaxa=3 DataFormat=Square;")
  no_taxa <- mega_line(mega3, 3, "!Format DataType=distance DataFormat=LowerLeft;")
  short_names <- mega3[1:6]
  cases <- list(
    list(header_square, "Unknown data format"),
    list(no_taxa, "abgd was not able to read your MEGA file: [TAXA] number not in the header"),
    list(short_names, "MEGA distance file ends before all taxa names are read"),
    list(mega3[1:3], "pb reading file..."),
    list(mega3[1:8], "error reading values"),
    list(mega3[1:10], "problem reading your file"),
    list(mega3[1:11], "pb reading matrix CSV", FALSE)
  )
  for (case in cases) {
    path <- tempfile()
    ends_with_feed <- length(case) < 3
    cat(paste0(paste(case[[1]], collapse = "\n"), if (ends_with_feed) "\n"), file = path)
    run <- abgd_routine(path)
    expect_identical(run$error, "abgd: fatal error (code 1)", info = case[[2]])
    expect_identical(run$output[length(run$output)], case[[2]])
  }
  run <- dist_of(mega_line(mega3, 12, "[3]   0.5    ?"))
  expect_identical(run$error, "abgd: fatal error (code 1)")
  expect_identical(run$messages, "**Warning distance between c and b is unknown,exiting<BR>")
})
