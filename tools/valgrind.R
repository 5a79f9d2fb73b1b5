# make valgrind: every one of the twelve routines on small inputs, and their
# error paths (bad files, bad arguments, stale handles, an interrupted run),
# so that valgrind sees each path once. Run by the Makefile as
#   R -d "valgrind --leak-check=full ..." -f tools/valgrind.R
# Every call must end as expected (a result, or an error with the routine's
# text); valgrind then reports memory errors and leaks.
suppressPackageStartupMessages(library(sorvaten))
ns <- asNamespace("sorvaten")
routine <- function(name) get(name, envir = ns)
calls <- 0L
errors <- 0L
wrong <- character()

# `expr` must give a result; with `error`, an error whose text matches it.
expect <- function(expr, error = NULL, what = deparse(substitute(expr))[1]) {
  calls <<- calls + 1L
  got <- tryCatch({
    utils::capture.output(value <- force(expr))
    NULL
  }, error = function(e) conditionMessage(e))
  if (is.null(error)) {
    if (!is.null(got)) wrong <<- c(wrong, sprintf("%s: unexpected error: %s", what, got))
  } else {
    errors <<- errors + 1L
    if (is.null(got) || !grepl(error, got)) {
      wrong <<- c(wrong, sprintf("%s: expected an error /%s/, got: %s", what, error,
                                 if (is.null(got)) "a result" else got))
    }
  }
  invisible()
}

file_with <- function(lines, ext = "") {
  path <- tempfile(fileext = ext)
  writeLines(lines, path)
  path
}

# ---- ABGD -------------------------------------------------------------------
abgd_call <- function(path, steps = 5L, model = 0L, pmin = 0.001, pmax = 0.1)
  .Call(routine("abgd_run_call"), path, pmin, pmax, as.integer(steps), as.integer(model), 1.5, 2)
fasta <- system.file("extdata", "example.fasta", package = "sorvaten")
small_fasta <- file_with(c(">a", "ACGTACGTAC", ">b", "ACGTACGTAA", ">c", "TTGTACCTAA", ">d", "TTGTACCTAG"))
phylip <- file_with(c("4", "a 0 0.01 0.2 0.21", "b 0.01 0 0.2 0.2", "c 0.2 0.2 0 0.02", "d 0.21 0.2 0.02 0"))
mega <- file_with(c("#mega", "!Title: three;", "!Format DataType=distance NTaxa=3 DataFormat=LowerLeft;", ";",
                    "[1] #Homo_sapiens(a)", "[2] #b", "[3] #c", "", "[          1       2       3 ]", "[1]",
                    "[2]   0,25", "[3]   0.5    0.75"))
for (model in 0:3) expect(abgd_call(small_fasta, model = model))
expect(abgd_call(phylip))
expect(abgd_call(mega))
expect(suppressWarnings(abgd(fasta)))
code1 <- "abgd: fatal error \\(code 1\\)"
expect(abgd_call(file.path(tempdir(), "none.fasta")), "abgd: cannot open file")
expect(abgd_call(file_with(c(">a", "AC1T", ">b", "ACGT"))), code1)
expect(abgd_call(file_with(c(">a", "ACGT", ">a", "ACGT"))), code1)
expect(abgd_call(file_with(c(">a", "ACGT", ">b", "AC"))), code1)
expect(abgd_call(file_with(c("3", "a 0 0.1 0.2", "b 0.1 0 0.3"))), code1)
expect(abgd_call(file_with(c("2", "a 0 x", "b 0.1 0"))), code1)
expect(abgd_call(file_with("3")), code1)
expect(abgd_call(file_with(c("2000000000", "a 0"))), "abgd: fatal error \\(code 4\\)")
expect(abgd_call(file_with(c("#mega", "!Format DataType=distance DataFormat=LowerLeft;", ";", "[1] #a"))), code1)
expect(abgd_call(file_with(c("#mega", "!Format NTaxa=3 DataFormat=LowerLeft;", ";", "[1] #a", "[2] #b",
                             "[3] #c", "[ 1 2 3 ]", "[1]", "[2] 0.1", "[3] 0.5 ?"))), code1)
expect(abgd_call(small_fasta, steps = 1L), "abgd: the prior grid needs at least 2 steps")
expect(abgd_call(small_fasta, model = 7L), code1)
expect(abgd_call(NA_character_), "abgd: the file path must not be NA")
expect(.Call(routine("abgd_run_call"), small_fasta, 1L, 0.1, 5L, 0L, 1.5, 2), "abgd: Pmin must be a double")

# ---- ASAP -------------------------------------------------------------------
seqs <- c("ACGTACGTAC", "ACGTACGTAA", "TTGTACCTAA", "TTGTACCTAG")
codes <- unlist(lapply(seqs, utf8ToInt))
expect(d <- .Call(routine("asap_dist_call"), codes, 4L, 10L))
d <- .Call(routine("asap_dist_call"), codes, 4L, 10L)
asap_call <- function(d, n, L = 10L, weight = 0.5)
  .Call(routine("asap_run_call"), as.double(d), as.integer(n), as.integer(L), 0L, 0.01, 0.5, weight)
