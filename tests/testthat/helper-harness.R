# What the tests share with the check tools, from tests/harness/: the two-unit
# fixture and the exact answers by quadratic programming. The fuzz harness
# there is loaded by the tests that use it.
source(test_path("..", "harness", "fixture.R"), local = TRUE)
source(test_path("..", "harness", "exact-joint.R"), local = TRUE)
