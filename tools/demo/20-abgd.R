# ABGD on the bundled alignment (60 sequences, 8 species).
fasta <- system.file("extdata", "example.fasta", package = "sorvaten")
truth <- utils::read.csv(system.file("extdata", "example_species.csv", package = "sorvaten"))

cat("\n== ABGD (Automatic Barcode Gap Discovery) ==\n")
cat("\nWith the defaults (K80, priors 0.001 to 0.1, relative gap width 1.5):\n")
print(withCallingHandlers(abgd(fasta), warning = function(w) {
  cat("(warning: ", conditionMessage(w), ")\n", sep = ""); invokeRestart("muffleWarning")
}))
cat("\nNo gap is confirmed at width 1.5: the search windows start at a tenth of the 1770\n",
    "pairs and soon span all 204 within-species pairs. With width 1:\n", sep = "")
res <- abgd(fasta, gap_width = 1)
print(res)

chosen <- as.data.frame(res)
cat("\nChosen partition against the true species (rows: ABGD groups, columns: species):\n")
print(table(abgd = chosen$species, species = truth$species[match(chosen$label, truth$label)]))
