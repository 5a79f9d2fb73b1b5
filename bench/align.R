# Aligners for unaligned barcodes. Run from the package root:
#   R_LIBS=.lib Rscript bench/align.R [sizes...]      (default sizes: 1000 10000)
#
# Which aligner align_sequences() should use, measured: MAFFT (Debian's
# mafft) with its fast strategy FFT-NS-2 (what --auto picks above 200
# sequences) and its careful one L-INS-i (what --auto picks up to 200), and
# Bioconductor's Biostrings (Debian's r-bioc-biostrings), each sequence
# aligned to one reference sequence (the longest) with pairwiseAlignment(),
# type "overlap" (end gaps free), the columns being the reference's sites.
#
# Data:
# - spider's salticidae (41 COI sequences of 891 to 1047 bases, unaligned as
#   published), and spider's dolomedes and anoteropsis with their gaps
#   removed; there the careful alignment is MAFFT's L-INS-i;
# - simulated barcodes of n sequences (bench/simulate.R: a Yule tree of n/20
#   species, a coalescent in each, 650 sites), to which clades get shared
#   insertions and deletions of one codon (n/100 events, at least 6) and every
#   sequence ragged ends (up to 40 bases missing at the start, 60 at the end);
#   there the careful alignment is the true one, known from the simulation.
#
# "differ" is the share of sequences placed differently from the careful
# alignment: a sequence is placed the same when each of its bases faces the
# same base of the anchor (the longest sequence) or, in both, no base of it.
# "bases" is the share of bases placed differently. `seconds` are elapsed, on
# 2 threads for MAFFT (Biostrings has one); `cpu` is the processor time (user
# and system) of MAFFT's processes (GNU time) or of the R session for
# Biostrings, the fairer figure on a shared machine; peak is the peak resident
# memory of MAFFT's processes or the largest memory R held for Biostrings.
# Each row is printed as it is measured, and the table at the end.
suppressPackageStartupMessages({
  library(sorvaten)
  library(ape)
})
source("bench/simulate.R")
sizes <- as.integer(commandArgs(TRUE))
if (!length(sizes)) sizes <- c(1000L, 10000L)
mafft <- sorvaten:::find_mafft()
threads <- 2L

# ---- data ---------------------------------------------------------------------

# A true alignment (character matrix, "-" for gaps) with codon indels shared
# by clades, and ragged ends, from simulated barcodes.
with_indels <- function(n, seed) {
  set.seed(seed)
  tree <- simulate_species_tree(n, max(3L, n %/% 20L), seed = seed)
  m <- toupper(as.character(simulate_alignment(tree, 650L, 0.15, seed = seed + 1L)))
  tips <- lapply(ape::prop.part(tree), function(p) tree$tip.label[p])
  tips <- tips[lengths(tips) >= 2L & lengths(tips) <= n / 4]
  for (k in seq_len(max(6L, n %/% 100L))) {
    clade <- rownames(m) %in% tips[[sample.int(length(tips), 1L)]]
    at <- sample(60:(ncol(m) - 80L), 1L)
    if (runif(1) < 0.5) {
      m[clade, at + 0:2] <- "-"
    } else {
      new <- matrix("-", nrow(m), 3L)
      new[clade, ] <- sample(c("A", "C", "G", "T"), 3L * sum(clade), replace = TRUE)
      m <- cbind(m[, 1:at], new, m[, (at + 1L):ncol(m)])
    }
  }
  for (i in seq_len(nrow(m))) {
    bases <- which(m[i, ] != "-")
    cut <- c(bases[seq_len(sample.int(41L, 1L) - 1L)], rev(bases)[seq_len(sample.int(61L, 1L) - 1L)])
    m[i, cut] <- "-"
  }
  m
}

degapped <- function(m) {
  seqs <- apply(m, 1L, function(r) tolower(r[r != "-"]))
  if (is.matrix(seqs)) seqs <- split(t(seqs), seq_len(ncol(seqs)))
  names(seqs) <- rownames(m)
  ape::as.DNAbin(seqs)
}

# ---- aligners -----------------------------------------------------------------

# MAFFT through the package's own runner (no trimming), with the peak memory
# of its processes.
run_mafft <- function(seqs, strategy) {
  timed <- tempfile()
  old <- options(sorvaten.mafft = "/usr/bin/time")
  on.exit(options(old))
  # GNU time runs mafft and writes its peak (kB) after MAFFT's own output
  wrapper <- tempfile()
  writeLines(c("#!/bin/sh", sprintf("exec /usr/bin/time -f '%%M %%U %%S' -o %s %s \"$@\"", timed, mafft)), wrapper)
  Sys.chmod(wrapper, "0755")
  options(sorvaten.mafft = wrapper)
  t <- system.time(a <- sorvaten:::run_mafft(wrapper, seqs, strategy, threads))[["elapsed"]]
  said <- as.numeric(strsplit(utils::tail(readLines(timed), 1L), " ")[[1]])
  list(alignment = toupper(as.character(a)), seconds = t, cpu = said[2] + said[3], peak_mb = said[1] / 1024)
}

