# Reads the sanitizer reports of `make sanitize` (one file per process) and
# fails when any of them is ours: every ASan error and UBSan runtime error is,
# since R itself is not instrumented; a leak only when its allocation stack
# goes through the package's library. R keeps much of its memory to the end
# of the process, and those leak reports are R's own.
logs <- commandArgs(TRUE)[1]
files <- list.files(logs, full.names = TRUE)
ours <- character()
leaks_r <- 0L
for (f in files) {
  text <- readLines(f, warn = FALSE)
  if (any(grepl("ERROR: AddressSanitizer|runtime error:", text))) {
    ours <- c(ours, sprintf("== %s\n%s", basename(f), paste(text, collapse = "\n")))
    next
  }
  # a leak report: blocks that start with "Direct leak" or "Indirect leak"
  starts <- grep("^(Direct|Indirect) leak of", text)
  ends <- c(starts[-1L] - 1L, length(text))
  for (i in seq_along(starts)) {
    block <- text[starts[i]:ends[i]]
    if (any(grepl("sorvaten\\.so|/src/(abgd|asap|gmyc|ptp|host)/", block))) {
      ours <- c(ours, sprintf("== %s\n%s", basename(f), paste(block, collapse = "\n")))
    } else {
      leaks_r <- leaks_r + 1L
    }
  }
}
cat(sprintf("sanitize: %d report files; %d leak records of R's own ignored; %d reports of the package\n",
            length(files), leaks_r, length(ours)))
if (length(ours)) {
  cat(ours, sep = "\n\n")
  quit(status = 1)
}
