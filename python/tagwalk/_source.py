"""What read() takes: a path, bytes-like data or a binary file object, as a path the module can open.

bytes are data, as bytearray and memoryview are; a path is a str or an
os.PathLike (os.fsdecode turns a bytes path into one).
Data and file objects without a file of their own go through a memory
file (memfd): the module opens it by its /proc/self/fd path, and nothing
shows in the file system.
"""
import io
import os
from contextlib import contextmanager


def _memory_file(data):
    fd = os.memfd_create("tagwalk", os.MFD_CLOEXEC)
    try:
        with open(fd, "wb", closefd=False) as out:
            out.write(data)
    except BaseException:
        os.close(fd)
        raise
    return fd


def _own_file(fp):
    """The descriptor of a file object that stands at the start of a regular file, else None."""
    try:
        fd = fp.fileno()
        if fp.tell() != 0:
            return None
    except (AttributeError, OSError, ValueError, io.UnsupportedOperation):
        return None
    try:
        import stat
        return fd if stat.S_ISREG(os.fstat(fd).st_mode) else None
    except OSError:
        return None


@contextmanager
def opened(source):
    """(path for the module, size or None when a stat must tell, the data's name or None, what reads it again)
    while the call runs.

    What reads it again is the path, the data object itself (not a copy),
    the bytes a file object gave, or for a file object read in place its
    name while that names the same file; None when nothing does.
    """
    if isinstance(source, (str, os.PathLike)):
        yield source, None, source, source
        return
    if isinstance(source, (bytes, bytearray, memoryview)):
        data = memoryview(source).cast("B") if isinstance(source, memoryview) else source
        fd, name, again = _memory_file(data), None, source
    elif hasattr(source, "read"):
        if isinstance(source, io.TextIOBase):
            raise TypeError("a file object for read() must be opened in binary mode, not text mode")
        name = getattr(source, "name", None)
        if not isinstance(name, (str, bytes)):
            name = None
        fd = _own_file(source)
        if fd is not None:
            # A file of its own: the module reads it there, no copy.
            status = os.fstat(fd)
            try:
                named = os.stat(name) if name is not None else None
            except OSError:
                named = None
            same = named is not None and (named.st_dev, named.st_ino) == (status.st_dev, status.st_ino)
            yield "/proc/self/fd/%d" % fd, status.st_size, name, name if same else None
            return
        data = source.read()
        if not isinstance(data, (bytes, bytearray, memoryview)):
            raise TypeError("a file object for read() must be opened in binary mode; read() gave %s"
                            % type(data).__name__)
        fd, again = _memory_file(data), data
    else:
        raise TypeError("read() takes a str or os.PathLike path, bytes-like data or a binary file object, "
                        "not %s" % type(source).__name__)
    try:
        yield "/proc/self/fd/%d" % fd, os.fstat(fd).st_size, name, again
    finally:
        os.close(fd)
