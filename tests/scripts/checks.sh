# The checks of the scripts' tests, sourced by each: fail counts a failure and goes on,
# and finish ends the test with the count.
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
expect_eq() { # what, want, got
  [[ "$2" == "$3" ]] || fail "$1: want [$2], got [$3]"
}
finish() {
  if ((failures > 0)); then
    echo "$failures failed" >&2
    exit 1
  fi
  echo "all passed"
}
