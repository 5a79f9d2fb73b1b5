# ASAP on the bundled alignment: the best partitions, then its conclusion
# (the best-ranked partition that passes its test) against the true species.
fasta <- system.file("extdata", "example.fasta", package = "sorvaten")
truth <- read.csv(system.file("extdata", "example_species.csv", package = "sorvaten"))

cat("== ASAP ==============================================================\n")
set.seed(1)
res <- asap(fasta)
print(res)
best <- as.data.frame(res)
cat(sprintf("\nASAP's conclusion, the partition of rank %d (rows), against the true species (columns):\n",
            res$chosen))
print(table(asap = best$species, true = truth$species[match(best$label, truth$label)]))
cat("\n")