run_biostrings <- function(seqs) {
  gc(reset = TRUE)
  timing <- system.time({
    strings <- vapply(seqs, function(s) paste(toupper(as.character(s)), collapse = ""), "")
    ref <- which.max(nchar(strings))
    subject <- Biostrings::DNAString(strings[ref])
    aln <- Biostrings::pairwiseAlignment(Biostrings::DNAStringSet(strings), subject, type = "overlap",
                                         substitutionMatrix = Biostrings::nucleotideSubstitutionMatrix(2, -1, baseOnly = FALSE),
                                         gapOpening = 6, gapExtension = 1)
  })
  t <- timing[["elapsed"]]
  cpu <- timing[["user.self"]] + timing[["sys.self"]]
  peak <- sum(gc()[, 6])
  # each base's reference site, NA where it faces none (an insertion or an
  # unaligned end)
  p_aln <- strsplit(as.character(Biostrings::alignedPattern(aln)), "")
  s_aln <- strsplit(as.character(Biostrings::alignedSubject(aln)), "")
  p_start <- Biostrings::start(Biostrings::pattern(aln))
  s_start <- Biostrings::start(Biostrings::subject(aln))
  sites <- lapply(seq_along(strings), function(i) {
    p <- p_aln[[i]]
    s <- s_aln[[i]]
    site <- s_start[i] - 1L + cumsum(s != "-")
    site[s == "-"] <- NA
    out <- rep(NA_integer_, nchar(strings[i]))
    out[p_start[i] - 1L + cumsum(p != "-")[p != "-"]] <- site[p != "-"]
    out
  })
  list(sites = stats::setNames(sites, names(seqs)), anchor = names(seqs)[ref], seconds = t, cpu = cpu, peak_mb = peak)
}

# ---- placement ----------------------------------------------------------------

# For each sequence, the base of the anchor that each of its bases faces (NA:
# none), from an alignment (character matrix).
placement <- function(m, anchor) {
  a <- m[anchor, ] != "-"
  site <- ifelse(a, cumsum(a), NA_integer_)
  lapply(seq_len(nrow(m)), function(i) site[m[i, ] != "-"]) |> stats::setNames(rownames(m))
}

differ <- function(placed, careful) {
  labels <- names(careful)
  same <- vapply(labels, function(l) identical(placed[[l]], careful[[l]]), NA)
  bases <- sum(vapply(labels, function(l) sum(xor(is.na(placed[[l]]), is.na(careful[[l]])) |
                                                 (!is.na(placed[[l]]) & !is.na(careful[[l]]) & placed[[l]] != careful[[l]])), 1L))
  c(sequences = mean(!same), bases = bases / sum(lengths(careful)))
}

longest <- function(seqs) names(seqs)[which.max(lengths(seqs))]

# ---- the table ---------------------------------------------------------------

row <- function(data, n, aligner, run, scores) {
  out <- data.frame(data = data, n = n, aligner = aligner, seconds = round(run$seconds, 1), cpu = round(run$cpu, 1),
                    differ = sprintf("%.1f%%", 100 * scores[["sequences"]]),
                    bases = sprintf("%.2f%%", 100 * scores[["bases"]]), peak_mb = round(run$peak_mb),
                    stringsAsFactors = FALSE)
  print(out, row.names = FALSE)
  out
}

compare <- function(name, seqs, careful_matrix = NULL) {
  anchor <- longest(seqs)
  out <- list()
  if (is.null(careful_matrix)) {
    careful <- run_mafft(seqs, "careful")
    careful_matrix <- careful$alignment
    out[[1]] <- row(name, length(seqs), "MAFFT L-INS-i (careful)", careful, c(sequences = 0, bases = 0))
  }
  truth <- placement(careful_matrix, anchor)
  fast <- run_mafft(seqs, "fast")
  out[[length(out) + 1L]] <- row(name, length(seqs), "MAFFT FFT-NS-2 (fast)", fast,
                                 differ(placement(fast$alignment, anchor), truth))
  b <- run_biostrings(seqs)
  out[[length(out) + 1L]] <- row(name, length(seqs), "Biostrings to reference", b,
                                 differ(b$sites, truth))
  do.call(rbind, out)
}

data(salticidae, dolomedes, anoteropsis, package = "spider")
strip <- function(x) degapped(toupper(as.character(x)))
tables <- list(
  compare("salticidae", salticidae),
  compare("dolomedes, degapped", strip(dolomedes)),
  compare("anoteropsis, degapped", strip(anoteropsis)))
for (n in sizes) {
  truth <- with_indels(n, seed = n)
  tables[[length(tables) + 1L]] <- compare(sprintf("simulated, indels"), degapped(truth), truth)
}
result <- do.call(rbind, tables)
cat(sprintf("MAFFT %s, Biostrings %s, %d threads for MAFFT\n", sorvaten:::mafft_version(mafft),
            utils::packageVersion("Biostrings"), threads))
print(result, row.names = FALSE)
