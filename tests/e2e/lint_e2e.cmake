# The test tree's lint step: no shell script of the tree judges a pipe by an
# early-stopping grep, and no end-to-end script reaches processes of other runs (see
# tests/lint-test-scripts). Label lint: no root, no build products, a second or so.
add_test(NAME lint_test_scripts COMMAND python3 ${PROJECT_SOURCE_DIR}/tests/lint-test-scripts ${PROJECT_SOURCE_DIR})
set_tests_properties(lint_test_scripts PROPERTIES LABELS "lint")
