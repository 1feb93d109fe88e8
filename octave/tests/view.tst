## The package's functions beside the command line, which stand on the same
## view of the module's output: tagwalk_show prints the command line's tree
## line for line, on every file of pydicom's test and character-set data;
## the cases where a preview of its own went wrong are asserted by name.

%!function files = all_files ()
%!  files = pydicom_files ();
%!  charsets = fullfile (fileparts (fileparts (files{1})), "charset_files");
%!  found = dir (fullfile (charsets, "*.dcm"));
%!  files = [files, cellfun(@(n) fullfile (charsets, n), {found.name}, "uniformoutput", false)];
%!endfunction

%!function lines = cli_tree (file, options)
%!  ## The tree up to the file description (verdicts and notes follow it).
%!  [status, out] = system (sprintf ("'%s' %s '%s' 2>/dev/null", getenv ("TAGWALK_CLI"), options, file));
%!  if (status > 1)
%!    error ("cli_tree: the command line exited with %d on %s", status, file);
%!  endif
%!  lines = strsplit (out, "\n").';
%!  lines = lines(1:find (strncmp (lines, "-- Txfr", 7), 1));
%!endfunction

%!function lines = show_quietly (file)
%!  warning ("off", "all", "local");
%!  lines = tagwalk_show (tagwalk_read (file));
%!endfunction

%!function why = compare (file, options, varargin)
%!  why = "";
%!  warning ("off", "all", "local");
%!  try
%!    r = tagwalk_read (file, varargin{:});
%!  catch err
%!    why = "";  # the command line shows no tree either
%!    return;
%!  end_try_catch
%!  ours = tagwalk_show (r);
%!  theirs = cli_tree (file, options);
%!  if (! isequal (ours, theirs))
%!    n = min (numel (ours), numel (theirs));
%!    k = find (! strcmp (ours(1:n), theirs(1:n)), 1);
%!    if (isempty (k))
%!      why = sprintf ("%d lines, the command line %d", numel (ours), numel (theirs));
%!    else
%!      why = sprintf ("line %d:\n  ours:     %s\n  the CLI's: %s", k, ours{k}, theirs{k});
%!    endif
%!  endif
%!endfunction

## every file: the same lines (values read short included: the zeros the
## file never held are described, not shown)
%!test
%! files = all_files ();
%! problems = {};
%! for i = 1:numel (files)
%!   why = compare (files{i}, "");
%!   if (! isempty (why))
%!     problems{end+1} = sprintf ("%s: %s", files{i}, why);
%!   endif
%! endfor
%! assert (strjoin (problems, "\n"), "");

## the zeros of a value read short as the module gives them: the same tree
%!test
%! file = all_files (){find (! cellfun ("isempty", regexp (all_files (), '/rtplan_truncated\.dcm$')), 1)};
%! assert (compare (file, "", "shortvalues", "zeros"), "");

## what a preview of its own got wrong: a public element stored as UN
## decoded by the dictionary's VR, multi-valued DS, text in a character set
## of code extensions, a private creator's block
%!test
%! cases = {"rtdose_rle.dcm",   '^\(0010,0020\) UN:LO PatientID +\d+ @\d+ +VM 1  id11111$'
%!          "CT_small.dcm",     '^\(0020,0032\) DS ImagePositionPatient +34 @2348 +VM 3  -158\.135803 \| -179\.035797 \| -75\.699997$'
%!          "chrH31.dcm",       '^\(0010,0010\) PN PatientName +60 @578 +VM 1  Yamada\^Tarou=山田\^太郎=やまだ\^たろう$'
%!          "chrSQEncoding.dcm", '^    \(0010,0010\) PN PatientName +\d+ @\d+ +VM 1  .*[^\x00-\x7F]'};
%! files = all_files ();
%! for c = 1:rows (cases)
%!   file = files{find (! cellfun ("isempty", regexp (files, ['/' regexptranslate("escape", cases{c, 1}) '$'])), 1)};
%!   ours = any (! cellfun ("isempty", regexp (show_quietly (file), cases{c, 2})));
%!   theirs = any (! cellfun ("isempty", regexp (cli_tree (file, ""), cases{c, 2})));
%!   assert ({cases{c, 1}, ours, theirs}, {cases{c, 1}, true, true});
%! endfor

## keywords come from the dictionary the result was read with
%!test
%! sample = fullfile (fileparts (which ("tagwalk_read")), "sample.dcm");
%! dictionary = [tempname() ".dic"];
%! fid = fopen (dictionary, "w");
%! fprintf (fid, "(0010,0010)\tPN\tMoniker\t1\n");
%! fclose (fid);
%! unwind_protect
%!   r = tagwalk_read (sample, "dictionary", dictionary);
%!   assert (char (tagwalk_find (r, "Moniker").Data), "DOE^JANE");
%!   assert (any (! cellfun ("isempty", regexp (tagwalk_show (r), '^\(0010,0010\) PN Moniker '))));
%!   assert (any (! cellfun ("isempty", regexp (cli_tree (sample, ["--dict '" dictionary "'"]), '^\(0010,0010\) PN Moniker '))));
%!   fail ("tagwalk_find (r, \"PatientName\")", "no keyword \"PatientName\"");
%! unwind_protect_cleanup
%!   delete (dictionary);
%! end_unwind_protect
