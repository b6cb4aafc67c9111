# The checks of the scripts' tests, sourced by each: fail counts a failure and goes on,
# files lists a folder's files with their checksums, and finish ends the test with the
# count.
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
expect_eq() { # what, want, got
  [[ "$2" == "$3" ]] || fail "$1: want [$2], got [$3]"
}
# The files of folder $1, each as "path checksum", sorted.
files() {
  (cd "$1" && find . ! -type d -printf '%P\0' | sort -z | xargs -0r sha1sum | awk '{print $2, $1}')
}
finish() {
  if ((failures > 0)); then
    echo "$failures failed" >&2
    exit 1
  fi
  echo "all passed"
}