expect(asap_call(d, 4L))
expect(asap(fasta))
expect(.Call(routine("asap_dist_call"), codes, -1L, 10L), "^asap: .*must not be negative")
expect(.Call(routine("asap_dist_call"), codes, 5L, 10L), "^asap: .*fewer than n \\* L")
expect(.Call(routine("asap_dist_call"), c(65L, 300L), 2L, 1L), "^asap: sequence code 300")
expect(.Call(routine("asap_dist_call"), as.double(codes), 4L, 10L), "^asap: .*integer vector")
expect(asap_call(numeric(0), 46342L), "^asap: at most 46341 sequences")
expect(asap_call(d, 4L, L = -1L), "^asap: the sequence length L must not be negative")
expect(asap_call(d, 4L, weight = "a"), "^asap: the rank weight")
# an interrupted run unwinds through the core
set.seed(3)
x <- matrix(runif(400^2), 400)
big <- (x + t(x))[lower.tri(x)]
expect({
  setTimeLimit(elapsed = 0.5, transient = TRUE)
  on.exit(setTimeLimit())
  asap_call(big, 400L, L = 600L)
}, "time limit")
setTimeLimit()

# ---- GMYC and bGMYC -----------------------------------------------------------
tree <- ape::read.tree(text = "((((a:0.1,b:0.1):1,(c:0.1,d:0.1):1):1,e:2.1):1,(f:3,g:3):0.1);")
gargs <- function(tree) {
  edge <- tree$edge
  storage.mode(edge) <- "integer"
  list(edge, tree$edge.length, tree$tip.label, length(tree$tip.label),
       length(tree$tip.label) + tree$Nnode, -unname(ape::branching.times(tree)))
}
gcall <- function(name, args) do.call(.Call, c(list(routine(name)), args))
good <- gargs(tree)
expect(gcall("C_gmyc", good))
h <- gcall("C_gmyc_setup", good)
expect(.Call(routine("C_gmyc_loglik"), h, 4L, c(1, 1)))
expect(.Call(routine("C_gmyc_loglik_params"), h, 4L, c(1, 1)))
expect(.Call(routine("C_gmyc_clusters"), h, 4L))
expect(.Call(routine("C_gmyc_threshold_data"), h, 4L))
expect(.Call(routine("C_bgmyc_mcmc"), h, 200L, 50L, 2L, c(0, 2, 0, 2, 2, 5), c(20, 10, 5), c(1, 0.5, 3), 1L))
expect(gmyc(ape::read.tree(system.file("extdata", "example_tree.nwk", package = "sorvaten"))))
bad_edge <- good
bad_edge[[1]][1, 1] <- 0L
expect(gcall("C_gmyc", bad_edge), "gmyc: failed to parse tree.")
expect(gcall("C_gmyc_setup", bad_edge), "gmyc: failed to parse tree.")
tips_only <- gargs(ape::read.tree(text = "(a:1,b:1);"))
tips_only[[1]] <- matrix(integer(0), 0, 2)
expect(gcall("C_gmyc", tips_only), "^gmyc")
cleared <- unserialize(serialize(h, NULL))
foreign <- routine("C_gmyc")$address
for (q in c("C_gmyc_loglik", "C_gmyc_loglik_params", "C_gmyc_clusters", "C_gmyc_threshold_data")) {
  query <- function(x, t = 4L) {
    if (q %in% c("C_gmyc_loglik", "C_gmyc_loglik_params")) .Call(routine(q), x, t, c(1, 1))
    else .Call(routine(q), x, t)
  }
  expect(query(1:3), "expected external pointer", what = q)
  expect(query(cleared), "null pointer", what = q)
  expect(query(foreign), "not a handle", what = q)
  expect(query(h, 9L), "row index t must lie in", what = q)
}
expect(.Call(routine("C_gmyc_loglik"), h, 4L, 1), "params must hold p_div and p_coa")
bg <- function(...) {
  a <- list(h, 10L, 0L, 1L, c(0, 2, 0, 2, 2, 5), c(20, 10, 5), c(1, 0.5, 3), 1L)
  b <- list(...)
  a[as.integer(names(b))] <- b
  do.call(.Call, c(list(routine("C_bgmyc_mcmc")), a))
}
expect(bg(`1` = cleared), "null pointer")
expect(bg(`4` = 0L), "thin must be at least 1")
expect(bg(`3` = -1L), "burnin must not be negative")
expect(bg(`7` = c(1, 1, 0)), "start t must lie in")
expect(bg(`5` = c(0, 2)), "bounds must hold 6 numbers")
rm(h)
invisible(gc())

