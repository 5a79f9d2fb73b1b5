# The held-out check of delimit() on the real barcodes of the spider package:
# the data sets with their named species, and the field's recipe done by hand.
# bench/delimit-heldout.R prints the full table.

heldout_data <- function() {
  if (!requireNamespace("spider", quietly = TRUE)) return(NULL)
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
  example <- ape::read.dna(system.file("extdata", "example.fasta", package = "sorvaten"), format = "fasta")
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
  d <- ape::dist.dna(haplotypes$alignment, model = "K80", pairwise.deletion = pairwise)
  upgma <- ape::as.phylo(stats::hclust(d, method = "average"))
  nj_tree <- ape::nj(d)
  nj_tree$edge.length <- pmax(nj_tree$edge.length, 0)
  back <- function(fit) expand_haplotypes(fit, haplotypes)
  abgd_fit <- suppressWarnings(abgd(x))
  if (!abgd_fit$gap_found) abgd_fit <- abgd(x, gap_width = 1)
  delimitations(ABGD = abgd_fit, ASAP = asap(x, seed = seeds[["ASAP"]]),
                GMYC = back(suppressWarnings(gmyc(upgma))),
                bGMYC = back(suppressWarnings(bgmyc(upgma, seed = seeds[["bGMYC"]]))),
                PTP = back(ptp(nj_tree)), mPTP = back(ptp(nj_tree, method = "multi")))
}
