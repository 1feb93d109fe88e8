#!/bin/sh
# Installs the built package tarball with `pkg install -local` into a
# temporary HOME (no network: the tarball holds everything), then, from
# another directory and a fresh Octave, loads it and runs the example of
# docs/octave.md.
#   check_package.sh OCTAVE_CLI TARBALL
set -eu
octave=$1
tarball=$(realpath "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/elsewhere"
export HOME="$work/home"
unset OCTAVE_HISTFILE
run() { "$octave" --norc --no-history --no-window-system --silent --eval "$1"; }

cd "$work"
run "pkg install -local '$tarball'" > "$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }

cd "$work/elsewhere"
out=$(run '
pkg load tagwalk
sample = fullfile (fileparts (which ("tagwalk_read")), "sample.dcm");
r = tagwalk_read (sample, "pixels", true);
name = char (tagwalk_find (r, "PatientName").Data)
f = tagwalk_frames (r);
size (f)
tagwalk_show (r);
assert (strfind (help ("tagwalk_read"), "shortvalues") > 0);
printf ("installed under %s\n", pkg ("list", "tagwalk"){1}.dir);
' 2>&1) || { echo "$out"; exit 1; }
echo "$out"
echo "$out" | grep -q '^name = DOE^JANE$'
echo "$out" | grep -q '^ *8 *8 *1 *2$'
echo "$out" | grep -q '^(0010,0010) PN PatientName'
echo "$out" | grep -q "^installed under $work/home/"
echo "package check passed"
