#' sorvaten: species delimitation from DNA sequences and trees
#'
#' One package for five species-delimitation methods, run in one C++17 core:
#' [abgd()] (Automatic Barcode Gap Discovery), [asap()] (Assemble Species by
#' Automatic Partitioning), [gmyc()] and [bgmyc()] (the generalized mixed
#' Yule-coalescent model and its Bayesian form) and [ptp()] (the Poisson tree
#' processes PTP and mPTP). The guide, `vignette("sorvaten")`, runs them all
#' on real barcodes and compares their answers.
#'
#' @section One shape for every result:
#' Every result carries `method` (`"ABGD"`, `"ASAP"`, `"GMYC"`, `"bGMYC"`,
#' `"PTP"` or `"mPTP"`), `n_species`, and `delimitation`: a data frame with
#' `label` and `species` (integers 1, 2, ... in order of first appearance),
#' one row per sample in the input's order (the alignment's rows, or
#' `tree$tip.label`). `as.data.frame()` returns that frame (and refuses
#' arguments it does not know), so the frames of several methods line up
#' row by row. [delimitations()] puts them side by side, [consensus_delimitation()],
#' [match_ratio()] and [agreement()] compare them, and
#' `plot(<delimitations>, tree)` draws the usual figure.
#'
#' @section One vocabulary:
#' \describe{
#'   \item{`x`, `tree`}{the data: `x` for sequences or distances ([abgd()],
#'     [asap()]), `tree` for trees ([gmyc()], [bgmyc()], [ptp()]).}
#'   \item{`alpha`}{the level of a test ([asap()], [gmyc()], [ptp()]);
#'     results report `p_value` and, for the likelihood-ratio tests,
#'     `significant`.}
#'   \item{`n_iter`, `burnin`, `thin`}{the length, burn-in and thinning of a
#'     sampler ([bgmyc()]; [ptp()] has no thinning: every step after the
#'     burn-in counts).}
#'   \item{`seed`}{`NULL` (the default) draws from R's generator as it
#'     stands, so [set.seed()] makes a run repeatable; a whole number fixes
#'     the draws ([asap()], [bgmyc()], [ptp()]).}
#'   \item{`parallel`}{spread many trees over the workers of the current
#'     [future::plan()], one chunk of trees per worker ([gmyc()], [bgmyc()],
#'     [ptp()]); the results do not depend on the plan.}
#'   \item{`verbose`}{show the routines' console report ([abgd()],
#'     [bgmyc()], [ptp()]).}
#' }
#'
#' @section Inputs and their checks:
#' Alignments may be `ape` `DNAbin` matrices or lists, character matrices of
#' bases, character vectors of sequences named by label, `phangorn` `phyDat`
#' objects or the paths of FASTA files; distances `dist` objects or square
#' numeric matrices; trees `phylo` or `multiPhylo` objects (compressed or
#' not, as from [ape::read.nexus()]) or the paths of Newick or NEXUS files.
#' Sequences of different lengths are aligned by [align_sequences()] (MAFFT),
#' with a message; BOLD's records come in through [read_bold()]. Before any
#' analysis runs, every input is checked the same way: at least two samples;
#' DNA, not protein (a letter that is no nucleotide code, E, F, I, L, P, Q and
#' the like, is named in the error, and so is a text whose ambiguity codes
#' outnumber A, C, G and T); RNA's U is read as T, with a message; a UTF-8
#' byte-order mark at the start of a file is skipped; each sequence with at
#' least one determined base; labels unique and not `NA` (and, for sequences,
#' not empty); distances finite, non-negative, symmetric with a zero
#' diagonal. Errors start with the function's name, name the argument
#' and the offending labels, and say what to do.
#'
#' @references
#' Puillandre N., Lambert A., Brouillet S. and Achaz G. (2012) ABGD,
#' Automatic Barcode Gap Discovery for primary species delimitation.
#' Molecular Ecology 21, 1864-1877. \doi{10.1111/j.1365-294X.2011.05239.x}
#'
#' Puillandre N., Brouillet S. and Achaz G. (2021) ASAP: assemble species by
#' automatic partitioning. Molecular Ecology Resources 21, 609-620.
#' \doi{10.1111/1755-0998.13281}
#'
#' Pons J. et al. (2006) Sequence-based species delimitation for the DNA
#' taxonomy of undescribed insects. Systematic Biology 55, 595-609.
#' \doi{10.1080/10635150600852011}
#'
#' Monaghan M.T. et al. (2009) Accelerated species inventory on Madagascar
#' using coalescent-based models of species delineation. Systematic Biology
#' 58, 298-311. \doi{10.1093/sysbio/syp027}
#'
#' Reid N.M. and Carstens B.C. (2012) Phylogenetic estimation error can
#' decrease the accuracy of species delimitation: a Bayesian implementation
#' of the general mixed Yule-coalescent model. BMC Evolutionary Biology 12,
#' 196. \doi{10.1186/1471-2148-12-196}
#'
#' Zhang J., Kapli P., Pavlidis P. and Stamatakis A. (2013) A general species
#' delimitation method with applications to phylogenetic placements.
#' Bioinformatics 29, 2869-2876. \doi{10.1093/bioinformatics/btt499}
#'
#' Kapli P. et al. (2017) Multi-rate Poisson tree processes for single-locus
#' species delimitation under maximum likelihood and Markov chain Monte
#' Carlo. Bioinformatics 33, 1630-1638. \doi{10.1093/bioinformatics/btx025}
#'
#' @seealso `vignette("sorvaten")` for the guide on real barcodes; [abgd()],
#'   [asap()], [gmyc()], [bgmyc()], [ptp()]; [delimitations()],
#'   [consensus_delimitation()], [match_ratio()], [agreement()],
#'   [plot.delimitations()]; [collapse_haplotypes()].
#' @examples
#' fasta <- system.file("extdata", "example.fasta", package = "sorvaten")
#' tree <- ape::read.tree(system.file("extdata", "example_tree.nwk", package = "sorvaten"))
#' x <- delimitations(ABGD = abgd(fasta, gap_width = 1), GMYC = gmyc(tree),
#'                    mPTP = ptp(tree, method = "multi"))
#' x
#' plot(x, tree)
#' @useDynLib sorvaten, .registration = TRUE
#' @importFrom ape as.DNAbin
"_PACKAGE"

#' Plots of sorvaten's results
#'
#' Every result of the package has a `plot()` method of its own:
#'
#' - [plot.abgd()]: the distance histogram and the groups by prior;
#' - [plot.asap()]: the distance histogram and the scores of the partitions;
#' - [plot.gmyc()]: the tree with its clusters and the threshold, the
#'   lineage-through-time plot, or the likelihood by threshold;
#' - [plot.bgmyc()]: the co-assignment matrix or the posterior of the number
#'   of species;
#' - [plot.ptp()]: the tree as analysed, species coloured, with support
#'   values;
#' - [plot.delimitations()]: the comparison figure, the tree with one column
#'   per method, the consensus and a reference;
#' - `plot()` of a [delimit()] result ([print.delimit()]): that figure on the
#'   ultrametric tree of all samples.
#'
#' This page also lets the site link `plot()` in the package's examples to
#' these methods rather than to the generic.
#' @name sorvaten-plots
#' @aliases plot
#' @keywords internal
NULL
