"""The files of an archive, listed on the caller's machine."""

import operator
import os


def list_files(sources, *, recursive=True, growing=None):
    """The files to read, in order: a directory stands for the regular files
    under it (all levels, or only its own with recursive=False) in name
    order; any other path stands for itself. Each file once. A source that
    does not exist, or a directory given that cannot be listed, raises
    OSError: it is a mistake in the call, not a file of the archive. A
    directory under one that cannot be listed is an entry (path, error id,
    error text), made into its row. growing(entries so far) is called as
    the list grows (after each directory), for a caller that starts on the
    first entries while the rest are listed; it must not change the list."""
    if isinstance(sources, (str, bytes, os.PathLike)):
        sources = [sources]
    sources = [os.fsdecode(os.fspath(source)) for source in sources]
    if len(sources) == 1 and os.path.isdir(sources[0]):
        return _walk(sources[0], recursive, growing)  # one walk names each file once: nothing to check
    out, seen = [], set()

    def add(entry, key):
        if key not in seen:
            seen.add(key)
            out.append(entry)

    for source in sources:
        if os.path.isdir(source):
            # The names a walk gives are already normal: each one's key is
            # the directory's, made once, joined with the rest of its path.
            top, cut = _key(source).rstrip(os.sep), len(source.rstrip(os.sep))
            for entry in _walk(source, recursive):
                add(entry, top + (entry if isinstance(entry, str) else entry[0])[cut:])
        else:
            os.lstat(source)  # raises for a path that is not there
            add(source, _key(source))  # a file, a FIFO or a link to nowhere: the module says what it is
        if growing is not None:
            growing(out)
    return out


def _key(path):
    return os.path.normpath(os.path.abspath(path))


_name = operator.attrgetter("name")


def _sorted_listing(directory):
    with os.scandir(directory) as it:
        return iter(sorted(it, key=_name))


def _walk(top, recursive, growing=None):
    """The walk's entries as a list, each directory's in name order, a
    directory's own in its place: an explicit stack of listings, since
    archives can nest deeply and the walk must not recurse on the file
    system's depth. A list made in one loop: the listing is the client's
    work before any file is read, and a generator cost half of it."""
    out = []
    stack = [_sorted_listing(top)]  # the directory given: an error here is the caller's
    while stack:
        for entry in stack[-1]:
            try:
                if entry.is_dir(follow_symlinks=False):
                    if recursive:
                        try:
                            stack.append(_sorted_listing(entry.path))
                        except OSError as error:
                            out.append((entry.path, type(error).__name__, _os_text(error)))
                        break  # its files come next, then the rest of this one
                elif entry.is_file():  # regular files and links to them; no FIFOs or devices
                    out.append(entry.path)
            except OSError as error:
                out.append((entry.path, type(error).__name__, _os_text(error)))
        else:
            stack.pop()
            if growing is not None:
                growing(out)
    return out


def _os_text(error):
    return f"{error.strerror or error}: '{error.filename}'" if error.filename else str(error.strerror or error)
