# What the web page says when something is wrong. The package's messages are
# written for R users: they start with the function's name and name its
# arguments in backticks. On the page the same message names the input the
# user sees ("Alignment file: ..."), speaks of the settings by their labels,
# and shows no path of the server.

# The inputs of the page, as the page labels them, and the arguments of
# delimit() that they fill.
app_input_labels <- c(alignment = "Alignment file", ultrametric = "Ultrametric tree file",
                      tree = "Substitution tree file", reference = "Known species file",
                      outgroup = "Outgroup", seed = "Seed",
                      min_agree = "Methods that must agree", run = "Run")

app_argument_words <- c(x = "the alignment", ultrametric = "the ultrametric tree",
                        tree = "the substitution tree", reference = "the known species",
                        methods = "the methods chosen", seed = "the seed",
                        min_agree = "the number of methods that must agree")

# Checks that an upload is text before any reader sees it: an empty file, a
# binary one (NUL or other control bytes) or text in another encoding than
# UTF-8 get a sentence about the file; NULL when it is fine.
app_check_text_upload <- function(path, name, wanted, chunk = 4194304L) {
  con <- file(path, "rb", raw = TRUE)
  on.exit(close(con))
  space <- as.raw(c(9, 10, 13, 32))
  allowed <- as.raw(c(9, 10, 12, 13))
  size <- 0
  control <- 0
  blank <- TRUE
  lines <- 0
  carry <- raw()
  # read in chunks, comparing raw bytes directly: a file of tens of MB is
  # judged in well under a second, and a NUL ends the look at once
  repeat {
    b <- readBin(con, "raw", chunk)
    if (!length(b)) break
    size <- size + length(b)
    if (any(b == as.raw(0L))) return(sprintf("'%s' is a binary file, not text; give %s.", name, wanted))
    low <- b < as.raw(32L)
    if (any(low)) control <- control + sum(!(b[low] %in% allowed))
    if (blank) blank <- all(b %in% space)
    # UTF-8 is checked up to the last ASCII byte, where no character is cut
    b <- c(carry, b)
    ascii <- which(b < as.raw(128L))
    cut <- if (length(ascii)) ascii[length(ascii)] else 0L
    if (length(b) - cut > 64L) cut <- length(b)
    piece <- b[seq_len(cut)]
    carry <- b[seq_len(length(b) - cut) + cut]
    if (length(piece) && !validUTF8(rawToChar(piece))) {
      text <- strsplit(rawToChar(piece), "\n", fixed = TRUE, useBytes = TRUE)[[1L]]
      bad <- lines + which(!validUTF8(text))[1L]
      return(sprintf(paste("'%s' is not UTF-8 text: line %d holds a character in another encoding;",
                           "save the file as UTF-8 (or plain ASCII) text."), name, bad))
    }
    lines <- lines + sum(piece == as.raw(10L))
  }
  if (length(carry) && !validUTF8(rawToChar(carry))) {
    return(sprintf(paste("'%s' is not UTF-8 text: line %d holds a character in another encoding;",
                         "save the file as UTF-8 (or plain ASCII) text."), name, lines + 1L))
  }
  if (!size || blank) return(sprintf("'%s' is empty; give %s.", name, wanted))
  if (control / size > 0.01) return(sprintf("'%s' is a binary file, not text; give %s.", name, wanted))
  NULL
}

app_wanted <- c(alignment = "sequences as FASTA (aligned or not), an alignment as Phylip or NEXUS text, or BOLD's records as a BCDM TSV",
                ultrametric = "a tree or trees in Newick or NEXUS format",
                tree = "a tree or trees in Newick or NEXUS format",
                reference = "a CSV file with the columns label and species, or a SPART file")

# Directories of absolute paths are dropped, so that a message names a file
# only by its name.
app_hide_paths <- function(text) {
  gsub("(^|[[:space:]'\"(=])/(?:[^/[:space:]'\"]+/)+", "\\1", text, perl = TRUE)
}

