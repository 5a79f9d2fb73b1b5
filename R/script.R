# A delimit() run as a script that reruns in a fresh R session: its recorded
# code, and the data it was given in memory written beside it.

#' Write a delimit() run as a script that reruns it
#'
#' Writes the analysis that [delimit()] recorded (`x$code`) as an R script,
#' `file` in the folder `dir`, and beside it the data that were given to
#' delimit() in memory rather than as files: the alignment as
#' `alignment.fasta`, trees given as `ultrametric` or `tree` as
#' `ultrametric.nwk` and `tree.nwk` (as the methods used them: reduced to the
#' haplotypes, with branch lengths to full precision), and known species as
#' `reference.csv`. Data given as file paths are read from those paths, as in
#' the run. The script finds its own folder, so it runs with
#' `Rscript sorvaten-analysis.R` or `source()` from any working directory,
#' and gives the same delimitations as the run.
#'
#' The alignment is written from the haplotypes that delimit() keeps (every
#' sample's sequence is its haplotype's, letter for letter), with the
#' samples' labels in their order.
#'
#' @param x A `"delimit"` result of [delimit()].
#' @param dir The folder to write into; made when it does not exist.
#' @param file The script's file name.
#' @param overwrite Replace files of the same names in `dir`.
#' @return The path of the script, invisibly.
#' @seealso [methods_text()] for the methods paragraph of the same run.
#' @examples
#' fasta <- system.file("extdata", "example.fasta", package = "sorvaten")
#' x <- ape::read.dna(fasta, format = "fasta")
#' res <- delimit(x, methods = c("ABGD", "GMYC"), seed = 1)
#' dir <- file.path(tempdir(), "rerun")
#' script <- write_script(res, dir)
#' list.files(dir)
#' cat(readLines(script), sep = "\n")
#' @export
write_script <- function(x, dir = ".", file = "sorvaten-analysis.R", overwrite = FALSE) {
  enter("write_script")
  if (!inherits(x, "delimit")) arg_fail("x", "a result of delimit()")
  if (!is.character(dir) || length(dir) != 1L || is.na(dir) || !nzchar(dir)) arg_fail("dir", "the path of a folder")
  if (!is.character(file) || length(file) != 1L || is.na(file) || basename(file) != file || !nzchar(file)) {
    arg_fail("file", "a file name without a folder")
  }
  overwrite <- check_flag(overwrite, "overwrite")
  files <- attr(x$code, "data_files")
  targets <- file.path(dir, c(file, unname(files)))
  if (!overwrite && any(file.exists(targets))) {
    abort(sprintf("%s already %s in `dir`; give `overwrite = TRUE` to replace %s",
                  listing(basename(targets[file.exists(targets)])),
                  if (sum(file.exists(targets)) == 1L) "exists" else "exist",
                  if (sum(file.exists(targets)) == 1L) "it" else "them"))
  }
  if (!dir.exists(dir) && !dir.create(dir, recursive = TRUE)) abort(sprintf("cannot make the folder '%s'", dir))
  for (what in names(files)) script_write_data(x, what, file.path(dir, files[[what]]))
  path <- file.path(dir, file)
  code <- as.character(x$code)
  body <- code[seq(match("library(sorvaten)", code), length(code))]
  writeLines(c(sprintf("# Species delimitation with sorvaten %s, as delimit() recorded it on %s.",
                       utils::packageVersion("sorvaten"), format(Sys.Date())),
               if (length(files)) c("# It reads these files of its own folder, which hold the data given in memory:",
                                    sprintf("#   %s (%s)", files, script_data_what[names(files)])),
               sprintf("# Run it with `Rscript %s`, or source() it in R, from any folder.", file),
               "",
               script_locator_lines(),
               "",
               body),
             path)
  invisible(path)
}

# One input of a run, written as write_script() names it.
script_write_data <- function(x, what, path) {
  switch(what,
    alignment = {
      h <- x$haplotypes
      rows <- match(h$map$haplotype, rownames(h$alignment))
      alignment <- h$alignment[rows, , drop = FALSE]
      rownames(alignment) <- h$map$label
      ape::write.dna(alignment, path, format = "fasta", colsep = "", nbcol = -1)
    },
    ultrametric = ,
    substitution = {
      trees <- x$trees[[what]]
      named <- inherits(trees, "multiPhylo") && !is.null(names(trees))
      ape::write.tree(trees, path, digits = 17, tree.names = named)
    },
    reference = utils::write.csv(data.frame(label = names(x$reference), species = unname(x$reference),
                                            stringsAsFactors = FALSE), path, row.names = FALSE))
  invisible(path)
}

# The lines with which a script moves into its own folder, whether run by
# Rscript or source()d from elsewhere, so that it finds its data files.
script_locator_lines <- function() {
  c("here <- local({",
    "  file <- sub(\"^--file=\", \"\", grep(\"^--file=\", commandArgs(FALSE), value = TRUE))",
    "  sourced <- sys.frames()[[1]]$ofile",
    "  if (length(file)) dirname(normalizePath(file[1])) else if (!is.null(sourced)) dirname(normalizePath(sourced)) else getwd()",
    "})",
    "setwd(here)")
}
