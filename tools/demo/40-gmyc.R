# GMYC and bGMYC on the bundled ultrametric gene tree (60 samples of 8
# simulated species), next to the true species.
tree <- ape::read.tree(system.file("extdata", "example_tree.nwk", package = "sorvaten"))
truth <- utils::read.csv(system.file("extdata", "example_species.csv", package = "sorvaten"))
true_species <- truth$species[match(tree$tip.label, truth$label)]

cat("== GMYC: single threshold, maximum likelihood ==\n")
fit <- gmyc(tree)
print(fit)
cat("\nGMYC species (rows) against the true species (columns):\n")
print(table(gmyc = as.data.frame(fit)$species, true = true_species))

cat("\n== bGMYC: a short chain (5000 iterations, seed 1) ==\n")
set.seed(1)
bfit <- bgmyc(tree, n_iter = 5000, burnin = 1000, thin = 20)
print(bfit)
cat("\nbGMYC point delimitation (rows) against the true species (columns):\n")
print(table(bgmyc = as.data.frame(bfit)$species, true = true_species))
