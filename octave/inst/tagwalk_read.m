## -*- texinfo -*-
## @deftypefn  {} {@var{result} =} tagwalk_read (@var{path})
## @deftypefnx {} {@var{result} =} tagwalk_read (@var{path}, @var{name}, @var{value}, @dots{})
## Read the data elements of the DICOM file @var{path}.
##
## @var{result} is a struct with the fields
## @table @code
## @item Attributes
## the elements in file order: an N-by-1 struct array with the fields Group,
## Element, VR, Length, VM, Name, Data, Location and IsLittleEndian.  Data
## holds the value's bytes as a uint8 row, as stored in the file (not
## decoded), or, for a sequence or an item, the struct array of its children.
## Location is the byte offset of the element's tag in the file.
## @item Description
## the file's encoding: Txfr (the transfer syntax), Endian (@qcode{"L"} or
## @qcode{"B"}), VR (@qcode{"EXPLICIT"} or @qcode{"IMPLICIT"}) and
## MachineOrder.
## @item File, Pixels, Frames, Dictionary
## what was asked for.
## @item ShortValues, ShortReads
## how many values were read short (see below), and where: a row [file
## position, bytes requested, bytes obtained] a read.
## @end table
##
## Options, by name:
## @table @code
## @item "pixels"
## true to read the pixel data (7FE0,0010) too; without it the walk stops
## before it.  Default false.
## @item "frames"
## the 1-based numbers of the frames to read (implies @code{"pixels"}), in
## any order, repeats included: the module is asked for the distinct ones in
## increasing order and @code{tagwalk_frames} gives them as asked.  A frame
## the file does not have is the error @qcode{"tagwalk:frameNotInFile"},
## which names it.  (@code{tagwalk} passes a frame list to the module as it
## is.)
## @item "dictionary"
## the data dictionary that gives implicit-VR elements their VR; by
## default the one the package bundles.
## @item "shortvalues"
## @qcode{"delivered"} (the default) or @qcode{"zeros"}.  A damaged file can
## declare a value far longer than the bytes that follow it (a 5 KB file
## declaring 3 GB).  The module keeps the declared size and fills the
## missing bytes with zeros; by default such a value's Data here holds only
## the bytes the file delivered, so memory and time stay in proportion to
## the file, and its Length still gives the declared size.
## @qcode{"zeros"} gives the module's zero-filled value, as @code{tagwalk}
## does.
## @end table
##
## Errors and warnings carry the module's identifiers (such as
## @qcode{"ravik::tagwalk::fileNotFound"}), so @code{warning ("off", id)} and
## @code{try} @dots{} @code{catch err} with @code{err.identifier} work.
##
## Example:
## @example
## @group
## sample = fullfile (fileparts (which ("tagwalk_read")), "sample.dcm");
## r = tagwalk_read (sample, "pixels", true);
## name = char (tagwalk_find (r, "PatientName").Data)
##   @result{} DOE^JANE
## f = tagwalk_frames (r);
## size (f)
##   @result{} 8 8 1 2
## @end group
## @end example
##
## The package holds the small sample file of the example beside its
## functions.
## @seealso{tagwalk_frames, tagwalk_find, tagwalk_show, tagwalk}
## @end deftypefn

