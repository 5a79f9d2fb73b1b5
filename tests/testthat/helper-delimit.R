# The bundled example, as delimit() and the SPART tests use it.
example_fasta <- function() system.file("extdata", "example.fasta", package = "sorvaten")

# A temporary file (in the session's temporary folder), holding `lines` if
# given.
temp_file <- function(ext, lines = NULL) {
  file <- tempfile(fileext = ext)
  if (!is.null(lines)) writeLines(lines, file)
  file
}

# `n` sequences of one coalescent population: a coalescent tree scaled to a
# depth of `depth` substitutions per site (about the mean pairwise diversity),
# sequences simulated along it under Jukes-Cantor.
one_population <- function(n, depth, seed, sites = 650) {
  withr::local_seed(seed)
  tree <- ape::rcoal(n, tip.label = sprintf("s%02d", seq_len(n)))
  tree$edge.length <- tree$edge.length * depth / max(ape::node.depth.edgelength(tree))
  ape::as.DNAbin(phangorn::simSeq(tree, l = sites, type = "DNA"))
}

# Evaluates a delimit() result's recorded code in a new environment, in a
# folder where write_script() has put the data that were given in memory;
# returns the environment.
eval_recorded_code <- function(res) {
  dir <- tempfile("recorded")
  write_script(res, dir)
  old <- setwd(dir)
  on.exit(setwd(old), add = TRUE)
  env <- new.env(parent = globalenv())
  utils::capture.output(eval(parse(text = res$code), envir = env))
  env
}
