# The whole recipe in one call: every method on the bundled alignment (the
# tree methods on its haplotypes, with the tree each needs), compared with
# the true species, and the partitions written as a SPART file that other
# delimitation tools read.
fasta <- system.file("extdata", "example.fasta", package = "sorvaten")
truth <- read.csv(system.file("extdata", "example_species.csv", package = "sorvaten"))

cat("== delimit(): from the alignment to compared species in one call ==\n")
res <- delimit(fasta, reference = setNames(truth$species, truth$label), seed = 1, verbose = FALSE)
print(res)

spart <- "sorvaten-delimit.spart"   # in the working directory, kept after the run
write_spart(res, spart)
back <- read_spart(spart)
cat(sprintf("\nWritten to %s and read back: %d partitions of %d samples (%s)\n", spart,
            length(back$methods), nrow(back$table), paste(back$methods, collapse = ", ")))
cat("The same analysis step by step: cat(res$code, sep = \"\\n\")\n\n")
