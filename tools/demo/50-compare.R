# All five methods on the bundled example, side by side: the comparison, the
# consensus, the match ratios against the true species, and the figure.
fasta <- system.file("extdata", "example.fasta", package = "sorvaten")
tree  <- ape::read.tree(system.file("extdata", "example_tree.nwk", package = "sorvaten"))
truth <- read.csv(system.file("extdata", "example_species.csv", package = "sorvaten"))
true_species <- setNames(truth$species, truth$label)

cat("\n== Five methods compared ==\n")
x <- delimitations(
  ABGD  = abgd(fasta, gap_width = 1),
  ASAP  = asap(fasta, seed = 1),
  GMYC  = gmyc(tree),
  bGMYC = bgmyc(tree, n_iter = 5000, burnin = 1000, thin = 20, seed = 1),
  mPTP  = ptp(tree, method = "multi")
)
print(x)
print(consensus_delimitation(x))
cat("\nAgainst the true species:\n")
print(match_ratio(x, true_species), row.names = FALSE)

figure <- "sorvaten-comparison.png"   # in the working directory, kept after the run
grDevices::png(figure, width = 1000, height = 900, res = 110)
plot(x, tree, reference = true_species, consensus = TRUE)
invisible(grDevices::dev.off())
cat("\nThe figure (tree, one column per method, consensus, truth):", figure, "\n")
