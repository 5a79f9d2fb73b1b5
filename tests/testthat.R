library(testthat)
library(sorvaten)

test_check("sorvaten")
