#!/bin/sh
# The manual page must format without a warning. mandoc's lint is the strict
# one; groff's warnings are the fallback where mandoc is missing. Style notes
# (such as a referenced page that this host lacks) do not count.
# Usage: lint_man_page.sh PAGE
set -u
page=$1

if command -v mandoc >/dev/null 2>&1; then
  mandoc -T lint -W warning "$page" || { echo "FAIL: mandoc -T lint"; exit 1; }
  echo "ok: mandoc -T lint $page"
  exit 0
fi
if command -v groff >/dev/null 2>&1; then
  output=$(groff -mandoc -ww -z "$page" 2>&1)
  if [ -n "$output" ]; then
    echo "$output"
    echo "FAIL: groff -ww"
    exit 1
  fi
  echo "ok: groff -ww $page (mandoc is not installed, so its lint did not run)"
  exit 0
fi
echo "SKIP: neither mandoc nor groff is installed on this host"
exit 77
