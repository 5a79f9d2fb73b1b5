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
