## Runs one suite of the Octave package's tests and ends with a line
## "N passed, N failed"; exits 1 on any failure. `test` itself reports
## failures without failing, so the counts decide here.
##   octave-cli --norc run_tests.m SUITE
## SUITE: "functions" (the blocks beside the package's functions) or the
## name of a .tst file beside this one. The package's build folder comes
## from TAGWALK_OCTAVE_PACKAGE, its architecture folder's name from
## TAGWALK_OCTAVE_ARCH.

1;
args = argv ();
if (numel (args) != 1)
  fprintf (stderr, "usage: run_tests.m SUITE\n");
  exit (2);
endif
suite = args{1};
here = fileparts (mfilename ("fullpath"));
package = getenv ("TAGWALK_OCTAVE_PACKAGE");
inst = fullfile (package, "inst");
arch = fullfile (inst, getenv ("TAGWALK_OCTAVE_ARCH"));
if (isempty (package) || ! exist (fullfile (arch, "tagwalk.oct"), "file"))
  fprintf (stderr, "run_tests.m: no built package at TAGWALK_OCTAVE_PACKAGE=%s\n", package);
  exit (2);
endif
addpath (inst);
addpath (arch);
source (fullfile (arch, "PKG_ADD"));
addpath (here);

if (strcmp (suite, "functions"))
  files = cellfun (@(f) fullfile (inst, f), {dir(fullfile (inst, "*.m")).name}, "uniformoutput", false);
else
  files = {fullfile(here, [suite ".tst"])};
endif
passed = 0;
failed = 0;
for i = 1:numel (files)
  try
    [n, total, xfail, xbug, skip, rtskip, regress] = test (files{i}, "quiet", stdout);
    failed_here = total - n - xfail - xbug - skip - rtskip - regress;
    ## a file without tests, or one that cannot be read, is a failure too
    if (total == 0)
      printf ("%s: no tests ran\n", files{i});
      failed_here = 1;
    endif
  catch err
    printf ("%s: %s\n", files{i}, err.message);
    n = 0;
    failed_here = 1;
  end_try_catch
  passed += n;
  failed += failed_here + regress;
endfor
printf ("%d passed, %d failed\n", passed, failed);
exit (failed > 0);
