"""The only two places a review touches on disk: its static folder (read) and
the output folder (written).  Every name from the page goes through here."""
import os
import re
import tempfile
from urllib.parse import unquote

from ..errors import OutputError

__all__ = ["static_file", "output_path", "write_text", "move_into", "check_stem", "refuse_inputs",
           "OverwritesInput"]

_NAME = re.compile(r"^[A-Za-z0-9][A-Za-z0-9._-]{0,119}$")


class OverwritesInput(OutputError):
    """An output would replace a file the review reads (a survey file, an
    absolute report, a file of the options)."""


def _inside(root, path):
    root = os.path.realpath(root)
    real = os.path.realpath(path)
    return real == root or real.startswith(root + os.sep)


def static_file(root, url_path):
    """The file of the static folder that url_path (already stripped of its
    prefix, still percent-encoded) names, or None.  Refuses '..', absolute
    paths, backslashes, NULs, hidden names and symlinks that lead out."""
    name = unquote(url_path)
    if not name or "\\" in name or "\0" in name or name.startswith("/"):
        return None
    parts = name.split("/")
    if any(p in ("", ".", "..") or p.startswith(".") for p in parts):
        return None
    path = os.path.join(root, *parts)
    if not _inside(root, path) or not os.path.isfile(path):
        return None
    return path


def check_stem(stem):
    """A file-name stem from the page: letters, digits, '.', '_', '-', no leading dot."""
    if not isinstance(stem, str) or not _NAME.match(stem) or ".." in stem:
        raise OutputError(f"{stem!r} is not a plain file name (letters, digits, '.', '_', '-')")
    return stem


def output_path(folder, name):
    """Path of a new or replaced file `name` directly in folder.

    Raises
    ------
    relgrav.errors.OutputError
        The name is not a plain file name, or the path is a symlink or leads
        out of the folder.
    """
    check_stem(name)
    path = os.path.join(folder, name)
    if os.path.islink(path) or not _inside(folder, path) or os.path.isdir(path):
        raise OutputError(f"{path}: refusing to write through a link or over a folder")
    return path


def write_text(folder, name, text):
    """Write text to folder/name by a temporary file and a rename, so neither a
    half-written file nor a symlink placed there meanwhile is written through."""
    path = output_path(folder, name)
    fd, tmp = tempfile.mkstemp(prefix=".review-", dir=folder)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as fh:
            fh.write(text)
        os.replace(tmp, path)
    except BaseException:
        if os.path.exists(tmp):
            os.unlink(tmp)
        raise
    return path


def move_into(folder, source):
    """Move a file written in a private temporary folder into folder."""
    path = output_path(folder, os.path.basename(source))
    os.replace(source, path)
    return path


def _same_file(a, b):
    if os.path.normcase(os.path.realpath(a)) == os.path.normcase(os.path.realpath(b)):
        return True
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


def refuse_inputs(targets, inputs):
    """Refuse outputs that would replace an input.

    Parameters
    ----------
    targets : iterable of str
        The paths about to be written.
    inputs : iterable of path-like
        The files the review reads: survey files, absolute reports, the files
        named by the options.

    Raises
    ------
    OverwritesInput
        One of the targets resolves (through links) to one of the inputs;
        nothing has been written.
    """
    inputs = [os.fspath(i) for i in inputs]
    for target in targets:
        hit = next((i for i in inputs if _same_file(target, i)), None)
        if hit is not None:
            raise OverwritesInput(f"{os.path.basename(target)}: refusing to replace {hit}, "
                                  "an input of this review; choose another name")
