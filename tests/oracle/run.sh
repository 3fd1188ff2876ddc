#!/bin/sh
# Runs the Go oracle and the kit on the same cases and compares their outputs byte for
# byte. Usage: run.sh <go> <oracle_kit binary> <work dir>
set -eu
go="$1"
kit="$2"
work="$3"
here="$(cd "$(dirname "$0")" && pwd)"
mkdir -p "$work/home" "$work/gocache" "$work/gopath"
# Hermetic toolchain settings: no network, no module lookups, caches under the build tree.
export HOME="$work/home" GOCACHE="$work/gocache" GOPATH="$work/gopath" \
       GOFLAGS= GO111MODULE=off GOPROXY=off GOTOOLCHAIN=local CGO_ENABLED=0 TZ=UTC
"$go" build -o "$work/oracle_go" "$here/oracle.go"
"$work/oracle_go" < "$here/cases.txt" > "$work/go.txt"
"$kit" < "$here/cases.txt" > "$work/kit.txt"
if ! cmp -s "$work/go.txt" "$work/kit.txt"; then
  diff "$work/go.txt" "$work/kit.txt" || true
  echo "the kit's texts differ from Go's (< Go, > kit)"
  exit 1
fi
echo "$(wc -l < "$work/go.txt") cases agree"
