# The README's analysis command: every method on the bundled example data.
# Each method's demo is one script in tools/demo/, run in name order.
suppressPackageStartupMessages(library(sorvaten))
for (script in sort(list.files("tools/demo", pattern = "\\.R$", full.names = TRUE))) {
  source(script, echo = FALSE, local = new.env())
}
cat("\nThe guide, on real barcodes: `make guide` builds it into .lib/ (it needs the",
    "packages of `tools/deps.sh docs`); then, in `R_LIBS=.lib R`, vignette(\"sorvaten\").",
    "Its source is vignettes/sorvaten.Rmd.\n")
