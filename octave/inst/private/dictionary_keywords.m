## -*- texinfo -*-
## @deftypefn {} {[@var{tags}, @var{keywords}, @var{masked}] =} dictionary_keywords ()
## The bundled dictionary's keywords, read once: @var{tags} the exact tags
## (group * 65536 + element, sorted), @var{keywords} theirs; @var{masked}
## the entries that stand for a range of groups or elements (fields tag,
## mask, keyword), matched where (tag & mask) == entry tag.
## @end deftypefn

function [tags, keywords, masked] = dictionary_keywords ()
  persistent cache;
  if (isempty (cache))
    file = fullfile (fileparts (fileparts (mfilename ("fullpath"))), "dicom.dic");
    lines = regexp (fileread (file), '^\(([0-9A-Fa-fx]{4}),([0-9A-Fa-fx]{4})\)\t\S+\t(\S+)', "tokens", "lineanchors");
    lines = vertcat (lines{:});
    group = lines(:, 1);
    element = lines(:, 2);
    ranged = ! cellfun ("isempty", regexp (strcat (group, element), "x", "once"));
    exact = hex2dec (strcat (group(! ranged), element(! ranged)));
    [cache.tags, order] = sort (exact);
    kw = lines(! ranged, 3);
    cache.keywords = kw(order);
    g = group(ranged);
    e = element(ranged);
    value = hex2dec (strrep (strcat (g, e), "x", "0"));
    mask = hex2dec (regexprep (regexprep (strcat (g, e), '[0-9A-Fa-f]', "F"), "x", "0"));
    cache.masked = struct ("tag", num2cell (value), "mask", num2cell (mask), "keyword", lines(ranged, 3));
  endif
  tags = cache.tags;
  keywords = cache.keywords;
  masked = cache.masked;
endfunction
