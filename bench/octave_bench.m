## The Octave package's benchmark, one reader in this process (a crash of
## one cannot take the other's figures with it):
##   octave-cli --norc octave_bench.m READER LIST_FILE REPEATS
## READER: tagwalk (tagwalk_read, header walk) or dicominfo (Octave's dicom
## package). LIST_FILE: one DICOM file a line. Prints per file a line
## "file<TAB>ok<TAB>median ms<TAB>top-level fields or elements<TAB>error",
## for tagwalk also "conversion<TAB>file<TAB>call ms<TAB>convert ms<TAB>
## release ms<TAB>elements", then "peak<TAB>KiB before<TAB>KiB after".
1;
function kb = peak_kb ()
  kb = str2double (regexp (fileread ("/proc/self/status"), 'VmHWM:\s*(\d+)', "tokens", "once"){1});
endfunction

args = argv ();
reader = args{1};
files = strsplit (strtrim (fileread (args{2})), "\n");
repeats = str2double (args{3});
warning ("off", "all");
if (strcmp (reader, "tagwalk"))
  pkg load tagwalk
  read = @(f) tagwalk_read (f);
  dictionary = fullfile (fileparts (which ("tagwalk_read")), "dicom.dic");
else
  pkg load dicom
  read = @(f) dicominfo (f);
endif
before = peak_kb ();
for i = 1:numel (files)
  f = files{i};
  times = [];
  ok = true;
  problem = "";
  count = 0;
  for r = 1:repeats
    try
      tic;
      out = read (f);
      times(end+1) = toc;
    catch err
      ok = false;
      problem = strrep (err.message, "\t", " ");
      problem = strrep (problem, "\n", " ");
      break;
    end_try_catch
  endfor
  if (ok)
    if (strcmp (reader, "tagwalk"))
      count = numel (out.Attributes);
    else
      count = numel (fieldnames (out));
    endif
    printf ("%s\t1\t%.4f\t%d\t\n", f, median (times) * 1e3, count);
  else
    printf ("%s\t0\t-\t-\t%s\n", f, problem);
  endif
  if (strcmp (reader, "tagwalk") && ok)
    [c, v, n, rl] = __tagwalk_timing__ (max (3, min (repeats, 20)), f, stat (f).size, "L", false, dictionary);
    printf ("conversion\t%s\t%.4f\t%.4f\t%.4f\t%d\n", f, c * 1e3, v * 1e3, rl * 1e3, n);
  endif
endfor
printf ("peak\t%d\t%d\n", before, peak_kb ());
