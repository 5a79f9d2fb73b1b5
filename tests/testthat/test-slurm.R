# A real single-node Slurm cluster (tools/slurm.sh, on 127.0.0.1): the guide's
# commands, start to stop, run as they are written there, with the guide's R
# code saved as the file they name. That code runs delimit(replicates = 4)
# and gmyc() over many trees through future.batchtools, then sequentially,
# and prints TRUE when the two are identical.
# Needs the cluster tier (tools/deps.sh cluster) and root; skipped otherwise.

source_root <- normalizePath(file.path("..", ".."), mustWork = FALSE)

# The code of the guide's chunk `name`, whatever its engine.
guide_chunk <- function(name) {
  lines <- readLines(file.path(source_root, "vignettes", "sorvaten.Rmd"))
  from <- grep(sprintf("^```\\{[a-z]+ %s[,}]", name), lines)
  if (length(from) != 1L) stop("the guide has no chunk '", name, "'")
  to <- from + which(lines[-seq_len(from)] == "```")[1L]
  lines[(from + 1L):(to - 1L)]
}

skip_without_cluster <- function() {
  script <- file.path(source_root, "tools", "slurm.sh")
  if (!file.exists(script) || !file.exists(file.path(source_root, "vignettes", "sorvaten.Rmd"))) {
    skip("the Slurm test runs from the source tree (tools/slurm.sh and the guide)")
  }
  skip_if_not_installed("future")
  skip_if_not_installed("future.batchtools")
  check <- suppressWarnings(system2("bash", c(script, "check"), stdout = TRUE, stderr = TRUE))
  if (!is.null(attr(check, "status"))) {
    skip(sprintf("no Slurm cluster tier here (%s): install it with tools/deps.sh cluster, as root",
                 paste(check, collapse = " ")))
  }
  script
}

test_that("the guide's Slurm commands, start to stop, give on Slurm what they give sequentially, with USER unset", {
  skip_on_cran()
  script <- skip_without_cluster()
  steps <- guide_chunk("slurm-steps")
  expect_match(steps[1], "tools/slurm.sh start", fixed = TRUE)
  expect_match(steps[length(steps)], "tools/slurm.sh stop", fixed = TRUE)
  # the commands run in a folder of their own, as from the repository's
  # folder: its tools/ and the guide's R code under the name they give it
  work <- tempfile("slurm-guide")
  dir.create(work)
  file.symlink(file.path(source_root, "tools"), file.path(work, "tools"))
  writeLines(guide_chunk("slurm"), file.path(work, "slurm-example.R"))
  dir <- file.path(work, "cluster")
  on.exit({
    system2("bash", c(script, "stop", dir), stdout = FALSE, stderr = FALSE)
    unlink(work, recursive = TRUE)
  }, add = TRUE)
  # a folder and ports of its own, so that another cluster of this kind on
  # the machine is neither stopped nor answers
  ports <- 20000L + 2L * sample.int(4000L, 1L) + 0:1
  env <- c(sprintf("SORVATEN_SLURM_DIR=%s", dir), sprintf("SORVATEN_SLURMCTLD_PORT=%d", ports[1]),
           sprintf("SORVATEN_SLURMD_PORT=%d", ports[2]), "USER=",
           sprintf("R_LIBS=%s", paste(.libPaths(), collapse = ":")))
  commands <- c("set -e", sprintf("cd %s", shQuote(work)), "unset SLURM_CONF", steps)
  said <- suppressWarnings(system2("env", c(env, "bash", "-c", shQuote(paste(commands, collapse = "\n"))),
                                   stdout = TRUE, stderr = TRUE))
  shown <- paste(said, collapse = "\n")
  expect_null(attr(said, "status"), label = shown)
  expect_true(any(said == "[1] TRUE"), label = shown)
  # the jobs ran under Slurm: the main run's six methods, then the chunks of
  # replicates and of trees
  logs <- readLines(file.path(dir, "slurmctld.log"))
  expect_true(sum(grepl("_job_complete: JobId=[0-9]+ done", logs)) >= 8L)
  # and the last command stopped the cluster
  expect_false(file.exists(file.path(dir, "pids")))
})

test_that("the README shows the guide's Slurm commands as they are", {
  readme <- file.path(source_root, "README.md")
  if (!file.exists(readme) || !file.exists(file.path(source_root, "vignettes", "sorvaten.Rmd"))) {
    skip("the README and the guide are in the source tree only")
  }
  steps <- guide_chunk("slurm-steps")
  lines <- readLines(readme)
  at <- which(lines == steps[1])
  expect_length(at, 1L)
  expect_identical(lines[at + seq_along(steps) - 1L], steps)
})
