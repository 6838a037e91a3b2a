"""Opening of text files for the readers."""

__all__ = ["open_text"]


def open_text(path):
    """The lines of a text file, without their line ends.

    UTF-8 is tried first; a file that is not valid UTF-8 is read as Latin-1
    (reports of absolute meters are written so, for the µ sign).

    Parameters
    ----------
    path : str or pathlib.Path

    Returns
    -------
    list of str

    Raises
    ------
    OSError
        The file cannot be opened or read.
    """
    with open(path, "r", encoding="utf-8", errors="strict") as fh:
        try:
            return fh.read().splitlines()
        except UnicodeDecodeError:
            pass
    with open(path, "r", encoding="latin-1") as fh:
        return fh.read().splitlines()
