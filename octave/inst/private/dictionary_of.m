## -*- texinfo -*-
## @deftypefn {} {@var{path} =} dictionary_of (@var{result})
## The dictionary @var{result} was read with (its Dictionary field), else
## the bundled one.
## @end deftypefn

function path = dictionary_of (result)
  if (isstruct (result) && isscalar (result) && isfield (result, "Dictionary") && ischar (result.Dictionary))
    path = result.Dictionary;
  else
    path = fullfile (fileparts (fileparts (mfilename ("fullpath"))), "dicom.dic");
  endif
endfunction
