"""Errors and warnings of tagwalk calls in Python's own terms."""
import errno as _errno

_HEAP_TYPE = 1 << 9  # a class made by a class statement, not built in


class TagwalkError(Exception):
    """An error the module raised: its identifier, inserts and text."""

    def __new__(cls, identifier, inserts=(), text=""):
        # The constructor of the built-in class this one's instances are laid
        # out as (OSError for the OSError kinds, Exception for the others):
        # MemoryError's own refuses any class not laid out by it. One
        # argument: OSError reads three as errno, strerror and filename.
        static = cls
        while static.__flags__ & _HEAP_TYPE:
            static = static.__base__
        return static.__new__(cls, text)

    def __init__(self, identifier, inserts=(), text=""):
        super().__init__(text)
        self.identifier = identifier
        self.inserts = tuple(inserts)
        self.text = text

    def __str__(self):
        return "%s [%s]" % (self.text, self.identifier) if self.text else str(self.identifier)

    def __reduce__(self):
        return (type(self), (self.identifier, self.inserts, self.text))


class TagwalkWarning(UserWarning):
    """A warning the module raised; the call went on."""

    def __init__(self, identifier, inserts=(), text=""):
        super().__init__(identifier, tuple(inserts), text)
        self.identifier = identifier
        self.inserts = tuple(inserts)
        self.text = text

    def __str__(self):
        return "%s [%s]" % (self.text, self.identifier)

    def __repr__(self):
        return "TagwalkWarning(%r, %r, %r)" % (self.identifier, self.inserts, self.text)

    def __eq__(self, other):
        return isinstance(other, TagwalkWarning) and (self.identifier, self.inserts, self.text) == (
            other.identifier, other.inserts, other.text)

    def __hash__(self):
        return hash((self.identifier, self.inserts))


class FileNotFound(TagwalkError, FileNotFoundError):
    """The file cannot be opened (identifier ravik::tagwalk::fileNotFound)."""

    def __init__(self, identifier, inserts=(), text=""):
        super().__init__(identifier, inserts, text)
        self.errno = _errno.ENOENT
        self.strerror = text
        self.filename = self.inserts[0] if self.inserts else None


class DictionaryOpen(TagwalkError, OSError):
    """The data dictionary cannot be opened."""

    def __init__(self, identifier, inserts=(), text=""):
        super().__init__(identifier, inserts, text)
        self.strerror = text
        self.filename = self.inserts[0] if self.inserts else None


class ReadError(TagwalkError, OSError):
    """The file could not be read as it claims to be laid out."""


class NotRegularFile(TagwalkError, OSError):
    """The path names a directory, device or other file that is not a regular file."""

    def __init__(self, identifier, inserts=(), text=""):
        super().__init__(identifier, inserts, text)
        self.strerror = text
        self.filename = self.inserts[0] if self.inserts else None


class InvalidFrameNumber(TagwalkError, ValueError):
    """A frame number that names no frame of the file."""


class OutOfMemory(TagwalkError, MemoryError):
    """The module or the host ran out of memory."""


class FormatError(TagwalkError, ValueError):
    """The file is not DICOM as the module reads it."""


class InternalError(TagwalkError, RuntimeError):
    """The module broke the host's rules."""


_ERRORS = {
    "ravik::tagwalk::fileNotFound": FileNotFound,
    "ravik::tagwalk::notRegularFile": NotRegularFile,
    "ravik::lexload::dictionaryOpen": DictionaryOpen,
    "ravik::lexload::dictionaryRead": DictionaryOpen,
    "ravik::lexload::dictionaryTruncated": DictionaryOpen,
    "ravik::lexload::dictionaryTooLarge": DictionaryOpen,
    "ravik::pixfetch::invalidFrameNumber": InvalidFrameNumber,
    "ravik::tagwalk::memoryAllocation": OutOfMemory,
    "ravik::tagwalk::memAllocateAttr": OutOfMemory,
    "ravik::tagwalk::memAllocateAttrName": OutOfMemory,
    "ravik::tagwalk::memAllocateGrouping": OutOfMemory,
    "hst::outOfMemory": OutOfMemory,
    "ravik::tagwalk::freadError": ReadError,
    "ravik::tagwalk::readFailed": ReadError,
    "ravik::tagwalk::fseekErrorItem": ReadError,
    "ravik::tagwalk::encapsulatedReadPastEOF": ReadError,
    "ravik::tagwalk::shortImport": ReadError,
    "ravik::tagwalk::suspiciousFile": FormatError,
    "ravik::tagwalk::tooManyOddLengths": FormatError,
    "ravik::tagwalk::badEncapsulatedGroup": FormatError,
    "ravik::tagwalk::addAttrsToItems": FormatError,
    "ravik::tagwalk::missingRequiredAttr": FormatError,
    "hst::internalError": InternalError,
    "hst::unsupportedClass": InternalError,
}


# What the Python host raises when it runs short converting a call's
# outputs: the host's own identifier, with where.
CONVERSION_OUT_OF_MEMORY = ("hst::outOfMemory", ("the Python host's conversion",),
                            "Out of memory in the Python host's conversion of the call's outputs.")


def error_for(identifier, inserts, text):
    """The exception for a raised identifier: its own class, or TagwalkError."""
    return _ERRORS.get(identifier, TagwalkError)(identifier, inserts, text)
