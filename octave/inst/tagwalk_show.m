## -*- texinfo -*-
## @deftypefn  {} {} tagwalk_show (@var{result})
## @deftypefnx {} {@var{lines} =} tagwalk_show (@var{result})
## Print the tree of @var{result} as the command line shows it: one line an
## element, indented by depth: the tag, the VR it is decoded by
## (@qcode{UN:LO} for a public element stored as UN and decoded by the
## dictionary's VR), the keyword (from the dictionary the result was read
## with), the length, @qcode{@@} and the offset of the tag, the value
## multiplicity and a preview of the value: texts decoded by the data set's
## character set, binary numbers decoded, an item count for a sequence,
## the first bytes otherwise.  Then the file description.  With an output,
## the lines come back as a cell column instead.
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
  description = [];
  if (isfield (result, "Description"))
    description = result.Description;
  endif
  reads = [];
  if (isfield (result, "ShortReads"))
    reads = result.ShortReads;
  endif
  out = __tagwalk_tree__ (result.Attributes, description, dictionary_of (result), reads);
  if (nargout > 0)
    lines = out;
  else
    printf ("%s\n", out{:});
  endif
endfunction

%!test
%! r = tagwalk_read (fullfile (fileparts (which ("tagwalk_read")), "sample.dcm"));
%! lines = tagwalk_show (r);
%! assert (numel (lines) > numel (r.Attributes));
%! assert (any (! cellfun ("isempty", regexp (lines, '^\(0010,0010\) PN PatientName +8 @\d+ +VM 1  DOE\^JANE$'))));
%! ## the item and its element, indented under the sequence
%! assert (any (! cellfun ("isempty", regexp (lines, '^\(0008,1115\) SQ ReferencedSeriesSequence +undefined @272 +1 item$'))));
%! assert (any (! cellfun ("isempty", regexp (lines, '^    \(0020,000E\) UI SeriesInstanceUID +18 @292 +VM 1  1\.2\.3\.4\.5\.6\.7\.8\.9$'))));
%! assert (any (! cellfun ("isempty", regexp (lines, '^\(0028,0010\) US Rows +2 @\d+ +VM 1  8$'))));
%! assert (lines{end}, "-- Txfr 1.2.840.10008.1.2.1 (Explicit VR Little Endian), Endian L, VR EXPLICIT, MachineOrder L");

%!error <RESULT is what tagwalk_read returns> tagwalk_show (42)
