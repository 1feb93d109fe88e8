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
