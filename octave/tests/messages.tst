## Errors and warnings keep the module's identifiers; console text reaches
## Octave's output; a call that raises leaves no host memory behind.

%!shared sample, dictionary, folder
%! sample = fullfile (fileparts (which ("tagwalk_read")), "sample.dcm");
%! dictionary = fullfile (fileparts (which ("tagwalk_read")), "dicom.dic");
%! folder = tempname ();
%! mkdir (folder);

## each error: its identifier, and the host's memory as before the call
%!test
%! missing = fullfile (folder, "missing.dcm");
%! cases = {
%!   "ravik::tagwalk::fileNotFound",        {missing, 0, "L", false, dictionary}
%!   "ravik::tagwalk::notRegularFile",      {folder, 0, "L", false, dictionary}
%!   "ravik::pixfetch::invalidFrameNumber", {sample, stat(sample).size, "L", true, dictionary, 99}
%!   "ravik::lexload::dictionaryOpen",      {sample, stat(sample).size, "L", false, missing}
%!   "tagwalk:argumentClass",               {sample, stat(sample).size, "L", false, {dictionary}}
%!   "Octave:invalid-fun-call",             {sample, stat(sample).size, "L"}
%! };
%! tagwalk (sample, stat (sample).size, "L", false, dictionary);  # loaded, dictionary cached
%! before = __tagwalk_memory__ ();
%! for i = 1:rows (cases)
%!   id = "";
%!   try
%!     tagwalk (cases{i, 2}{:});
%!   catch err
%!     id = err.identifier;
%!   end_try_catch
%!   assert (id, cases{i, 1});
%!   ## (another dictionary replaces the cached one: persistent blocks vary)
%!   after = __tagwalk_memory__ ();
%!   assert ([after.call_scoped, after.arrays, after.byte_blocks], [before.call_scoped, before.arrays, before.byte_blocks]);
%! endfor

## the error's text is the module's, inserts filled in
%!error <Unable to open file '.*missing.dcm': No such file or directory.> tagwalk (fullfile (folder, "missing.dcm"), 0, "L", false, dictionary)

## a warning: shown with its identifier, silenced by it, or made an error
## by it, and then nothing is left behind either
%!test
%! text = fullfile (folder, "one.dcm");
%! fid = fopen (text, "w");
%! fwrite (fid, uint8 ([16 0 16 0 6 0 0 0 double("DOE^JO")]));
%! fclose (fid);
%! id = "ravik::tagwalk::suspiciousFile";
%! warning ("off", "backtrace", "local");
%! lastwarn ("", "");
%! shown = evalc ("[attrs, info] = tagwalk (text, 14, 'L', false, dictionary);");
%! [msg, got] = lastwarn ();
%! assert (got, id);
%! assert (msg, "The file has no DICOM marker and does not start like a DICOM data set; reading it as little endian.");
%! ## the console line first, then the warning
%! assert (regexp (shown, '^Group = 0010 \(16\)\nwarning: The file has no DICOM marker', "once"), 1);
%! assert (char (attrs.Data), "DOE^JO");
%! warning ("off", id, "local");
%! lastwarn ("", "");
%! shown = evalc ("tagwalk (text, 14, 'L', false, dictionary);");
%! assert (lastwarn (), "");
%! assert (isempty (strfind (shown, "warning:")));
%! before = __tagwalk_memory__ ();
%! warning ("error", id, "local");
%! caught = "";
%! try
%!   evalc ("tagwalk (text, 14, 'L', false, dictionary);");
%! catch err
%!   caught = err.identifier;
%! end_try_catch
%! assert (caught, id);
%! assert (__tagwalk_memory__ (), before);

## the package's functions raise the same identifiers
%!error id=ravik::tagwalk::notRegularFile tagwalk_read (folder)
%!error id=ravik::pixfetch::invalidFrameNumber tagwalk_read (sample, "frames", 3)

## nesting deeper than Octave can release is an error, with nothing left
## behind; 4,000 sequences deep still converts
%!test
%! level = uint8 ([64 0 48 167 double("SQ") 0 0 255 255 255 255 254 255 0 224 255 255 255 255]);
%! uid = uint8 ([double("1.2.840.10008.1.2.1") 0]);
%! meta = [uint8([2 0 16 0 double("UI") numel(uid) 0]) uid];
%! head = [zeros(1, 128, "uint8") uint8(double("DICM")) uint8([2 0 0 0 double("UL") 4 0]) typecast(uint32(numel(meta)), "uint8") meta];
%! before = __tagwalk_memory__ ();
%! for depth = [4000 6000]
%!   path = fullfile (folder, sprintf ("nested%d.dcm", depth));
%!   fid = fopen (path, "w");
%!   fwrite (fid, [head repmat(level, 1, depth)]);
%!   fclose (fid);
%!   id = "";
%!   try
%!     attrs = tagwalk (path, stat (path).size, "L", false, dictionary);
%!     assert (attrs(end).VR, "SQ");
%!   catch err
%!     id = err.identifier;
%!   end_try_catch
%!   want = "";
%!   if (depth > 5000)
%!     want = "tagwalk:nestingTooDeep";
%!   endif
%!   assert (id, want);
%!   clear attrs
%!   after = __tagwalk_memory__ ();
%!   assert ([after.call_scoped, after.arrays, after.byte_blocks], [before.call_scoped, before.arrays, before.byte_blocks]);
%! endfor
