# A real single-node Slurm cluster (tools/slurm.sh, on 127.0.0.1): the guide's
# cluster chunk runs delimit(replicates = 4) and gmyc() over many trees
# through future.batchtools, and both must be identical to the sequential run.
# The chunk is read from the guide, so the guide shows the code tested here.
# Needs the cluster tier (tools/deps.sh cluster) and root; skipped otherwise.

source_root <- normalizePath(file.path("..", ".."), mustWork = FALSE)

# The code of the guide's chunk `name`.
guide_chunk <- function(name) {
  lines <- readLines(file.path(source_root, "vignettes", "sorvaten.Rmd"))
  from <- grep(sprintf("^```\\{r %s[,}]", name), lines)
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

test_that("the guide's cluster chunk gives on Slurm what it gives sequentially, with USER unset", {
  skip_on_cran()
  script <- skip_without_cluster()
  dir <- tempfile("slurm")
  # ports of its own, so that another cluster of this kind on the machine
  # does not answer
  ports <- 20000L + 2L * sample.int(4000L, 1L) + 0:1
  saved <- Sys.getenv(c("SORVATEN_SLURMCTLD_PORT", "SORVATEN_SLURMD_PORT", "SLURM_CONF", "USER"),
                      unset = NA)
  on.exit({
    system2("bash", c(script, "stop", dir), stdout = FALSE, stderr = FALSE)
    unlink(dir, recursive = TRUE)
    for (v in names(saved)) if (is.na(saved[[v]])) Sys.unsetenv(v) else do.call(Sys.setenv, as.list(saved[v]))
  }, add = TRUE)
  Sys.setenv(SORVATEN_SLURMCTLD_PORT = ports[1], SORVATEN_SLURMD_PORT = ports[2])
  started <- suppressWarnings(system2("bash", c(script, "start", dir), stdout = TRUE, stderr = TRUE))
  if (!is.null(attr(started, "status"))) stop(paste(c("tools/slurm.sh start failed:", started), collapse = "\n"))
  Sys.setenv(SLURM_CONF = file.path(dir, "slurm.conf"), USER = "")

  old_plan <- future::plan()
  on.exit(future::plan(old_plan), add = TRUE)
  env <- new.env(parent = globalenv())
  eval(parse(text = guide_chunk("slurm")), envir = env)

  expect_identical(env$on_slurm$replicates, env$here$replicates)
  expect_identical(env$on_slurm$delimitations, env$here$delimitations)
  expect_identical(env$on_slurm$gmyc, env$here$gmyc)
  expect_identical(env$on_slurm$replicates$n, 4L)
  expect_s3_class(env$on_slurm$gmyc, "gmyc")
  expect_identical(nrow(env$on_slurm$gmyc$trees), 4L)
  # the jobs ran under Slurm, and batchtools saw them with USER set for it
  expect_identical(Sys.getenv("USER"), Sys.info()[["effective_user"]])
  logs <- readLines(file.path(dir, "slurmctld.log"))
  expect_true(sum(grepl("_job_complete: JobId=[0-9]+ done", logs)) >= 8L)
})
