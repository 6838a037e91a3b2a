"""Opening of text files for the readers."""
from ..textinput import DEFAULT_MAX_BYTES, open_text as _open_text

__all__ = ["open_text"]


def open_text(path, max_bytes=DEFAULT_MAX_BYTES):
    """The lines of a text file, without their line ends.

    Only a regular file of at most `max_bytes` is read (a FIFO would hang, a
    device such as /dev/zero never end); a UTF-8 byte-order mark is dropped
    (it would otherwise stick to the first station name or header); UTF-16
    text is refused by name.  A file that is not valid UTF-8 is read as
    Latin-1 (reports of absolute meters are written so, for the µ sign).

    Parameters
    ----------
    path : str or pathlib.Path
    max_bytes : int
        Largest file read, bytes.

    Returns
    -------
    list of str

    Raises
    ------
    InputFileError
        Missing, unreadable, not a regular file, too large, UTF-16 or binary.
    """
    return _open_text(path, max_bytes).lines
