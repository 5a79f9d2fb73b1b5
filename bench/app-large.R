# The web page on a large alignment, in headless Chromium: upload, a run of
# every method with the page's defaults, the figure and the downloads, each
# step timed as a user waits for it.
#   R_LIBS=.lib Rscript bench/app-large.R [n_samples] [screenshot folder]
# Needs the packages of tools/deps.sh app. Prints one table of steps and
# seconds.

args <- commandArgs(TRUE)
n <- if (length(args) >= 1L) as.integer(args[1]) else 2000L
shots <- if (length(args) >= 2L) args[2] else tempfile("app-large-")
dir.create(shots, showWarnings = FALSE, recursive = TRUE)
unlink(file.path(shots, sprintf("large-%d-*.png", 1:5)))
source(file.path("bench", "simulate.R"))
library(sorvaten)
# shinytest2 drives a browser only off CRAN
if (!nzchar(Sys.getenv("NOT_CRAN"))) Sys.setenv(NOT_CRAN = "true")
if (file.exists("/usr/bin/chromium") && !nzchar(Sys.getenv("CHROMOTE_CHROME"))) {
  Sys.setenv(CHROMOTE_CHROME = "/usr/bin/chromium")
}
chromote::set_chrome_args(c(chromote::default_chrome_args(), "--no-sandbox"))

# 2000 barcodes of 100 species, 650 sites
tree <- simulate_species_tree(n, max(2L, n %/% 20L), seed = 11)
alignment <- simulate_alignment(tree, 650, rate = 0.15, seed = 12)
folder <- tempfile("large-")
dir.create(folder)
fasta <- file.path(folder, sprintf("simulated-%d.fasta", n))
ape::write.dna(alignment, fasta, format = "fasta", colsep = "", nbcol = -1)
species <- file.path(folder, "species.csv")
utils::write.csv(data.frame(label = rownames(alignment), species = sub("_.*", "", rownames(alignment))),
                 species, row.names = FALSE)

times <- data.frame(step = character(), seconds = numeric(), stringsAsFactors = FALSE)
timed <- function(step, expr) {
  start <- proc.time()[["elapsed"]]
  force(expr)
  times[nrow(times) + 1L, ] <<- list(step, proc.time()[["elapsed"]] - start)
  invisible()
}

app <- shinytest2::AppDriver$new(system.file("app", package = "sorvaten"), name = "app-large",
                                 width = 1400, height = 1000, load_timeout = 60000, timeout = 600000)
on.exit(app$stop(), add = TRUE)
timed("upload and summary of the alignment", {
  app$upload_file(alignment = fasta, timeout_ = 600000)
  app$wait_for_js("document.getElementById('summary_table') !== null", timeout = 600000)
})
timed("upload of the known species", {
  app$upload_file(reference = species, timeout_ = 600000)
  app$wait_for_idle()
})
app$get_screenshot(file.path(shots, "large-1-data.png"))

progress_seen <- character()
timed("run of all methods (page's defaults)", {
  app$click("run")
  repeat {
    done <- app$get_js(paste("document.querySelector('#results_table table') !== null ||",
                             "document.querySelector('#run_message .app-error') !== null"))
    if (isTRUE(done)) break
    text <- app$get_js("document.getElementById('progress').innerText")
    if (grepl("% done", text, fixed = TRUE)) {
      line <- regmatches(text, regexpr("[A-Za-z]+ [0-9]+% done[^\n]*", text))
      progress_seen <- unique(c(progress_seen, line))
      if (length(progress_seen) == 1L) app$get_screenshot(file.path(shots, "large-2-progress.png"))
    }
    Sys.sleep(0.3)
  }
  app$wait_for_idle()
})
app$get_screenshot(file.path(shots, "large-3-results.png"))
cells <- app$get_js(paste("Array.from(document.querySelectorAll('#results_table table tbody tr'))",
                          ".map(r => Array.from(r.cells).map(c => c.innerText.trim()))"))
header <- unlist(app$get_js("Array.from(document.querySelectorAll('#results_table table thead th')).map(c => c.innerText.trim())"))
results <- do.call(rbind, lapply(cells, unlist))
colnames(results) <- header
steps <- app$get_text("#progress")

timed("figure", {
  app$set_inputs(tabs = "Figure", timeout_ = 600000)
  app$wait_for_js("document.querySelector('#figure img') !== null", timeout = 600000)
  app$wait_for_idle()
})
app$get_screenshot(file.path(shots, "large-4-figure.png"))
timed("consensus", {
  app$set_inputs(tabs = "Consensus", timeout_ = 600000)
  app$wait_for_idle()
})
app$set_inputs(tabs = "Downloads", timeout_ = 600000)
app$wait_for_idle()
timed("figure download (PNG)", png <- app$get_download("download_png"))
file.copy(png, file.path(shots, "large-5-figure-download.png"), overwrite = TRUE)
timed("figure download (PDF)", app$get_download("download_pdf"))
timed("archive of everything", archive <- app$get_download("download_all"))

cat(sprintf("\n%d samples, %d sites; %s\n", nrow(alignment), ncol(alignment),
            paste(utils::tail(progress_seen, 3L), collapse = " | ")))
print(results[, intersect(c("Method", "Species", "Match ratio", "Seconds"), colnames(results))], quote = FALSE)
cat("\n")
print(times, row.names = FALSE, digits = 3)
cat("\nArchive:", format(file.size(archive) / 2^20, digits = 3), "MB; screenshots in", shots, "\n")
