# PTP and mPTP on the gene tree of the bundled alignment (8 true species).
cat("\n== PTP / mPTP on inst/extdata/example_tree.nwk ==\n")
tree_file <- system.file("extdata", "example_tree.nwk", package = "sorvaten")
truth <- utils::read.csv(system.file("extdata", "example_species.csv", package = "sorvaten"))

fit <- ptp(tree_file, method = "multi", support = TRUE, seed = 2024,
           n_iter = 1e6, burnin = 1e5)
print(fit)

found <- as.data.frame(fit)
found$true_species <- truth$species[match(found$label, truth$label)]
cat("\nmPTP species against the true species (rows: mPTP, columns: true):\n")
print(table(mPTP = found$species, true = found$true_species))

single <- ptp(tree_file, method = "single")
cat(sprintf("\nSingle-rate PTP finds %d species; mPTP finds %d; the truth has %d.\n",
            single$n_species, fit$n_species, length(unique(truth$species))))
cat("Average support of the mPTP delimitation per MCMC run:\n")
print(fit$asv, row.names = FALSE)
