## -*- texinfo -*-
## @deftypefn {} {@var{frames} =} tagwalk_frames (@var{result})
## The pixel data of @var{result}, read by @code{tagwalk_read} with
## @qcode{"pixels"} (or @qcode{"frames"}).
##
## Native pixel data: a rows-by-columns-by-samples-by-frames array of the
## class its Bits Allocated and Pixel Representation give (uint8, int8,
## uint16, int16, uint32, int32, uint64, int64), in this machine's byte
## order; so @code{imshow (@var{frames}(:, :, :, 1), [])} shows the first
## frame.  Planar data (Planar Configuration 1) comes in the same layout.
## 1-bit data is unpacked to one uint8 (0 or 1) a pixel, and YBR_FULL_422
## expanded to three samples a pixel.  When @var{result} was read with a
## frame list, the frames are those, in that order.
##
## Encapsulated pixel data: a cell column of uint8 rows, the fragments after
## the basic offset table in file order (not decoded).
## @seealso{tagwalk_read}
## @end deftypefn

function frames = tagwalk_frames (result)
  if (nargin != 1)
    print_usage ();
  endif
  if (! (isstruct (result) && isscalar (result) && isfield (result, "Attributes")))
    error ("tagwalk:argument", "tagwalk_frames: RESULT is what tagwalk_read returns");
  endif
  attrs = result.Attributes;
  if (isempty (attrs))
    groups = [];
    elements = [];
  else
    groups = [attrs.Group];
    elements = [attrs.Element];
  endif
  at = find (groups == 0x7FE0 & elements == 0x0010, 1);
  if (isempty (at))
    error ("tagwalk:noPixelData", "tagwalk_frames: no pixel data (7FE0,0010) among the top-level elements");
  endif
  pixel = attrs(at);
  if (isstruct (pixel.Data))
    ## Items: the basic offset table, then the fragments.
    items = pixel.Data(2:end);
    frames = reshape ({items.Data}, [], 1);
    frames = frames(cellfun ("isclass", frames, "uint8"));
    frames = cellfun (@(f) reshape (f, 1, []), frames, "uniformoutput", false);
    return;
  endif
  if (encapsulated (pixel, result.Description))
    frames = fragments (reshape (pixel.Data, 1, []));
    return;
  endif
  data = reshape (pixel.Data, [], 1);
  if (isempty (data) && ! any (pixel.Length == [0, 4294967295]))
    error ("tagwalk:noPixelData", "tagwalk_frames: the pixel data was not read: read the file with \"pixels\", true");
  endif
  rows = number (attrs, groups, elements, 0x0010, []);
  columns = number (attrs, groups, elements, 0x0011, []);
  samples = number (attrs, groups, elements, 0x0002, 1);
  bits = number (attrs, groups, elements, 0x0100, []);
  signed = number (attrs, groups, elements, 0x0103, 0) == 1;
  planar = number (attrs, groups, elements, 0x0006, 0) == 1;
  photometric = find (groups == 0x0028 & elements == 0x0004, 1);
  subsampled = samples == 3 && ! isempty (photometric) ...
               && strcmp (deblank (char (attrs(photometric).Data)), "YBR_FULL_422");
  ## YBR_FULL_422 stores two samples a pixel: Y1 Y2 Cb Cr for each pair.
  per_frame = rows * columns * ifelse_ (subsampled, 2, samples);
  if (bits == 1)
    unpacked = reshape (bitget (repmat (data.', 8, 1), repmat ((1:8).', 1, numel (data))), [], 1);
    count = ifelse_ (per_frame > 0, floor (numel (unpacked) / per_frame), 0);
    if (! isempty (result.Frames))
      count = min (count, numel (result.Frames));
    endif
    flat = uint8 (unpacked(1:count * per_frame));
  else
    if (! any (bits == [8, 16, 32, 64]))
      error ("tagwalk:pixelFormat", "tagwalk_frames: Bits Allocated %d: no Octave class holds such samples", bits);
    endif
    class_name = sprintf ("%sint%d", ifelse_ (signed, "", "u"), bits);
    width = bits / 8;
    count = ifelse_ (per_frame > 0, floor (numel (data) / (per_frame * width)), 0);
    flat = typecast (data(1:count * per_frame * width), class_name);
    [~, ~, machine] = computer ();
    if (width > 1 && (pixel.IsLittleEndian != 0) != (machine == "L"))
      flat = swapbytes (flat);
    endif
  endif
  if (subsampled)
    pairs = reshape (flat, 4, columns / 2, rows, count);
    frames = zeros (3, columns, rows, count, class (flat));
    frames(1, 1:2:end, :, :) = pairs(1, :, :, :);
    frames(1, 2:2:end, :, :) = pairs(2, :, :, :);
    for s = 2:3
      frames(s, 1:2:end, :, :) = pairs(s + 1, :, :, :);
      frames(s, 2:2:end, :, :) = pairs(s + 1, :, :, :);
    endfor
    frames = permute (frames, [3, 2, 1, 4]);
  elseif (planar && samples > 1)
    frames = permute (reshape (flat, columns, rows, samples, count), [2, 1, 3, 4]);
  else
    frames = permute (reshape (flat, samples, columns, rows, count), [3, 2, 1, 4]);
  endif
