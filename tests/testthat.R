library(testthat)
library(tavlorn)

test_check("tavlorn")
