"""The exception every failed call raises."""

import errno as _errno
import os as _os


class Error(OSError):
    """A call of the module or the embedding library failed.

    An :class:`OSError`, as Pillow's readers raise, so that ``except
    OSError`` catches it. ``code`` is the result code (the module's
    ``RESULT_*`` values, the host conversions' and the library's own),
    ``name`` its name (``"RESULT_BAD_FORMAT"``) and ``text`` what it means.
    A file that is missing, a folder, or that may not be read raises the
    subclass that is also :class:`FileNotFoundError`,
    :class:`IsADirectoryError` or :class:`PermissionError`, with ``errno``
    and ``filename`` set.
    """

    def __init__(self, code, text, name=""):
        super().__init__(text)
        self.code = code
        self.text = text
        self.name = name or None

    def __str__(self):
        if self.name:
            return f"{self.text} ({self.name}, {self.code})"
        return f"{self.text} ({self.code})"

    def __repr__(self):
        return f"{type(self).__name__}({self.code!r}, {self.text!r}, {self.name or ''!r})"

    def __reduce__(self):
        # Rebuilt from its fields (a worker's failure reaches the client
        # pickled), not from OSError's arguments.
        return _rebuilt, (type(self), self.code, self.text, self.name or "", self.errno, self.filename)


class MissingFile(Error, FileNotFoundError):
    """The file is not there (ENOENT)."""


class FolderNotFile(Error, IsADirectoryError):
    """The name is a folder's (EISDIR)."""


class NotPermitted(Error, PermissionError):
    """The file may not be read or written (EACCES, EPERM)."""


_OF_ERRNO = {
    _errno.ENOENT: MissingFile,
    _errno.ENOTDIR: MissingFile,
    _errno.EISDIR: FolderNotFile,
    _errno.EACCES: NotPermitted,
    _errno.EPERM: NotPermitted,
}


def _rebuilt(kind, code, text, name, number, filename):
    e = kind(code, text, name)
    e.errno, e.filename = number, filename
    if number:
        e.strerror = _os.strerror(number)
    return e


def file_error(error, path):
    """``error`` (an Error of a call that took ``path``) as the subclass the
    system's reason for the file makes it, when the file cannot be opened;
    else ``error`` itself. The reason is the system's own, asked again."""
    try:
        if _os.path.isdir(path):
            number = _errno.EISDIR
        else:
            fd = _os.open(path, _os.O_RDONLY)
            _os.close(fd)
            return error
    except OSError as e:
        number = e.errno
    if not number:
        return error
    # A reason of no subclass of its own (EMFILE, ELOOP, ...) is still said,
    # with the file's name and the number.
    kind = _OF_ERRNO.get(number, Error)
    shown = _os.fsdecode(path)
    return _rebuilt(kind, error.code, f"{shown}: {_os.strerror(number)}", error.name or "", number, shown)


def of_errno(code, text, name, number, filename):
    """The Error of a failed file call whose system error number is
    ``number``, made on ``filename`` (the system's bytes): the subclass the
    number makes it (FileNotFoundError, ...), with errno and filename set."""
    shown = _os.fsdecode(filename) if filename else None
    return _rebuilt(_OF_ERRNO.get(number, Error), code, text, name, number, shown)
