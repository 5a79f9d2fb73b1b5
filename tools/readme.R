# The README's output blocks, made by running the R blocks they follow.
#   Rscript tools/readme.R           rewrites README.md's output blocks (make readme)
#   Rscript tools/readme.R --check   says which blocks differ from a fresh run and
#                                    exits 1 if any does (make readme-check)
# Run from the repository root with the package installed (R_LIBS=.lib).
#
# An output block is a bare ``` fence right after the closing fence of a ```r
# block. Those R blocks run in order in one session, in a temporary folder,
# each top-level call printed as at the console; an R block without an output
# block after it (installation, a plot, writing files) does not run. An
# output block whose last line is "..." shows the output up to its first blank
# line, then "...".

args <- commandArgs(TRUE)
check <- "--check" %in% args
path <- if (length(setdiff(args, "--check"))) setdiff(args, "--check")[1] else "README.md"

lines <- readLines(path, warn = FALSE)
fences <- which(grepl("^```", lines))
if (length(fences) %% 2L) stop(path, ": an odd number of ``` fences")
blocks <- data.frame(open = fences[c(TRUE, FALSE)], close = fences[c(FALSE, TRUE)])
blocks$kind <- sub("^```", "", lines[blocks$open])

# the R blocks that have an output block right after them
pairs <- which(blocks$kind[-nrow(blocks)] == "r" & blocks$kind[-1L] == "" &
                 blocks$open[-1L] == blocks$close[-nrow(blocks)] + 1L)

suppressPackageStartupMessages(library(sorvaten))
options(width = 80, warn = -1)
env <- new.env(parent = globalenv())
work <- tempfile("readme")
dir.create(work)
old <- setwd(work)

run_block <- function(code) {
  exprs <- parse(text = code, keep.source = FALSE)
  out <- character(0)
  for (e in exprs) {
    out <- c(out, utils::capture.output({
      value <- suppressMessages(withVisible(eval(e, env)))
      if (value$visible) print(value$value)
    }))
  }
  out
}

fresh <- lines
drift <- character(0)
# from the last block up, so that the line numbers above stay valid
made <- lapply(pairs, function(k) {
  code <- lines[(blocks$open[k] + 1L):(blocks$close[k] - 1L)]
  run_block(code)
})
setwd(old)
for (i in rev(seq_along(pairs))) {
  k <- pairs[i]
  out_open <- blocks$open[k + 1L]
  out_close <- blocks$close[k + 1L]
  shown <- if (out_close > out_open + 1L) lines[(out_open + 1L):(out_close - 1L)] else character(0)
  new <- sub("\\s+$", "", made[[i]])
  if (length(shown) && shown[length(shown)] == "...") {
    blank <- which(!nzchar(new))
    if (length(blank)) new <- c(new[seq_len(blank[1L] - 1L)], "...")
  }
  if (!identical(shown, new)) {
    drift <- c(drift, sprintf("README.md:%d, the output of `%s`", out_open + 1L,
                              trimws(lines[blocks$close[k] - 1L])))
  }
  fresh <- c(fresh[seq_len(out_open)], new, fresh[out_close:length(fresh)])
}

if (check) {
  if (length(drift)) {
    cat("The README's output differs from a fresh run at:\n", paste0("  ", rev(drift), "\n"), sep = "")
    expected <- tempfile(fileext = ".md")
    writeLines(fresh, expected)
    system2("diff", c("-u", shQuote(path), shQuote(expected)))
    cat("Run `make readme` to rewrite them, and read the prose around them.\n")
    quit(status = 1)
  }
  cat(sprintf("%d README output blocks match a fresh run\n", length(pairs)))
} else {
  writeLines(fresh, path)
  cat(sprintf("%d README output blocks written%s\n", length(pairs),
              if (length(drift)) sprintf(" (%d changed)", length(drift)) else ""))
}
