#!/bin/sh
# Installs a build into a temporary prefix, moves the prefix elsewhere (the
# installed tree must not depend on where it was put), and runs the
# installed tagwalk from an unrelated directory on the installed sample: it
# must find its module and dictionary and print what the build tree's
# program prints.
#   check_install.sh BUILD_DIR CMAKE
set -eu
build=$1
cmake=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/tagwalk-install.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

"$cmake" --install "$build" --prefix "$work/prefix" > "$work/install.log"
mv "$work/prefix" "$work/moved"
p=$work/moved
for f in bin/tagwalk lib/tagwalk/tagwalk.so lib/libhvhost.so share/tagwalk/dicom.dic \
    share/tagwalk/sample.dcm share/man/man1/tagwalk.1 share/doc/tagwalk/docs/json.md share/doc/tagwalk/README.md include/tagwalk/host; do
  if [ ! -e "$p/$f" ]; then
    echo "not installed: $f" >&2
    exit 1
  fi
done

# Every relative link of the installed notes leads to an installed file.
python3 "$(dirname "$0")/check_links.py" "$p/share/doc/tagwalk"

mkdir "$work/elsewhere"
cd "$work/elsewhere"
status=0
"$p/bin/tagwalk" "$p/share/tagwalk/sample.dcm" > installed.txt 2> installed.err || status=$?
if [ "$status" -ne 0 ]; then
  echo "the installed tagwalk exited with $status:" >&2
  cat installed.err >&2
  exit 1
fi
"$build/tagwalk" "$p/share/tagwalk/sample.dcm" > built.txt
if ! diff built.txt installed.txt >&2; then
  echo "the installed tagwalk prints another tree than the build tree's (above)" >&2
  exit 1
fi
# The keywords come from the installed dictionary.
grep -q 'PatientName' installed.txt
# Where the install put the Python package (a build that has it),
# `tagwalk index` runs the package's command from there. (A sanitized
# extension does not load into a plain interpreter.)
if [ -n "$(find "$p/lib" -path '*/tagwalk/__init__.py' 2>/dev/null)" ] &&
    ! grep -q '^TAGWALK_SANITIZE:BOOL=ON' "$build/CMakeCache.txt"; then
  if ! "$p/bin/tagwalk" index "$p/share/tagwalk" --out index.csv > index.out 2>&1; then
    cat index.out >&2
    echo "the installed tagwalk index failed (above)" >&2
    exit 1
  fi
  grep -q 'sample.dcm,' index.csv
fi
echo "installed into a prefix, moved it, ran $p/bin/tagwalk: $(wc -l < installed.txt) lines as from the build tree"
