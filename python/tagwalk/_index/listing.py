"""The files of an archive, listed on the caller's machine."""

import os


def list_files(sources, *, recursive=True):
    """The files to read, in order: a directory stands for the regular files
    under it (all levels, or only its own with recursive=False) in name
    order; any other path stands for itself. Each file once. A source that
    does not exist, or a directory given that cannot be listed, raises
    OSError: it is a mistake in the call, not a file of the archive. A
    directory under one that cannot be listed is an entry (path, error id,
    error text), made into its row."""
    if isinstance(sources, (str, bytes, os.PathLike)):
        sources = [sources]
    out, seen = [], set()

    def add(entry, key):
        if key not in seen:
            seen.add(key)
            out.append(entry)

    for source in sources:
        source = os.fsdecode(os.fspath(source))
        if os.path.isdir(source):
            # The names a walk gives are already normal: each one's key is
            # the directory's, made once, joined with the rest of its path.
            top, cut = _key(source).rstrip(os.sep), len(source.rstrip(os.sep))
            for entry in _walk(source, recursive):
                add(entry, top + (entry if isinstance(entry, str) else entry[0])[cut:])
        else:
            os.lstat(source)  # raises for a path that is not there
            add(source, _key(source))  # a file, a FIFO or a link to nowhere: the module says what it is
    return out


def _key(path):
    return os.path.normpath(os.path.abspath(path))


def _walk(top, recursive):
    # An explicit stack of directory listings: archives can nest deeply, and
    # the walk must not recurse on the file system's depth.
    def listing(directory):
        try:
            with os.scandir(directory) as it:
                return iter(sorted(it, key=lambda e: e.name)), None
        except OSError as error:
            return iter(()), (directory, type(error).__name__, _os_text(error))

    with os.scandir(top) as it:  # the directory given: an error here is the caller's
        entries = iter(sorted(it, key=lambda e: e.name))
    stack = [entries]
    while stack:
        entry = next(stack[-1], None)
        if entry is None:
            stack.pop()
            continue
        try:
            if entry.is_dir(follow_symlinks=False):
                if recursive:
                    entries, problem = listing(entry.path)
                    if problem:
                        yield problem
                    stack.append(entries)
            elif entry.is_file():  # regular files and links to them; no FIFOs or devices
                yield entry.path
        except OSError as error:
            yield entry.path, type(error).__name__, _os_text(error)


def _os_text(error):
    return f"{error.strerror or error}: '{error.filename}'" if error.filename else str(error.strerror or error)