# ---- PTP --------------------------------------------------------------------
ptp_ml <- function(path, outgroup = NULL, crop = 0L, method = 0L)
  .Call(routine("rmptp_ml"), path, "", outgroup, method, 1e-4, 1e-3, 1L, 1, crop)
ptp_mcmc <- function(path, sample = 100L, runs = 2L)
  .Call(routine("rmptp_mcmc"), path, "", NULL, 1L, 1e-4, 1e-3, 1L, 7, 0L, 2000, sample, 100, runs,
        0.95, 0L, 0L, 1L)
rooted <- file_with("(((t1:0.01,t2:0.02):0.3,t3:0.02):0.5,(t4:0.01,t5:0.03):0.4);", ".nwk")
unrooted <- file_with("((t1:0.3,t2:0.2):0.5,(t3:0.1,t4:0.4):0.6,t5:0.9);", ".nwk")
expect(ptp_ml(rooted))
expect(ptp_ml(unrooted, method = 1L))
expect(ptp_ml(unrooted, outgroup = "t5", crop = 1L))
expect(ptp_ml(rooted, outgroup = "t4,t5", crop = 1L))
expect(ptp_mcmc(rooted))
expect(ptp(ape::read.tree(rooted), support = TRUE, n_iter = 2000, burnin = 100, seed = 1))
neither <- "mPTP: tree is neither rooted nor unrooted Newick."
for (text in c("(a b,c);", "(a:x,b);", "(a,b);(c,d);", "(a,b)", "", "((a,b),c"))
  expect(ptp_ml(file_with(text, ".nwk")), neither, what = text)
expect(ptp_ml(file.path(tempdir(), "none.nwk")), neither)
expect(ptp_ml(tempdir()), "^mPTP lexer error")
expect(ptp_ml(file_with("(a[x],b);")), "Syntax error")
expect(ptp_ml(file_with("('',b);")), "Empty quoted label")
expect(ptp_ml(file_with(paste0("(", strrep("a", 2^20 + 1), ",b);"))), "longer than 1048576")
if (file.exists("/dev/zero")) expect(ptp_ml("/dev/zero"), "^mPTP lexer error")
expect(ptp_ml(file_with("((t1:1,t2:1):1,t1:1);"), outgroup = "t2", crop = 1L), "Duplicate taxon")
expect(ptp_ml(unrooted, outgroup = "t9"), "does not appear in the tree")
expect(ptp_ml(unrooted, outgroup = "t1,t3"), "outgroup not found")
expect(ptp_ml(rooted, crop = 1L), "--outgroup must be specified")
expect(ptp_ml(rooted, outgroup = "t1,t4", crop = 1L), "fewer than 2 tips")
expect(ptp_ml(rooted, method = 2L), "mPTP: method must be 0")
expect(ptp_mcmc(rooted, sample = 0L), "mcmc_sample must be at least 1")
expect(ptp_mcmc(rooted, runs = 0L), "mcmc_runs must be at least 1")
expect(ptp_ml(42), "tree_file must be a character string")

# ---- stops and generator errors ------------------------------------------------
# A stop that arrives while a routine prints, and an R error raised where the
# generator bracket opens, unwind the native frames like any other failure.
stopped <- function(expr, limit) {
  setTimeLimit(elapsed = limit, transient = TRUE)
  on.exit(setTimeLimit())
  expr
}
many <- file_with(unlist(lapply(seq_len(300), function(i) {
  c(paste0(">s", i), paste(sample(c("A", "C", "G", "T"), 300, TRUE), collapse = ""))
})))
h <- gcall("C_gmyc_setup", good)
expect(stopped(abgd_call(many), 0.5), "time limit")
expect(stopped(.Call(routine("rmptp_mcmc"), rooted, "", NULL, 1L, 1e-4, 0.01, 0L, 1, 0L, 1e7, 1L, 1,
                     2L, 0.95, 0L, 0L, 1L), 0.5), "time limit")
expect(stopped(.Call(routine("C_bgmyc_mcmc"), h, 10000000L, 0L, 1L, c(0, 2, 0, 2, 2, 5), c(20, 10, 5),
                     c(1, 0.5, 3), 0L), 0.5), "time limit")
setTimeLimit()
assign(".Random.seed", c(10403L, 1:5), envir = globalenv())
expect(asap_call(d, 4L), "Random.seed")
assign(".Random.seed", c(10403L, 1:5), envir = globalenv())
expect(.Call(routine("C_bgmyc_mcmc"), h, 200L, 50L, 2L, c(0, 2, 0, 2, 2, 5), c(20, 10, 5), c(1, 0.5, 3), 1L),
       "Random.seed")
set.seed(4)
rm(h)
invisible(gc())

cat(sprintf("valgrind.R: %d calls of the twelve routines, %d of them error paths; %d not as expected\n",
            calls, errors, length(wrong)))
if (length(wrong)) {
  cat(wrong, sep = "\n")
  quit(status = 1)
}