endfunction

function v = ifelse_ (condition, a, b)
  if (condition)
    v = a;
  else
    v = b;
  endif
endfunction

## A top-level element's first number: binary (US) or, for IS, its text.
function value = number (attrs, groups, elements, element, default)
  at = find (groups == 0x0028 & elements == element, 1);
  if (isempty (at) || isempty (attrs(at).Data) || ! isa (attrs(at).Data, "uint8"))
    if (isempty (default))
      error ("tagwalk:noFrameGeometry", "tagwalk_frames: (0028,%04X) is missing: no frame geometry", element);
    endif
    value = default;
    return;
  endif
  e = attrs(at);
  bytes = reshape (e.Data, 1, []);
  switch (e.VR)
    case {"IS", "DS"}
      value = str2double (strtok (char (bytes), "\\"));
    case {"UL", "SL"}
      value = double (typecast (ordered (bytes(1:4), e.IsLittleEndian), ifelse_ (e.VR(1) == "U", "uint32", "int32")));
    otherwise
      value = double (typecast (ordered (bytes(1:2), e.IsLittleEndian), ifelse_ (e.VR(1) == "S", "int16", "uint16")));
  endswitch
  if (isnan (value))
    value = default;
  endif
endfunction

function bytes = ordered (bytes, little)
  [~, ~, machine] = computer ();
  if ((little != 0) != (machine == "L"))
    bytes = fliplr (bytes);
  endif
endfunction

function yes = encapsulated (pixel, description)
  native = {"1.2.840.10008.1.2", "1.2.840.10008.1.2.1", "1.2.840.10008.1.2.2", "1.2.840.10008.1.2.1.99"};
  if (pixel.Length == 4294967295)
    yes = true;
    return;
  endif
  syntax = "";
  if (isstruct (description) && isfield (description, "Txfr"))
    syntax = regexprep (description.Txfr, '[\0 ]+$', "");
  endif
  yes = ! isempty (syntax) && ! any (strcmp (syntax, native));
endfunction

## The fragments of an encapsulated value read whole: the items after the
## offset table, up to the sequence delimiter.
function out = fragments (raw)
  out = cell (0, 1);
  position = 1;
  first = true;
  while (position + 7 <= numel (raw))
    if (! isequal (raw(position:position + 3), uint8 ([0xFE, 0xFF, 0x00, 0xE0])))
      break;
    endif
    length = double (typecast (raw(position + 4:position + 7), "uint32"));
    start = position + 8;
    stop = min (start + length - 1, numel (raw));
    if (! first)
      out{end+1, 1} = raw(start:stop);
    endif
    first = false;
    position = stop + 1;
  endwhile
endfunction

%!shared r
%! r = tagwalk_read (fullfile (fileparts (which ("tagwalk_read")), "sample.dcm"), "pixels", true);

## the sample: 2 frames of 8x8 uint8; frame k's bytes run row by row
%!test
%! f = tagwalk_frames (r);
%! assert (class (f), "uint8");
%! assert (size (f), [8, 8, 1, 2]);
%! raw = r.Attributes(end).Data;
%! assert (f(:, :, 1, 2), reshape (raw(65:128), 8, 8).');

## a frame list gives those frames, in that order
%!test
%! both = tagwalk_frames (r);
%! one = tagwalk_read (r.File, "frames", [2, 1]);
%! assert (tagwalk_frames (one), both(:, :, :, [2, 1]));

%!error <pixel data was not read> tagwalk_frames (setfield (r, "Attributes", setfield (r.Attributes(end), "Data", zeros (0, 0, "uint8"))))
%!error <no pixel data> tagwalk_frames (tagwalk_read (r.File))