# The input a message of a run is about: the first argument it names that one
# of the page's inputs fills.
app_message_slot <- function(message) {
  named <- gsub("`", "", regmatches(message, gregexpr("`[^`]+`", message))[[1L]])
  args <- c(x = "alignment", ultrametric = "ultrametric", tree = "tree", reference = "reference",
            seed = "seed")
  hit <- named[named %in% names(args) | grepl("\\$outgroup$", named)]
  if (!length(hit)) return(NULL)
  if (grepl("\\$outgroup$", hit[1L])) "outgroup" else args[[hit[1L]]]
}

# A package message in the words of the page. `slot` is the input it is
# about, whose label leads the message; `name` is the user's name of its file.
app_in_words <- function(message, slot = NULL, name = NULL) {
  text <- paste(message, collapse = " ")
  # a routine's own words follow the package's sentence, for R users
  text <- sub("\\s*\\(the routine said: .*$", "", text)
  # advice in R's terms
  text <- gsub("\\s*\\(e\\.g\\. [A-Za-z_.]+\\(\\)\\)", "", text)
  text <- gsub("`settings\\$([A-Za-z]+)`", "the settings of \\1", text)
  for (m in app_methods) text <- gsub(sprintf("\\b%s\\(\\)(?!:)", tolower(m)), m, text, perl = TRUE)
  # the functions' names ("delimit(): ", "app(): ", "abgd(): ")
  text <- gsub("\\b[A-Za-z_][A-Za-z0-9_.]*\\(\\): ", "", text)
  text <- app_hide_paths(text)
  # advice on the arguments of R calls means nothing on the page
  text <- gsub("\\s*\\(on_error = [^)]*\\)", "", text)
  # the argument that the input fills (read_spart() calls the file `file`)
  own <- if (!is.null(slot)) list(alignment = "x", ultrametric = "ultrametric", tree = "tree",
                                  reference = c("reference", "file"), seed = "seed")[[slot]]
  for (arg in own) {
    text <- sub(sprintf("^`%s`: ", arg), "", text)
    text <- sub(sprintf("^`%s` ", arg), if (!is.null(name)) sprintf("'%s' ", name) else "It ", text)
  }
  if (identical(slot, "outgroup")) text <- sub("^`settings\\$[A-Za-z]+\\$outgroup`: ", "", text)
  # the settings of the methods by their labels on the page
  for (method in app_methods) {
    if (!grepl(sprintf("\\b%s\\b|%s\\(\\)", method, tolower(method)), message)) next
    for (s in app_settings[[method]]) {
      text <- gsub(sprintf("`%s`", s$argument), sprintf("'%s' of %s", s$label, method), text,
                   fixed = TRUE)
    }
  }
  text <- gsub("`settings\\$[A-Za-z]+\\$outgroup`", "the outgroup", text)
  for (arg in names(app_argument_words)) {
    text <- gsub(sprintf("`%s`", arg), app_argument_words[[arg]], text, fixed = TRUE)
  }
  text <- gsub("`([^`]*)`", "'\\1'", text)
  text <- sentence_case(text)
  if (!is.null(slot) && slot %in% names(app_wanted) && grepl("^Cannot read", text) &&
      !grepl("give", text, fixed = TRUE)) {
    text <- sprintf("%s; give %s", text, app_wanted[[slot]])
  }
  if (!grepl("[.!?]$", text)) text <- paste0(text, ".")
  if (!is.null(slot) && slot %in% names(app_input_labels) && slot != "run") {
    text <- paste0(app_input_labels[[slot]], ": ", text)
  }
  text
}

# A failure of the page itself (not a message of the package): R's own text
# is no help on a web page, so it is said in words, and the error is kept on
# the console for whoever runs the app.
app_unexpected <- function(e, slot) {
  message("sorvaten app: ", conditionMessage(e))
  what <- switch(slot,
    alignment = , ultrametric = , tree = , reference = sprintf(
      "this file could not be read; check that it holds %s.", app_wanted[[slot]]),
    "something went wrong; try again, or reload the page.")
  app_in_words(what, slot)
}

# The package's messages have no call (they are raised with call. = FALSE);
# an error with a call comes from R or another package.
app_error_words <- function(e, slot, name = NULL) {
  if (is.null(conditionCall(e))) app_in_words(conditionMessage(e), slot, name) else app_unexpected(e, slot)
}

# A text with its first letter in capitals.
sentence_case <- function(text) {
  substr(text, 1L, 1L) <- toupper(substr(text, 1L, 1L))
  text
}
