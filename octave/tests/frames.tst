## Native frames beside pydicom's pixel_array: the class, the shape
## (rows x columns x samples x frames) and every sample, for files of each
## byte order, sample count, bit depth and sign.

%!test
%! files = pydicom_files ();
%! names = {"MR_small.dcm", "MR_small_bigendian.dcm", "SC_rgb_small_odd.dcm", "rtdose_expb.dcm", ...
%!          "rtdose.dcm", "CT_small.dcm", "ExplVR_BigEnd.dcm", "SC_ybr_full_422_uncompressed.dcm", "liver_1frame.dcm"};
%! picked = cellfun (@(n) files{find (! cellfun ("isempty", regexp (files, ['/' regexptranslate("escape", n) '$'])), 1)}, ...
%!                   names, "uniformoutput", false);
%! dump = [tempname() ".bin"];
%! quoted = strjoin (cellfun (@(f) ["'" f "'"], picked, "uniformoutput", false), " ");
%! script = fullfile (getenv ("TAGWALK_SOURCE"), "octave", "tests", "pixel_arrays.py");
%! [status, out] = system (sprintf ("/usr/bin/python3 '%s' '%s' %s", script, dump, quoted));
%! if (status != 0)
%!   error ("pixel_arrays.py: %s", out);
%! endif
%! fid = fopen (dump, "r");
%! unwind_protect
%!   for i = 1:numel (picked)
%!     header = strsplit (fgetl (fid));
%!     shape = str2double (header(2:5));
%!     expected = fread (fid, prod (shape), ["*" header{1}], 0, "ieee-le");
%!     expected = permute (reshape (expected, fliplr (shape)), [3, 2, 1, 4]);
%!     warning ("off", "all", "local");
%!     got = tagwalk_frames (tagwalk_read (picked{i}, "pixels", true));
%!     if (strcmp (header{1}, "bool") || islogical (expected))
%!       expected = uint8 (expected);
%!     endif
%!     assert ({names{i}, class(got)}, {names{i}, class(expected)});
%!     assert ({names{i}, size(got, 1:4)}, {names{i}, size(expected, 1:4)});
%!     assert ({names{i}, isequal(got, expected)}, {names{i}, true});
%!   endfor
%! unwind_protect_cleanup
%!   fclose (fid);
%!   delete (dump);
%! end_unwind_protect
