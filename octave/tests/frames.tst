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

## Frames as asked, encapsulated: the order asked and repeats kept, beside
## pydicom's frames; a frame the file lacks is an error naming it.
%!test
%! files = pydicom_files ();
%! file = files{find (! cellfun ("isempty", regexp (files, '/SC_rgb_rle_2frame\.dcm$')), 1)};
%! dump = [tempname() ".bin"];
%! script = ["import sys, pydicom\n" ...
%!           "from pydicom.encaps import generate_pixel_data_frame\n" ...
%!           "with open(sys.argv[2], 'wb') as out:\n" ...
%!           "    for frame in generate_pixel_data_frame(pydicom.dcmread(sys.argv[1]).PixelData, 2):\n" ...
%!           "        out.write(len(frame).to_bytes(4, 'little') + frame)\n"];
%! [status, out] = system (sprintf ("/usr/bin/python3 -c \"%s\" '%s' '%s'", strrep (script, "\"", "\\\""), file, dump));
%! assert (status, 0, out);
%! theirs = {};
%! fid = fopen (dump, "r");
%! unwind_protect
%!   while (true)
%!     n = fread (fid, 1, "uint32", 0, "ieee-le");
%!     if (isempty (n))
%!       break;
%!     endif
%!     theirs{end+1, 1} = fread (fid, n, "*uint8", 0, "ieee-le").';
%!   endwhile
%! unwind_protect_cleanup
%!   fclose (fid);
%!   delete (dump);
%! end_unwind_protect
%! assert (numel (theirs), 2);
%! for asked = {[2, 1, 2], [1], [2, 1], []}
%!   if (isempty (asked{1}))
%!     r = tagwalk_read (file, "pixels", true);
%!     expected = theirs;
%!   else
%!     r = tagwalk_read (file, "frames", asked{1});
%!     expected = theirs(asked{1});
%!   endif
%!   assert ({asked{1}, tagwalk_frames(r)}, {asked{1}, expected});
%! endfor
%! fail ("tagwalk_read (file, \"frames\", [3])", "frame 3 is not in the file, which has 2 frames");
%! err = [];
%! try
%!   tagwalk_read (file, "frames", [1, 3]);
%! catch err
%! end_try_catch
%! assert (isempty (err), false);
%! assert (err.identifier, "tagwalk:frameNotInFile");
%! ## without a Number of Frames an image is one frame
%! single = files{find (! cellfun ("isempty", regexp (files, '/MR_small_RLE\.dcm$')), 1)};
%! fail ("tagwalk_read (single, \"frames\", 2)", "frame 2 is not in the file, which has 1 frame");
%! assert (numel (tagwalk_frames (tagwalk_read (single, "frames", [1, 1]))), 2);

## native frames as asked, repeats too
%!test
%! r = tagwalk_read (fullfile (fileparts (which ("tagwalk_read")), "sample.dcm"), "pixels", true);
%! both = tagwalk_frames (r);
%! again = tagwalk_read (r.File, "frames", [2, 1, 2]);
%! assert (tagwalk_frames (again), both(:, :, :, [2, 1, 2]));
