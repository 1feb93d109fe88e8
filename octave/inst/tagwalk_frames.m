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
## expanded to three samples a pixel.
##
## Encapsulated pixel data: a cell column of uint8 rows, the fragments after
## the basic offset table in file order (not decoded).
##
## When @var{result} was read with a frame list, the frames are those asked,
## in the order asked, repeats included (@code{tagwalk_read} asks the module
## for the distinct frames in increasing order); encapsulated, one fragment
## a frame.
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
  ## For each frame asked, its place among the frames the module returned.
  order = [];
  called = [];
  if (isfield (result, "Frames") && ! isempty (result.Frames))
    [called, order] = __tagwalk_frame_request__ (result.Frames);
  endif
  [~, ~, machine] = computer ();
  if (isstruct (pixel.Data))
    ## Items: the basic offset table, then the fragments.
    items = pixel.Data(2:end);
    fragments = reshape ({items.Data}, [], 1);
    fragments = fragments(cellfun ("isclass", fragments, "uint8"));
    frames = arranged (cellfun (@(f) reshape (f, 1, []), fragments, "uniformoutput", false), order, called);
    return;
  endif
  data = reshape (pixel.Data, [], 1);
  entries = [];
  if (isa (data, "uint8"))
    entries = __tagwalk_entries__ (data.', machine == "L");
  endif
  if (iscell (entries))
    frames = arranged (entries(2:end), order, called);
    return;
  endif
  if (pixel.Length == 4294967295)
    frames = cell (0, 1);
    return;
  endif
  if (isempty (data) && pixel.Length != 0)
    error ("tagwalk:noPixelData", "tagwalk_frames: the pixel data was not read: read the file with \"pixels\", true");
  endif
  geometry = attrs(groups == 0x0028);
  [~, values] = __tagwalk_values__ (geometry, result.Description, dictionary_of (result));
  numbered = [geometry.Element];
  rows = first_number (values, numbered, 0x0010, []);
  columns = first_number (values, numbered, 0x0011, []);
  samples = first_number (values, numbered, 0x0002, 1);
  bits = first_number (values, numbered, 0x0100, []);
  signed = first_number (values, numbered, 0x0103, 0) == 1;
  planar = first_number (values, numbered, 0x0006, 0) == 1;
  photometric = values(numbered == 0x0004);
  subsampled = samples == 3 && ! isempty (photometric) && iscellstr (photometric{1}) ...
               && ! isempty (photometric{1}) && strcmp (photometric{1}{1}, "YBR_FULL_422");
  ## YBR_FULL_422 stores two samples a pixel: Y1 Y2 Cb Cr for each pair.
  per_frame = rows * columns * ifelse_ (subsampled, 2, samples);
  if (bits == 1)
    unpacked = reshape (bitget (repmat (data.', 8, 1), repmat ((1:8).', 1, numel (data))), [], 1);
    count = ifelse_ (per_frame > 0, floor (numel (unpacked) / per_frame), 0);
    if (! isempty (order))
      count = min (count, numel (called));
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
  if (! isempty (order) && ! isequal (order, 1:count))
    frames = frames(:, :, :, order);
  endif
endfunction

function v = ifelse_ (condition, a, b)
  if (condition)
    v = a;
  else
    v = b;
  endif
endfunction

## The fragments of the frames asked, one fragment a frame the module returned.
function out = arranged (fragments, order, called)
  out = reshape (fragments, [], 1);
  if (isempty (order))
    return;
  endif
  if (numel (out) != numel (called))
    error ("tagwalk:fragmentsPerFrame", ["tagwalk_frames: the module returned %d fragments for %d frames: frames " ...
           "of several fragments cannot be told apart in a frame list's value; read the pixel data whole"], ...
           numel (out), numel (called));
  endif
  out = out(order);
endfunction

## A top-level element's first number, as the view decodes it (numbers, or
## the text of IS and DS).
function value = first_number (values, numbered, element, default)
  at = find (numbered == element, 1);
  value = NaN;
  if (! isempty (at))
    v = values{at};
    if (iscellstr (v) && ! isempty (v))
      value = str2double (v{1});
    elseif (isnumeric (v) && ! isempty (v))
      value = v(1);
    endif
  endif
  if (isnan (value))
    if (isempty (default))
      error ("tagwalk:noFrameGeometry", "tagwalk_frames: (0028,%04X) is missing: no frame geometry", element);
    endif
    value = default;
  endif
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
