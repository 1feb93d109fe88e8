## -*- texinfo -*-
## @deftypefn {} {@var{files} =} pydicom_files ()
## The .dcm files of pydicom's test data (Debian's python3-pydicom), sorted.
## @end deftypefn

function files = pydicom_files ()
  persistent cache;
  if (isempty (cache))
    [status, where] = system ("/usr/bin/python3 -c 'import os, pydicom; print(os.path.dirname(pydicom.__file__))'");
    if (status != 0)
      error ("pydicom_files: no pydicom for /usr/bin/python3 (Debian's python3-pydicom)");
    endif
    folder = fullfile (strtrim (where), "data", "test_files");
    found = dir (fullfile (folder, "*.dcm"));
    cache = sort (cellfun (@(name) fullfile (folder, name), {found.name}, "uniformoutput", false));
    if (numel (cache) < 50)
      error ("pydicom_files: only %d test files in %s", numel (cache), folder);
    endif
  endif
  files = cache;
endfunction
