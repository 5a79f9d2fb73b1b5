# The held-out check of delimit(): on real COI barcodes of the spider package,
# delimit() with its defaults against the field's recipe done by hand, method
# by method, scored by the match ratio against the named species.
#
#   R_LIBS=.lib Rscript bench/delimit-heldout.R
#
# The recipe: ABGD and ASAP on every sample (ABGD with gap width 1 when the
# default finds no gap); the tree methods on the distinct haplotypes
# (collapse_haplotypes()), GMYC and bGMYC on the UPGMA tree of K80 distances,
# PTP and mPTP on the neighbour-joining tree of the same distances (negative
# lengths set to zero), the delimitations expanded back to every sample. The
# recipe is run twice: with ape's default for missing sites (complete
# deletion: a site missing in any sequence is left out of every distance) and
# with pairwise deletion, as delimit() does.
suppressPackageStartupMessages({
  library(ape)
  library(sorvaten)
})
if (!requireNamespace("spider", quietly = TRUE)) stop("this check needs the spider package")

heldout_data <- function() {
  # Dolomedes: 37 haplotypes, each label listing the specimens that carry it;
  # one sequence per specimen, as it comes from the sequencer
  data(dolomedes, package = "spider", envir = environment())
  codes <- regmatches(rownames(dolomedes), gregexpr("D[0-9]{3}", rownames(dolomedes)))
  dolo <- dolomedes[rep(seq_along(codes), lengths(codes)), ]
  rownames(dolo) <- paste0(rep(substr(rownames(dolomedes), 1, 5), lengths(codes)), "_", unlist(codes))
  dolo_species <- setNames(substr(rownames(dolo), 1, 5), rownames(dolo))
  # Anoteropsis: 33 sequences of 22 species (genus_species_locality)
  data(anoteropsis, package = "spider", envir = environment())
  ano_species <- vapply(strsplit(rownames(anoteropsis), "_"), function(x) paste(x[1:2], collapse = "_"), "")
  names(ano_species) <- rownames(anoteropsis)
  # the bundled simulated example, for comparison
  example <- read.dna(system.file("extdata", "example.fasta", package = "sorvaten"), format = "fasta")
  truth <- read.csv(system.file("extdata", "example_species.csv", package = "sorvaten"))
  list(Dolomedes = list(x = dolo, species = dolo_species),
       example = list(x = example, species = setNames(truth$species, truth$label)),
       Anoteropsis = list(x = anoteropsis, species = ano_species))
}

# The field's recipe, by hand.
# The random methods draw from the seeds delimit() used, so that the two
# differ only by what each does, not by the draws.
recipe <- function(x, seeds, pairwise) {
  haplotypes <- collapse_haplotypes(x)
  d <- dist.dna(haplotypes$alignment, model = "K80", pairwise.deletion = pairwise)
  upgma <- as.phylo(hclust(d, method = "average"))
  nj_tree <- nj(d)
  nj_tree$edge.length <- pmax(nj_tree$edge.length, 0)
  back <- function(fit) expand_haplotypes(fit, haplotypes)
  abgd_fit <- suppressWarnings(abgd(x))
  if (!abgd_fit$gap_found) abgd_fit <- abgd(x, gap_width = 1)
  delimitations(ABGD = abgd_fit, ASAP = asap(x, seed = seeds[["ASAP"]]),
                GMYC = back(suppressWarnings(gmyc(upgma))),
                bGMYC = back(suppressWarnings(bgmyc(upgma, seed = seeds[["bGMYC"]]))),
                PTP = back(ptp(nj_tree)), mPTP = back(ptp(nj_tree, method = "multi")))
}

rows <- list()
for (name in names(data <- heldout_data())) {
  set <- data[[name]]
  h <- collapse_haplotypes(set$x)
  elapsed <- system.time(res <- suppressWarnings(delimit(set$x, reference = set$species, seed = 1,
                                                         verbose = FALSE)))[["elapsed"]]
  complete <- match_ratio(recipe(set$x, res$seeds, pairwise = FALSE), set$species)
  pairwise <- match_ratio(recipe(set$x, res$seeds, pairwise = TRUE), set$species)
  ours <- match_ratio(res$delimitations, set$species)
  rows[[name]] <- data.frame(data = name, samples = nrow(h$map), haplotypes = length(h$counts),
                             species = length(unique(set$species)), method = ours$method,
                             recipe_complete = round(complete$match_ratio, 3),
                             recipe_pairwise = round(pairwise$match_ratio, 3),
                             delimit = round(ours$match_ratio, 3),
                             delimit_species = ours$species, seconds = round(elapsed, 1))
}
table <- do.call(rbind, rows)
rownames(table) <- NULL
options(width = 120)
print(table, row.names = FALSE)
for (kind in c("recipe_complete", "recipe_pairwise")) {
  worse <- table[table$delimit < table[[kind]], c("data", "method", kind, "delimit")]
  if (nrow(worse)) {
    cat(sprintf("\ndelimit() below %s:\n", kind))
    print(worse, row.names = FALSE)
  } else {
    cat(sprintf("\ndelimit() matches or beats %s for every method and data set\n", kind))
  }
}
