# Files and expectations shared by the tests of the web interface.

example_file <- function(name) system.file("extdata", name, package = "sorvaten")

# A copy of `path` in a fresh temporary folder, as the browser would upload
# it (the server may delete or move what it is given).
upload_value <- function(path, name = basename(path)) {
  copy <- file.path(tempfile("upload-"), "0")
  dir.create(dirname(copy))
  file.copy(path, copy)
  data.frame(name = name, size = file.size(copy), type = "", datapath = copy,
             stringsAsFactors = FALSE)
}

write_lines_file <- function(lines, ext) {
  path <- tempfile(fileext = ext)
  writeLines(lines, path)
  path
}

# The message that delimit() gives for these arguments, with the path of the
# file at fault shown by its name, as the app shows it.
delimit_message <- function(..., path, name) {
  message <- tryCatch({
    delimit(..., verbose = FALSE)
    NA_character_
  }, error = conditionMessage)
  if (nzchar(path)) {
    for (p in unique(c(normalizePath(path), path))) message <- gsub(p, name, message, fixed = TRUE)
  }
  message
}

# Text of a rendered UI output (HTML) without its tags.
html_text <- function(x) {
  html <- paste(if (is.list(x)) x$html else x, collapse = "")
  text <- gsub("\\s+", " ", gsub("<[^>]+>", " ", html))
  entities <- c("&lt;" = "<", "&gt;" = ">", "&quot;" = "\"", "&#39;" = "'", "&amp;" = "&")
  for (e in names(entities)) text <- gsub(e, entities[[e]], text, fixed = TRUE)
  trimws(text)
}

# The skips sit inside each test, so that the run's count of skipped tests
# includes them (a skip outside test_that() is not counted as a test).
skip_without_app <- function() {
  skip_if_not_installed("shiny")
  skip_if_not_installed("callr")
}

skip_without_browser <- function() {
  skip_on_cran()
  skip_without_app()
  skip_if_not_installed("shinytest2", minimum_version = "0.3.0")
  chrome <- Sys.getenv("CHROMOTE_CHROME")
  skip_if(!nzchar(chrome) || !file.exists(chrome),
          "no Chromium for the browser test: tools/deps.sh app installs Debian's chromium")
}

# spider's Dolomedes barcodes as specimens ("schau_D029"): each haplotype of
# the data set once per specimen that carries it, as a user would upload
# them; NULL without spider.
dolomedes_specimens <- function() {
  if (!requireNamespace("spider", quietly = TRUE)) return(NULL)
  env <- new.env()
  utils::data("dolomedes", package = "spider", envir = env)
  haplotypes <- env$dolomedes
  codes <- regmatches(rownames(haplotypes), gregexpr("D[0-9]{3}", rownames(haplotypes)))
  specimens <- haplotypes[rep(seq_along(codes), lengths(codes)), ]
  rownames(specimens) <- paste0(rep(substr(rownames(haplotypes), 1, 5), lengths(codes)), "_",
                                unlist(codes))
  specimens
}

# The specimens as the files a user uploads: a FASTA file and a CSV of their
# species, in a folder of their own.
dolomedes_files <- function(folder = tempfile("dolomedes-")) {
  specimens <- dolomedes_specimens()
  if (is.null(specimens)) return(NULL)
  dir.create(folder, showWarnings = FALSE)
  fasta <- file.path(folder, "dolomedes.fasta")
  ape::write.dna(specimens, fasta, format = "fasta", colsep = "", nbcol = -1)
  species <- file.path(folder, "dolomedes_species.csv")
  utils::write.csv(data.frame(label = rownames(specimens), species = substr(rownames(specimens), 1, 5)),
                   species, row.names = FALSE)
  list(fasta = fasta, species = species, labels = rownames(specimens))
}

# Uploads are read in another process: waits until the server has taken in
# every file (its poll runs on the session's clock, which elapse() moves).
settle <- function(session, timeout = 60) {
  deadline <- Sys.time() + timeout
  repeat {
    session$elapse(200)
    if (!length(session$userData$reading())) return(invisible())
    if (Sys.time() > deadline) stop("the uploads were not read within ", timeout, " s")
    Sys.sleep(0.05)
  }
}

# The uploads that once crashed or froze the server, made in `folder` (each
# in about a second, none shipped): 200,000 nested clades, a species CSV of
# 3 million columns on one line (26 MB), a FASTA file of one 60 MB line and
# a FASTA label of 30 MB.
hostile_uploads <- function(folder) {
  dir.create(folder, showWarnings = FALSE)
  file_of <- function(name, text) {
    path <- file.path(folder, name)
    writeChar(text, path, eos = NULL, useBytes = TRUE)
    path
  }
  list(deep = file_of("deep.nwk", paste0(strrep("(", 2e5), "a,b", strrep(")", 2e5), ";\n")),
       wide = file_of("wide.csv", paste0("label,species,", paste0("c", seq_len(3e6), collapse = ","), "\n")),
       one_line = file_of("one-line.fasta", paste0(">seq1 ", strrep("ACGT", 1.5e7))),
       long_label = file_of("long-label.fasta", paste0(">", strrep("x", 3e7), "\nACGT\n>b\nACGA\n")))
}
