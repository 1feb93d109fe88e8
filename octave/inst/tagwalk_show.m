## -*- texinfo -*-
## @deftypefn  {} {} tagwalk_show (@var{result})
## @deftypefnx {} {@var{lines} =} tagwalk_show (@var{result})
## Print one line an element, indented by depth: the tag, the VR, the
## keyword (from the bundled dictionary), the length, @qcode{@@} and the
## offset of the tag, and a short preview of the value: texts as they stand,
## binary numbers decoded (up to six), an item count for a sequence, the
## byte count otherwise.  Then the file description.  With an output, the
## lines come back as a cell column instead.
##
## Values are not decoded beyond this preview; @code{tagwalk_find} gives an
## element's bytes.
## @seealso{tagwalk_read, tagwalk_find}
## @end deftypefn

function lines = tagwalk_show (result)
  if (nargin != 1)
    print_usage ();
  endif
  if (! (isstruct (result) && isscalar (result) && isfield (result, "Attributes")))
    error ("tagwalk:argument", "tagwalk_show: RESULT is what tagwalk_read returns");
  endif
  [tags, keywords, masked] = dictionary_keywords ();
  out = {};
  stack = {result.Attributes};
  next = 1;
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
    depth = numel (stack) - 1;
    tag = e.Group * 65536 + e.Element;
    if (e.Group == 0xFFFE && e.Element == 0xE000)
      name = sprintf ("Item #%d", k);
    else
      name = keyword (tag, tags, keywords, masked, e.Group);
    endif
    if (e.Length == 4294967295)
      length = "undefined";
    else
      length = sprintf ("%d", e.Length);
    endif
    vr = e.VR;
    if (isempty (vr))
      vr = "--";
    endif
    out{end+1, 1} = sprintf ("%s(%04X,%04X) %-2s %-*s %10s @%-8d %s", repmat (" ", 1, 2 * depth), e.Group, ...
                             e.Element, vr, max (1, 36 - 2 * depth), name, length, e.Location, preview (e));
    if (isstruct (e.Data) && ! isempty (e.Data))
      stack{end+1} = e.Data;
      next(end+1) = 1;
    endif
  endwhile
  d = result.Description;
  if (isstruct (d) && all (isfield (d, {"Txfr", "Endian", "VR", "MachineOrder"})))
    out{end+1, 1} = sprintf ("-- Txfr %s, Endian %s, VR %s, MachineOrder %s", d.Txfr, d.Endian, d.VR, d.MachineOrder);
  endif
  if (nargout > 0)
    lines = out;
  else
    printf ("%s\n", out{:});
  endif
endfunction

function name = keyword (tag, tags, keywords, masked, group)
  at = lookup (tags, tag);
  if (at > 0 && tags(at) == tag)
    name = keywords{at};
    return;
  endif
  for m = 1:numel (masked)
    if (bitand (tag, masked(m).mask) == masked(m).tag)
      name = masked(m).keyword;
      return;
    endif
  endfor
  if (mod (group, 2) == 1)
    name = "(private)";
  else
    name = "?";
  endif
endfunction

function text = preview (e)
  if (isstruct (e.Data))
    n = numel (e.Data);
    if (e.Group == 0xFFFE)
      text = sprintf ("%d element%s", n, plural (n));
    else
      ## the delimiters stand beside the items
      n = sum ([e.Data.Group] == 0xFFFE & [e.Data.Element] == 0xE000);
      text = sprintf ("%d item%s", n, plural (n));
    endif
    return;
  endif
  bytes = reshape (e.Data, 1, []);
  if (! isa (bytes, "uint8"))
    text = "";
    return;
  endif
  shown = min (numel (bytes), 64);
  switch (e.VR)
    case {"AE", "AS", "CS", "DA", "DS", "DT", "IS", "LO", "LT", "PN", "SH", "ST", "TM", "UC", "UI", "UR", "UT"}
      t = char (bytes(1:shown));
      t(t < 32 | t > 126) = ".";
      text = regexprep (t, '[. ]+$', "");
      if (shown < numel (bytes))
        text = [text "..."];
      endif
    case {"US", "SS", "UL", "SL", "FL", "FD"}
      class_name = struct ("US", "uint16", "SS", "int16", "UL", "uint32", "SL", "int32", "FL", "single", "FD", "double").(e.VR);
      width = struct ("US", 2, "SS", 2, "UL", 4, "SL", 4, "FL", 4, "FD", 8).(e.VR);
      count = min (6, floor (numel (bytes) / width));
      values = typecast (bytes(1:count * width), class_name);
      [~, ~, machine] = computer ();
      if ((e.IsLittleEndian != 0) != (machine == "L"))
        values = swapbytes (values);
      endif
      text = strjoin (arrayfun (@(v) num2str (v), double (values), "uniformoutput", false), "\\");
      if (count * width < numel (bytes))
        text = [text "\\..."];
      endif
    otherwise
      text = sprintf ("%d bytes", numel (bytes));
  endswitch
endfunction

function s = plural (n)
  if (n == 1)
    s = "";
  else
    s = "s";
  endif
endfunction

%!test
%! r = tagwalk_read (fullfile (fileparts (which ("tagwalk_read")), "sample.dcm"));
%! lines = tagwalk_show (r);
%! assert (numel (lines) > numel (r.Attributes));
%! assert (any (! cellfun ("isempty", regexp (lines, '^\(0010,0010\) PN PatientName +8 @\d+ +DOE\^JANE$'))));
%! ## the item and its element, indented under the sequence
%! assert (any (! cellfun ("isempty", regexp (lines, '^\(0008,1115\) SQ ReferencedSeriesSequence +undefined @272 +1 item$'))));
%! assert (any (! cellfun ("isempty", regexp (lines, '^    \(0020,000E\) UI SeriesInstanceUID +18 @292 +1\.2\.3\.4\.5\.6\.7\.8\.9$'))));
%! assert (any (! cellfun ("isempty", regexp (lines, '^\(0028,0010\) US Rows +2 @\d+ +8$'))));
%! assert (lines{end}, "-- Txfr 1.2.840.10008.1.2.1, Endian L, VR EXPLICIT, MachineOrder L");
