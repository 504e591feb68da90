library(testthat)
library(Velqor)

test_check("Velqor")
