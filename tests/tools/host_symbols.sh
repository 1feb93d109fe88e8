#!/bin/sh
# The host operations the plug-in links to. `contract`: only the contract's,
# none of the host's extra operations; `extras`: the extras are among them.
#   host_symbols.sh contract|extras PLUGIN
set -eu
mode=$1
plugin=$2
extras='hvGetFieldNumber|hvSetFieldByNumber|hvCreateUint8RowAdopt|hstAllocBytes|hstFreeBytes'
symbols=$(nm -D --undefined-only "$plugin")
if ! printf '%s\n' "$symbols" | grep -q hvCreateStructMatrix; then
  echo "$plugin: the host's operations are not among its undefined symbols" >&2
  exit 1
fi
used=$(printf '%s\n' "$symbols" | grep -E "$extras" || true)
case $mode in
  contract)
    if [ -n "$used" ]; then
      printf '%s links to extra host operations:\n%s\n' "$plugin" "$used" >&2
      exit 1
    fi ;;
  extras)
    if [ -z "$used" ]; then
      echo "$plugin links to none of the host's extra operations" >&2
      exit 1
    fi ;;
  *) echo "usage: host_symbols.sh contract|extras PLUGIN" >&2; exit 2 ;;
esac
echo "$plugin: $mode ok"
