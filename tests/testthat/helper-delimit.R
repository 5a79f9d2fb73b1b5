# The bundled example, as delimit() and the SPART tests use it.
example_fasta <- function() system.file("extdata", "example.fasta", package = "sorvaten")

# A temporary file removed when the calling test ends, holding `lines` if given.
withr_tempfile <- function(ext, lines = NULL, env = parent.frame()) {
  file <- tempfile(fileext = ext)
  if (!is.null(lines)) writeLines(lines, file)
  withr::defer(unlink(file), envir = env)
  file
}
