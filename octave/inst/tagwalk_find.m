## -*- texinfo -*-
## @deftypefn  {} {@var{elements} =} tagwalk_find (@var{result}, @var{tag})
## @deftypefnx {} {@var{elements} =} tagwalk_find (@var{result}, @var{keyword})
## The elements of @var{tag} at any depth (inside sequences and items too),
## in file order, as a struct array with the fields of
## @code{@var{result}.Attributes}; empty (0-by-1) when there is none.
##
## @var{result} is what @code{tagwalk_read} returns, or an attribute struct
## array itself.  @var{tag} is a text @qcode{"0010,0010"} or
## @qcode{"(0010,0010)"}, a pair @code{[0x0010, 0x0010]}, or one number
## @code{0x00100010}; @var{keyword} a keyword such as @qcode{"PatientName"}
## of the dictionary @var{result} was read with (the bundled one for an
## attribute struct array), the first of its tags where a range line names
## several.
##
## @example
## @group
## r = tagwalk_read (file);
## rows = typecast (tagwalk_find (r, "Rows").Data, "uint16")
## @end group
## @end example
## @seealso{tagwalk_read, tagwalk_show}
## @end deftypefn

function found = tagwalk_find (result, key)
  if (nargin != 2)
    print_usage ();
  endif
  attrs = attributes_of (result);
  wanted = tag_of (key, dictionary_of (result));
  group = floor (wanted / 65536);
  element = mod (wanted, 65536);
  ## Depth-first in file order, without recursion: a stack of struct arrays
  ## and the next element of each.
  found = attrs([]);
  if (isempty (attrs))
    return;
  endif
  stack = {attrs};
  next = 1;
  hits = {};
  while (! isempty (stack))
    level = stack{end};
    if (next(end) > numel (level))
      stack(end) = [];
      next(end) = [];
      continue;
    endif
    k = next(end);
    next(end) = k + 1;
    e = level(k);
    if (e.Group == group && e.Element == element)
      hits{end+1} = e;
    endif
    if (isstruct (e.Data) && ! isempty (e.Data))
      stack{end+1} = e.Data;
      next(end+1) = 1;
    endif
  endwhile
  if (! isempty (hits))
    found = vertcat (hits{:});
  else
    found = reshape (found, 0, 1);
  endif
endfunction

function attrs = attributes_of (result)
  if (isstruct (result) && isfield (result, "Attributes"))
    attrs = result.Attributes;
  elseif (isstruct (result) && isfield (result, "Group"))
    attrs = result;
  else
    error ("tagwalk:argument", "tagwalk_find: RESULT is what tagwalk_read returns, or its Attributes");
  endif
endfunction

function tag = tag_of (key, dictionary)
  if (isnumeric (key) && isreal (key) && numel (key) == 2)
    tag = double (key(1)) * 65536 + double (key(2));
  elseif (isnumeric (key) && isreal (key) && isscalar (key))
    tag = double (key);
  elseif (ischar (key))
    hex = regexp (key, '^\(?\s*([0-9A-Fa-f]{4})\s*,\s*([0-9A-Fa-f]{4})\s*\)?$', "tokens", "once");
    if (! isempty (hex))
      tag = hex2dec (hex{1}) * 65536 + hex2dec (hex{2});
    else
      tags = [];
      if (! isempty (key))
        tags = __tagwalk_tags_named__ (dictionary, key);
      endif
      if (isempty (tags))
        error ("tagwalk:unknownKeyword", "tagwalk_find: no keyword \"%s\" in the dictionary", key);
      endif
      ## the first of its tags when a range line names several
      tag = tags(1);
    endif
  else
    error ("tagwalk:argument", "tagwalk_find: TAG is a text, a [group, element] pair or a number");
  endif
  if (! (tag >= 0 && tag < 2^32 && tag == fix (tag)))
    error ("tagwalk:argument", "tagwalk_find: no such tag");
  endif
endfunction

%!shared r
%! r = tagwalk_read (fullfile (fileparts (which ("tagwalk_read")), "sample.dcm"));

## one element in every spelling of its tag
%!test
%! for key = {"PatientName", "0010,0010", "(0010,0010)", [0x10, 0x10], 0x00100010}
%!   e = tagwalk_find (r, key{1});
%!   assert (numel (e), 1);
%!   assert (char (e.Data), "DOE^JANE");
%! endfor

## at depth: inside the sequence's item, in file order
%!test
%! e = tagwalk_find (r.Attributes, "SeriesInstanceUID");
%! assert (numel (e), 1);
%! assert (e.Location, 292);
%! assert (isempty (tagwalk_find (r, "0009,0010")));
%! assert (size (tagwalk_find (r, "0009,0010")), [0, 1]);

%!error <no keyword "NoSuchKeyword"> tagwalk_find (r, "NoSuchKeyword")
%!error <RESULT is what tagwalk_read returns> tagwalk_find (42, "PatientName")