function result = tagwalk_read (path, varargin)
  ## Worked out once: fullfile and the like cost as much as a small call.
  persistent bundled machine;
  if (isempty (bundled))
    bundled = fullfile (fileparts (mfilename ("fullpath")), "dicom.dic");
    [~, ~, machine] = computer ();
  endif
  if (nargin < 1)
    print_usage ();
  endif
  if (! ischar (path) || ! (isrow (path) || isempty (path)))
    error ("tagwalk:argument", "tagwalk_read: PATH must be a text");
  endif
  pixels = false;
  frames = [];
  dictionary = bundled;
  trim = true;
  if (mod (numel (varargin), 2) != 0)
    error ("tagwalk:argument", "tagwalk_read: options come as NAME, VALUE pairs");
  endif
  for i = 1:2:numel (varargin)
    name = varargin{i};
    value = varargin{i + 1};
    if (! ischar (name))
      error ("tagwalk:argument", "tagwalk_read: an option's name must be a text");
    endif
    switch (lower (name))
      case "pixels"
        if (! (isscalar (value) && (islogical (value) || isnumeric (value))))
          error ("tagwalk:argument", "tagwalk_read: \"pixels\" takes true or false");
        endif
        pixels = logical (value);
      case "frames"
        if (! (isnumeric (value) && isreal (value) && (isvector (value) || isempty (value))))
          error ("tagwalk:argument", "tagwalk_read: \"frames\" takes a vector of frame numbers");
        endif
        frames = double (value(:).');
        pixels = pixels || ! isempty (frames);
      case "dictionary"
        if (! ischar (value))
          error ("tagwalk:argument", "tagwalk_read: \"dictionary\" takes a path");
        endif
        dictionary = value;
      case "shortvalues"
        switch (lower (value))
          case "delivered"
            trim = true;
          case "zeros"
            trim = false;
          otherwise
            error ("tagwalk:argument", "tagwalk_read: \"shortvalues\" is \"delivered\" or \"zeros\"");
        endswitch
      otherwise
        error ("tagwalk:argument", "tagwalk_read: no option \"%s\" (pixels, frames, dictionary, shortvalues)", name);
    endswitch
  endfor
  ## The module reports a file it cannot open itself; the size is then moot.
  [st, status] = stat (path);
  if (status == 0)
    bytes = st.size;
  else
    bytes = 0;
  endif
  if (isempty (frames))
    [attrs, info, short, reads] = __tagwalk__ (trim, path, bytes, machine, pixels, dictionary);
  else
    called = __tagwalk_frame_request__ (frames);
    [attrs, info, short, reads] = __tagwalk__ (trim, path, bytes, machine, pixels, dictionary, called);
  endif
  result = struct ("Attributes", {attrs}, "Description", info, "File", path, "Pixels", pixels,
                   "Frames", frames, "ShortValues", short, "ShortReads", reads, "Dictionary", dictionary);
  if (! isempty (frames))
    check_frames (result);
  endif
endfunction

## The first frame asked that the file does not have, by its Number of
## Frames, is an error naming it.
function check_frames (result)
  attrs = result.Attributes;
  if (isempty (attrs) || ! any ([attrs.Group] == 0x7FE0 & [attrs.Element] == 0x0010))
    return;
  endif
  numbered = attrs([attrs.Group] == 0x0028 & [attrs.Element] == 0x0008);
  count = NaN;
  if (! isempty (numbered))
    [~, values] = __tagwalk_values__ (numbered(1), result.Description, result.Dictionary);
    if (iscellstr (values{1}) && ! isempty (values{1}))
      count = str2double (values{1}{1});
    endif
  endif
  text = __tagwalk_missing_frame__ (result.Frames, count);
  if (! isempty (text))
    error ("tagwalk:frameNotInFile", "tagwalk_read: %s", text);
  endif
endfunction

%!shared sample
%! sample = fullfile (fileparts (which ("tagwalk_read")), "sample.dcm");

%!test
%! r = tagwalk_read (sample);
%! assert (fieldnames (r.Attributes), {"Group"; "Element"; "VR"; "Length"; "VM"; "Name"; "Data"; "Location"; "IsLittleEndian"});
%! assert (size (r.Attributes, 2), 1);
%! assert (r.Description.Txfr, "1.2.840.10008.1.2.1");
%! assert (r.Description.Endian, "L");
%! ## without pixels the walk stops before the pixel data
%! assert (! any ([r.Attributes.Group] == 0x7FE0));
%! assert (r.ShortValues, 0);

%!test
%! r = tagwalk_read (sample, "pixels", true);
%! last = r.Attributes(end);
%! assert ([last.Group, last.Element], double ([0x7FE0, 0x0010]));
%! assert (numel (last.Data), last.Length);
%! one = tagwalk_read (sample, "frames", 2);
%! assert (one.Pixels);
%! assert (numel (one.Attributes(end).Data), last.Length / 2);
%! assert (one.Attributes(end).Data, last.Data(end/2+1:end));

## the options are checked before the module runs
%!error <no option "pixel"> tagwalk_read ("x.dcm", "pixel", true)
%!error <NAME, VALUE pairs> tagwalk_read ("x.dcm", "pixels")
%!error <"delivered" or "zeros"> tagwalk_read ("x.dcm", "shortvalues", "some")
%!error <vector of frame numbers> tagwalk_read ("x.dcm", "frames", "1")
%!error <PATH must be a text> tagwalk_read (42)
%!error id=ravik::tagwalk::fileNotFound tagwalk_read (tempname ())
