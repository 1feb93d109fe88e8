## tagwalk beside the command line's --json on every .dcm file of pydicom's
## test data: attributes, description, error, warnings and console, with the
## pixel data off, on, and with frame lists. Both run the same module with
## the same arguments, so any difference is the Octave host's.

%!function check_all (options, pixels, frames)
%!  files = pydicom_files ();
%!  calls = cli_json (files, options);
%!  dictionary = fullfile (fileparts (which ("tagwalk_read")), "dicom.dic");
%!  problems = {};
%!  for i = 1:numel (files)
%!    why = compare_one (calls{i}, files{i}, dictionary, pixels, frames);
%!    if (! isempty (why))
%!      problems{end+1} = sprintf ("%s: %s", files{i}, why);
%!    endif
%!  endfor
%!  assert (strjoin (problems, "\n"), "");
%!endfunction

%!function why = compare_one (expected, file, dictionary, pixels, frames)
%!  ## Values of gigabytes that the file never delivered are compared as the
%!  ## bytes delivered (the package's default): their zeros would take the
%!  ## test gigabytes of memory. A small fixture checks the zeros.
%!  tail = 0;
%!  if (expected.ok)
%!    tail = total_tail (expected.attributes);
%!  endif
%!  delivered = tail > 2^24;
%!  arguments = {file, stat(file).size, "L", pixels, dictionary};
%!  if (! isempty (frames))
%!    arguments{end+1} = frames;
%!  endif
%!  warning ("off", "backtrace", "local");
%!  lastwarn ("", "");
%!  err = [];
%!  try
%!    if (delivered)
%!      text = evalc ("[attrs, info] = __tagwalk__ (true, arguments{:});");
%!    else
%!      text = evalc ("[attrs, info] = tagwalk (arguments{:});");
%!    endif
%!  catch err
%!    text = "";
%!  end_try_catch
%!  why = "";
%!  if (! expected.ok)
%!    if (isempty (err))
%!      why = sprintf ("returned; the command line raised %s", expected.error.id);
%!    elseif (! strcmp (err.identifier, expected.error.id) || ! strcmp (err.message, expected.error.text))
%!      why = sprintf ("raised %s (%s), not %s", err.identifier, err.message, expected.error.id);
%!    endif
%!    return;
%!  endif
%!  if (! isempty (err))
%!    why = sprintf ("raised %s: %s", err.identifier, err.message);
%!    return;
%!  endif
%!  why = json_mismatch (expected.attributes, attrs, delivered, "attrs");
%!  if (isempty (why))
%!    why = json_mismatch (expected.description, info, false, "info");
%!  endif
%!  if (! isempty (why))
%!    return;
%!  endif
%!  warnings = expected.warnings;
%!  if (iscell (warnings))
%!    warnings = [warnings{:}];
%!  endif
%!  console = expected.console;
%!  if (iscell (console))
%!    console = [console{:}];
%!  endif
%!  ## the console lines first, then one "warning: " line a warning
%!  [~, id] = lastwarn ();
%!  if (numel (regexp (text, '^warning: ', "lineanchors")) != numel (warnings))
%!    why = sprintf ("%d warnings shown, the command line has %d", numel (regexp (text, '^warning: ', "lineanchors")),
%!                   numel (warnings));
%!  elseif (! isempty (warnings) && ! strcmp (id, warnings(end).id))
%!    why = sprintf ("last warning %s, not %s", id, warnings(end).id);
%!  elseif (! isempty (console) && ! strncmp (text, console, numel (console)))
%!    why = "the console text differs";
%!  endif
%!endfunction

%!function tail = total_tail (value)
%!  ## the zeros behind every value read short, at any depth
%!  tail = 0;
%!  if (isstruct (value) && isfield (value, "zeroTail"))
%!    tail = value.zeroTail;
%!  elseif (isstruct (value) && isfield (value, "elements"))
%!    elements = value.elements;
%!    if (! iscell (elements))
%!      elements = num2cell (elements);
%!    endif
%!    for k = 1:numel (elements)
%!      tail += total_tail (elements{k}.Data);
%!    endfor
%!  endif
%!endfunction

%!test check_all ({}, false, [])
%!test check_all ({"--pixels"}, true, [])
%!test check_all ({"--pixels", "--frames", "1"}, true, 1)
## frames in another order, and a frame most files lack: the error too
%!test check_all ({"--pixels", "--frames", "2,1"}, true, [2, 1])
## frames passed without the pixel flag
%!test check_all ({"--frames", "1"}, false, 1)
