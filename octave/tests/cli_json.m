## -*- texinfo -*-
## @deftypefn {} {@var{calls} =} cli_json (@var{files}, @var{options})
## The command line's --jsonl of each of @var{files} with @var{options} (a
## cell of texts), read by jsondecode: a cell, one call object a file.
## The program is TAGWALK_CLI.
## @end deftypefn

function calls = cli_json (files, options)
  program = getenv ("TAGWALK_CLI");
  quoted = cellfun (@(f) ["'" f "'"], [options, files], "uniformoutput", false);
  [status, out] = system (sprintf ("'%s' --jsonl %s", program, strjoin (quoted, " ")));
  ## 1 is the exit status of a run where some file raised an error
  if (status > 1)
    error ("cli_json: %s exited with %d", program, status);
  endif
  lines = strsplit (strtrim (out), "\n");
  if (numel (lines) != numel (files))
    error ("cli_json: %d lines for %d files", numel (lines), numel (files));
  endif
  calls = cellfun (@jsondecode, lines, "uniformoutput", false);
endfunction
