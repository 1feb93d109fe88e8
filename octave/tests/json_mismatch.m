## -*- texinfo -*-
## @deftypefn {} {@var{why} =} json_mismatch (@var{json}, @var{value}, @var{delivered})
## Where @var{value} (an Octave value from tagwalk) differs from @var{json}
## (a host value as the command line's --json writes it, read by
## jsondecode): "" when they agree.  With @var{delivered}, a value read
## short is expected as the bytes delivered only; otherwise as those bytes
## and the zeros behind them.
## @end deftypefn

function why = json_mismatch (json, value, delivered, where)
  if (nargin < 4)
    where = "";
  endif
  why = "";
  if (isstruct (json) && isfield (json, "class"))
    switch (json.class)
      case "struct"
        why = struct_mismatch (json, value, delivered, where);
      case "uint8"
        bytes = uint8 (sscanf (json.hex, "%2x"));
        expected_size = [json.rows, json.cols];
        if (isfield (json, "zeroTail"))
          if (delivered)
            expected_size = [1, numel(bytes)];
          else
            bytes = [bytes; zeros(json.zeroTail, 1, "uint8")];
          endif
        endif
        if (! isa (value, "uint8") || ! isequal (size (value), expected_size)
            || ! isequal (value(:), bytes(:)))
          why = sprintf ("%s: uint8 %s differs from the command line's %s", where, mat2str (size (value)),
                         mat2str (expected_size));
        endif
      case "double"
        if (! isa (value, "double") || ! isequal (size (value), [json.rows, json.cols])
            || ! isequal (value(:), double (json.values(:))))
          why = sprintf ("%s: double array differs", where);
        endif
      case "char"
        if (! ischar (value) || ! isequal (size (value), [json.rows, json.cols]))
          why = sprintf ("%s: char %s differs", where, mat2str (size (value)));
        endif
      otherwise
        why = sprintf ("%s: class %s not compared", where, json.class);
    endswitch
  elseif (ischar (json))
    bytes = unicode2native (json, "latin1");
    if (! ischar (value) || ! isequal (uint8 (value(:)), bytes(:)) || (! isempty (value) && rows (value) != 1))
      why = sprintf ("%s: text \"%s\", not \"%s\"", where, value, json);
    elseif (isempty (json) && ! isequal (size (value), [0, 0]))
      why = sprintf ("%s: empty text of size %s", where, mat2str (size (value)));
    endif
  elseif (isnumeric (json) && isscalar (json))
    if (! isa (value, "double") || ! isscalar (value) || value != json)
      why = sprintf ("%s: %s, not %.17g", where, disp (value), json);
    endif
  elseif (islogical (json))
    if (! islogical (value) || value != json)
      why = sprintf ("%s: logical differs", where);
    endif
  elseif (isempty (json) && isnumeric (json))
    ## null: a field the host left unset
    if (! (isa (value, "double") && isequal (size (value), [0, 0])))
      why = sprintf ("%s: %s where the host has none", where, class (value));
    endif
  else
    why = sprintf ("%s: JSON of class %s not compared", where, class (json));
  endif
endfunction

## A struct array a field at a time: the numbers and texts of all elements
## compared at once, Data element by element.
function why = struct_mismatch (json, value, delivered, where)
  why = "";
  if (! isstruct (value))
    why = sprintf ("%s: a %s, not a struct array", where, class (value));
    return;
  endif
  if (! isequal (size (value), [json.rows, json.cols]))
    why = sprintf ("%s: size %s, not %dx%d", where, mat2str (size (value)), json.rows, json.cols);
    return;
  endif
  names = cellstr (json.fields);
  if (! isequal (reshape (fieldnames (value), 1, []), reshape (names, 1, [])))
    why = sprintf ("%s: fields %s", where, strjoin (fieldnames (value).', ","));
    return;
  endif
  elements = json.elements;
  if (isempty (value))
    return;
  endif
  if (iscell (elements))
    elements = [elements{:}];
  endif
  for f = 1:numel (names)
    expected = {elements.(names{f})};
    got = {value.(names{f})};
    where_f = sprintf ("%s.%s", where, names{f});
    numeric = cellfun ("isclass", expected, "double") & cellfun ("numel", expected) == 1;
    textual = cellfun ("isclass", expected, "char");
    if (all (numeric))
      if (! all (cellfun ("isclass", got, "double") & cellfun ("numel", got) == 1))
        why = sprintf ("%s: not all numbers", where_f);
      elseif (! isequal ([got{:}], [expected{:}]))
        k = find ([got{:}] != [expected{:}], 1);
        why = sprintf ("%s(%d): %.17g, not %.17g", where_f, k, got{k}, expected{k});
      endif
    elseif (all (textual) && all ([expected{:}] < 128))
      ok = cellfun ("isclass", got, "char") & strcmp (got, expected);
      ## empty texts 0x0, others one row
      ok &= (cellfun ("isempty", got) & cellfun ("size", got, 1) == 0 & cellfun ("size", got, 2) == 0) ...
            | cellfun ("size", got, 1) == 1;
      if (! all (ok))
        k = find (! ok, 1);
        why = sprintf ("%s(%d): text \"%s\", not \"%s\"", where_f, k, got{k}, expected{k});
      endif
    else
      for k = 1:numel (got)
        why = json_mismatch (expected{k}, got{k}, delivered, sprintf ("%s(%d)", where_f, k));
        if (! isempty (why))
          return;
        endif
      endfor
    endif
    if (! isempty (why))
      return;
    endif
  endfor
endfunction
