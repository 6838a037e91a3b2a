"""Options files: ``@FILE`` on the command line stands for the options the file holds.

One option and its values a line, split into words as a POSIX shell splits
them (single quotes keep everything, double quotes keep everything but ``\\"``
and ``\\\\``, a backslash outside quotes keeps the next character), ``#`` at
the start of a word beginning a comment.  A word ``@OTHER`` inside a file is
read in turn, to a depth of :data:`MAX_DEPTH`; a file that includes itself,
directly or through others, is refused naming the chain.  Relative paths, of
nested files too, are taken from the current folder, as on the command line.

Files are read through the guarded text reader (:func:`relgrav.textinput.open_text`),
so a BOM, UTF-16, NUL bytes and binary data are answered as for survey files.
"""
import os
from typing import List, Sequence, Tuple

from .errors import OptionsFileError
from .textinput import open_text

__all__ = ["MAX_DEPTH", "MAX_LINE", "split_line", "expand"]

#: Deepest nesting of options files.
MAX_DEPTH = 8
#: Longest line of an options file, characters.
MAX_LINE = 65536
_SPACE = " \t\r\n\f\v"


def split_line(line: str, where: str = "") -> List[str]:
    """The words of one line, in time linear in its length.

    Raises
    ------
    OptionsFileError
        A quote is not closed (the message starts with `where`).
    """
    words: List[str] = []
    word: List[str] = []
    in_word = False
    i, n = 0, len(line)
    while i < n:
        c = line[i]
        if c in _SPACE:
            if in_word:
                words.append("".join(word))
                word, in_word = [], False
            i += 1
        elif c == "#" and not in_word:
            break
        elif c == "'":
            j = line.find("'", i + 1)
            if j < 0:
                raise OptionsFileError(f"{where}: a single quote is not closed")
            word.append(line[i + 1:j])
            in_word, i = True, j + 1
        elif c == '"':
            i += 1
            while True:
                if i >= n:
                    raise OptionsFileError(f"{where}: a double quote is not closed")
                c = line[i]
                if c == '"':
                    i += 1
                    break
                if c == "\\" and i + 1 < n:
                    nxt = line[i + 1]
                    word.append(nxt if nxt in ('"', "\\", "$", "`") else "\\" + nxt)
                    i += 2
                else:
                    word.append(c)
                    i += 1
            in_word = True
        elif c == "\\":
            if i + 1 < n:
                word.append(line[i + 1])
            in_word, i = True, i + 2
        else:
            j = i
            while j < n and line[j] not in _SPACE and line[j] not in "'\"\\":
                j += 1
            word.append(line[i:j])
            in_word, i = True, j
    if in_word:
        words.append("".join(word))
    return words


def _identity(path):
    return os.path.normcase(os.path.realpath(path))


def expand(args: Sequence[str]) -> Tuple[List[str], List[str]]:
    """Replace every ``@FILE`` argument by the words of the file.

    Parameters
    ----------
    args : sequence of str
        Command-line arguments.

    Returns
    -------
    (list of str, list of str)
        The arguments with the files' words in place, and the options files read (as named).

    Raises
    ------
    OptionsFileError
        A line too long, a quote not closed (``FILE:LINE: ...``), nesting too deep, or a file
        that includes itself.
    InputFileError
        A file that cannot be read as text.
    """
    read: List[str] = []

    def walk(items, chain):
        out = []
        for a in items:
            if not (isinstance(a, str) and a.startswith("@") and len(a) > 1):
                out.append(a)
                continue
            path = a[1:]
            me = _identity(path)
            if me in [c for _, c in chain]:
                names = " -> ".join([p for p, _ in chain] + [path])
                raise OptionsFileError(f"options file {path} includes itself: {names}")
            if len(chain) >= MAX_DEPTH:
                raise OptionsFileError(f"options file {path}: nested deeper than {MAX_DEPTH} files")
            read.append(path)
            words = []
            for k, line in enumerate(open_text(path).lines, 1):
                if len(line) > MAX_LINE:
                    raise OptionsFileError(f"{path}:{k}: a line of {len(line)} characters, longer than {MAX_LINE}")
                words += split_line(line, f"{path}:{k}")
            out += walk(words, chain + [(path, me)])
        return out

    return walk(list(args), []), read
