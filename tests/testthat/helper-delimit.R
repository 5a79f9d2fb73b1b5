# The bundled example, as delimit() and the SPART tests use it.
example_fasta <- function() system.file("extdata", "example.fasta", package = "sorvaten")

# A temporary file (in the session's temporary folder), holding `lines` if
# given.
temp_file <- function(ext, lines = NULL) {
  file <- tempfile(fileext = ext)
  if (!is.null(lines)) writeLines(lines, file)
  file
}
