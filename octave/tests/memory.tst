## Memory over many calls, the module's unloading, and values far longer
## than the file that declares them.

%!function kb = resident_kb ()
%!  status = fileread ("/proc/self/status");
%!  kb = str2double (regexp (status, 'VmRSS:\s*(\d+)', "tokens", "once"){1});
%!endfunction

%!function file = declaring (folder, declared, delivered)
%!  ## implicit VR little endian: (0009,0010) of `declared` bytes, of which
%!  ## the file holds `delivered`
%!  file = fullfile (folder, sprintf ("declares_%d.dcm", declared));
%!  fid = fopen (file, "w");
%!  fwrite (fid, uint8 ([8 0 0x16 0 0 0 0 0]));  # (0008,0016), empty
%!  fwrite (fid, uint8 ([9 0 0x10 0]));
%!  fwrite (fid, typecast (uint32 (declared), "uint8"));
%!  fwrite (fid, uint8 (mod (1:delivered, 251)));
%!  fclose (fid);
%!endfunction

%!shared sample, files, folder
%! sample = fullfile (fileparts (which ("tagwalk_read")), "sample.dcm");
%! files = pydicom_files ();
%! folder = tempname ();
%! mkdir (folder);

## 1,000 calls, some raising, some warning: the host's accounting returns
## to where it was and the process does not grow
%!test
%! warning ("off", "all", "local");
%! picks = files(1:7:end);
%! for i = 1:100
%!   tagwalk_read (picks{mod (i, numel (picks)) + 1}, "pixels", true);
%! endfor
%! before = __tagwalk_memory__ ();
%! start = resident_kb ();
%! for i = 1:1000
%!   try
%!     r = tagwalk_read (picks{mod (i, numel (picks)) + 1}, "pixels", mod (i, 2) == 0);
%!     tagwalk_read (fullfile (folder, "missing.dcm"));
%!   catch
%!   end_try_catch
%! endfor
%! assert (__tagwalk_memory__ (), before);
%! assert (resident_kb () - start < 4096);

## unloading runs the module's exit functions (its dictionary cache goes);
## the next call loads it again
%!test
%! tagwalk_read (sample);
%! assert (__tagwalk_memory__ ().persistent > 0);
%! __tagwalk_unload__ ();
%! after = __tagwalk_memory__ ();
%! assert ([after.persistent, after.loaded], [0, false]);
%! assert (numel (tagwalk_read (sample).Attributes) > 0);
%! assert (__tagwalk_memory__ ().loaded);

## Octave exits cleanly after calls, errors and `clear all`, and the module
## is unloaded before the exit functions registered ahead of it run
%!test
%! octave = fullfile (OCTAVE_HOME (), "bin", "octave-cli");
%! here = fileparts (which ("tagwalk_read"));
%! arch = fileparts (which ("tagwalk"));
%! script = fullfile (folder, "exit_check.m");
%! ## a function of its own file: `clear all` does not take it away
%! fid = fopen (fullfile (folder, "exit_report.m"), "w");
%! fprintf (fid, "function exit_report (), m = __tagwalk_memory__ (); printf ('at exit: loaded %%d persistent %%d\\n', m.loaded, m.persistent); end\n");
%! fclose (fid);
%! fid = fopen (script, "w");
%! fprintf (fid, "addpath ('%s'); addpath ('%s'); addpath ('%s'); source ('%s');\n", here, arch, folder, fullfile (arch, "PKG_ADD"));
%! fprintf (fid, "atexit ('exit_report');\n");
%! fprintf (fid, "for i = 1:20, r = tagwalk_read ('%s', 'pixels', true); end\n", sample);
%! fprintf (fid, "try, tagwalk_read ('%s'); catch, end\n", fullfile (folder, "missing.dcm"));
%! fprintf (fid, "clear all; r = tagwalk_read ('%s'); printf ('read %%d\\n', numel (r.Attributes));\n", sample);
%! fclose (fid);
%! [status, out] = system (sprintf ("'%s' --norc --no-history --silent '%s' 2>&1", octave, script));
%! assert (status, 0);
%! assert (strtrim (out), "read 22\nat exit: loaded 0 persistent 0");

## a few bytes declaring gigabytes: the package's functions hold what the
## file delivered; the zero-filled value stays the raw function's
%!test
%! big = declaring (folder, 3e9, 10);
%! warning ("off", "all", "local");
%! start = resident_kb ();
%! r = tagwalk_read (big);
%! e = tagwalk_find (r, "0009,0010");
%! assert (e.Length, 3e9);
%! assert (e.Data, uint8 (1:10));
%! assert (r.ShortValues, 1);
%! assert (resident_kb () - start < 65536);
%! small = declaring (folder, 100000, 10);
%! z = tagwalk_find (tagwalk_read (small, "shortvalues", "zeros"), "0009,0010");
%! assert (size (z.Data), [1, 100000]);
%! assert (z.Data(1:10), uint8 (1:10));
%! assert (! any (z.Data(11:end)));
%! [attrs, info] = tagwalk (small, stat (small).size, "L", false, fullfile (fileparts (which ("tagwalk_read")), "dicom.dic"));
%! assert (attrs(2).Data, z.Data);

## pydicom's damaged files that declare gigabytes, read by default
%!test
%! warning ("off", "all", "local");
%! damaged = files(! cellfun ("isempty", regexp (files, '(UN_sequence|nested_priv_SQ|meta_missing_tsyntax|SC_rgb_jpeg|no_meta|image_dfl)\.dcm$')));
%! assert (numel (damaged), 6);
%! start = resident_kb ();
%! for i = 1:numel (damaged)
%!   r = tagwalk_read (damaged{i}, "pixels", true);
%!   assert (r.ShortValues >= 1);
%! endfor
%! assert (resident_kb () - start < 65536);
