"""Writing the outputs of a run safely.

A run (report, CSV tables, figures) first plans every path it will write in
an :class:`OutputPlan`.  The plan refuses, before anything is written, an
output that is one of the run's inputs (however spelt: another relative
path, a symbolic link, a hard link) or that coincides with another output,
an output that is a directory or a special file, and a figure whose
extension matplotlib cannot write.

:meth:`OutputPlan.commit` then writes all outputs at the end of the run:
each into a temporary file in its own folder, and only when all of them are
complete, renames them into place (``os.replace`` is atomic on one file
system).  On a failure or an interrupt the temporary files are removed, so
each output is either its old or its new version, never a truncated one,
and a reader never sees a partial file.
"""
from __future__ import annotations

import os
import secrets
import stat
import tempfile
from dataclasses import dataclass
from pathlib import Path
from typing import Any, BinaryIO, Callable, Dict, Iterable, List, Mapping, Optional, Tuple, Union

from ._types import PathLike
from .errors import OutputError

__all__ = ["OutputPlan", "PlannedOutput", "figure_formats", "figure_content", "DEFAULT_FIGURE_EXTENSION"]

DEFAULT_FIGURE_EXTENSION = ".png"


def figure_formats() -> Dict[str, str]:
    """Figure formats matplotlib can write, as lower-case extensions without the dot.

    Returns
    -------
    dict
        Extension -> description, e.g. ``{"png": "Portable Network Graphics", ...}``.
    """
    from matplotlib.figure import Figure
    return {k.lower(): v for k, v in Figure().canvas.get_supported_filetypes().items()}


def figure_content(figure: Any, fmt: str, **savefig_kwargs: Any) -> Callable[[BinaryIO], None]:
    """A content callable for :meth:`OutputPlan.commit` that saves ``figure`` as ``fmt``.

    Parameters
    ----------
    figure : matplotlib.figure.Figure
    fmt : str
        Format, as :meth:`OutputPlan.format_of` returns it for the planned path.
    **savefig_kwargs
        Passed on to ``Figure.savefig`` (dpi, metadata...).
    """
    def write(stream: BinaryIO) -> None:
        figure.savefig(stream, format=fmt, **savefig_kwargs)
    return write


@dataclass(frozen=True)
class PlannedOutput:
    """One output of a run.

    Attributes
    ----------
    path : pathlib.Path
        The absolute path that will be written (symbolic links resolved).
    requested : str
        The path as the user named it.
    kind : str
        What it is: "report", "table", "figure"...
    format : str or None
        The figure format ("png", "pdf"...), None for other outputs.
    """

    path: Path
    requested: str
    kind: str
    format: str | None = None


def _real(path):
    return Path(os.path.normcase(os.path.realpath(os.fspath(path))))


def _identity(path):
    try:
        st = os.stat(path)
    except OSError:
        return None
    return (st.st_dev, st.st_ino)


def _same(real_a, real_b):
    if real_a == real_b:
        return True
    a, b = _identity(real_a), _identity(real_b)
    return a is not None and a == b


def _umask():
    try:
        with open("/proc/self/status", encoding="ascii") as f:
            for line in f:
                if line.startswith("Umask:"):
                    return int(line.split()[1], 8)
    except (OSError, ValueError, IndexError):
        pass
    mask = os.umask(0o022)   # no other portable way to read it
    os.umask(mask)
    return mask


class OutputPlan:
    """Every output path of a run, checked before anything is written.

    Parameters
    ----------
    inputs : iterable of path-like, optional
        Files the run reads; no output may be one of them.

    Examples
    --------
    ::

        plan = OutputPlan(inputs=["survey.csv"])
        report = plan.add("report.txt", "report")
        figure = plan.add_figure("network")          # -> .../network.png
        ...                                          # the whole run
        plan.commit({report: text, figure: figure_content(fig, plan.format_of(figure))})
    """

    def __init__(self, inputs: Iterable[PathLike] = ()) -> None:
        self._inputs: List[Tuple[str, Path]] = []
        self._outputs: List[PlannedOutput] = []
        for path in inputs:
            self.add_input(path)

    @property
    def outputs(self) -> Tuple["PlannedOutput", ...]:
        """The planned outputs, in the order they were added (tuple of :class:`PlannedOutput`)."""
        return tuple(self._outputs)

    def add_input(self, path: PathLike) -> None:
        """Record a file the run reads.

        Raises
        ------
        OutputError
            A planned output already is this file.
        """
        real = _real(path)
        for out in self._outputs:
            if _same(real, out.path):
                raise OutputError(f"output {out.requested} is the input {os.fspath(path)}; "
                                  "choose another output name")
        self._inputs.append((os.fspath(path), real))

    def _check_one(self, requested, real, kind, ignore=None):
        for name, other in self._inputs:
            if _same(real, other):
                raise OutputError(f"{kind} output {requested} is the input {name}; "
                                  "choose another output name")
        for out in self._outputs:
            if out is not ignore and _same(real, out.path):
                raise OutputError(f"{kind} output {requested} and {out.kind} output "
                                  f"{out.requested} are the same file {real}")
        try:
            st = os.stat(real)
        except FileNotFoundError:
            st = None
        except OSError as exc:
            raise OutputError(f"{kind} output {requested}: {exc.strerror or exc}") from None
        if st is not None and not stat.S_ISREG(st.st_mode):
            raise OutputError(f"{kind} output {requested} exists and is not a regular file")
        if not real.parent.is_dir():
            raise OutputError(f"{kind} output {requested}: folder {real.parent} does not exist")

    def add(self, path: PathLike, kind: str = "file") -> Path:
        """Plan one output.

        Parameters
        ----------
        path : path-like
            Where to write it.
        kind : str, optional
            What it is, for messages ("report", "table"...).

        Returns
        -------
        pathlib.Path
            The path that will be written; the key for :meth:`commit`.

        Raises
        ------
        OutputError
            The path is an input or another output, an existing directory or
            special file, or its folder does not exist.
        """
        return self._add(os.fspath(path), kind, None)

    def add_figure(self, path: PathLike, default_extension: str = DEFAULT_FIGURE_EXTENSION) -> Path:
        """Plan a figure, its format given by its extension.

        Parameters
        ----------
        path : path-like
            Where to write it; without an extension ``default_extension`` is
            appended.
        default_extension : str, optional
            Extension used when the path has none (default ".png").

        Returns
        -------
        pathlib.Path
            The path that will be written (with the extension applied).

        Raises
        ------
        OutputError
            The extension is not a format matplotlib writes, or any refusal of
            :meth:`add`.
        """
        requested = os.fspath(path)
        if Path(requested).name.endswith("."):
            ext = ""
        else:
            if not Path(requested).suffix:
                requested += default_extension
            ext = Path(requested).suffix[1:].lower()
        formats = figure_formats()
        if ext not in formats:
            raise OutputError(f"figure output {requested}: unknown format '.{ext}'; "
                              f"supported: {', '.join(sorted(formats))}")
        return self._add(requested, "figure", ext)

    def _add(self, requested, kind, fmt):
        real = _real(requested)
        self._check_one(requested, real, kind)
        self._outputs.append(PlannedOutput(real, requested, kind, fmt))
        return real

    def format_of(self, path: PathLike) -> Optional[str]:
        """Format of a planned figure (str), None for other outputs."""
        return self._planned(path).format

    def _planned(self, path):
        real = _real(path)
        for out in self._outputs:
            if out.path == real:
                return out
        raise OutputError(f"{os.fspath(path)} is not a planned output")

    def check(self) -> None:
        """Check all planned outputs again (files may have appeared since they were added).

        Raises
        ------
        OutputError
        """
        for out in self._outputs:
            self._check_one(out.requested, out.path, out.kind, ignore=out)

    def commit(self, contents: Mapping[Path, Union[bytes, str, Callable[[BinaryIO], None]]]) -> List[Path]:
        """Write every planned output, all or none of them new.

        Parameters
        ----------
        contents : mapping
            Planned path (as returned by :meth:`add`) -> content: ``bytes``,
            ``str`` (written as UTF-8, line endings as given) or a callable
            that writes the content into the binary stream it is given.
            Every planned output must be present, and nothing else.

        Returns
        -------
        list of pathlib.Path
            The paths written, in plan order.

        Raises
        ------
        OutputError
            ``contents`` does not match the plan, a check fails, or a file
            cannot be written (the original OSError is chained).  Nothing has
            been replaced then.  Any exception from a content callable, and
            KeyboardInterrupt, propagate after the temporary files are
            removed; outputs already renamed into place stay new.
        """
        given = {}
        for key, value in contents.items():
            given[self._planned(key).path] = value
        missing = [out.requested for out in self._outputs if out.path not in given]
        if missing:
            raise OutputError(f"no content for planned output(s): {', '.join(missing)}")
        self.check()
        new_mode = 0o666 & ~_umask()
        # Temporaries carry a token of this commit, so that the clean-up also
        # finds one whose creation an interrupt cut short.
        token = f"{os.getpid()}-{secrets.token_hex(4)}"
        waiting = list(self._outputs)       # not yet renamed into place
        temporaries = {}
        try:
            for out in self._outputs:
                # A replaced file keeps its permissions; a new one gets the usual 0o666 & ~umask.
                try:
                    mode = stat.S_IMODE(os.stat(out.path).st_mode)
                except FileNotFoundError:
                    mode = new_mode
                except OSError as exc:
                    raise OutputError(f"{out.kind} output {out.requested}: "
                                      f"{exc.strerror or exc}") from exc
                try:
                    fd, temporaries[out.path] = tempfile.mkstemp(
                        dir=out.path.parent, prefix=f".{out.path.name}.{token}.", suffix=".tmp")
                except OSError as exc:
                    raise OutputError(f"{out.kind} output {out.requested}: cannot create a "
                                      f"file in {out.path.parent}: {exc.strerror or exc}") from exc
                try:
                    with os.fdopen(fd, "wb") as stream:
                        value = given[out.path]
                        if isinstance(value, str):
                            value = value.encode("utf-8")
                        if isinstance(value, (bytes, bytearray, memoryview)):
                            stream.write(value)
                        else:
                            value(stream)
                        stream.flush()
                        os.fsync(stream.fileno())
                    os.chmod(temporaries[out.path], mode)
                except OSError as exc:
                    raise OutputError(f"{out.kind} output {out.requested}: cannot write: "
                                      f"{exc.strerror or exc}") from exc
            while waiting:
                out = waiting[0]
                try:
                    os.replace(temporaries[out.path], out.path)
                except OSError as exc:
                    raise OutputError(f"{out.kind} output {out.requested}: cannot replace: "
                                      f"{exc.strerror or exc}") from exc
                waiting.pop(0)
        except BaseException:
            _remove_temporaries(waiting, token)
            raise
        for folder in {out.path.parent for out in self._outputs}:
            _sync_folder(folder)
        return [out.path for out in self._outputs]


def _remove_temporaries(outputs, token):
    for out in outputs:
        prefix = f".{out.path.name}.{token}."
        try:
            names = os.listdir(out.path.parent)
        except OSError:
            continue
        for name in names:
            if name.startswith(prefix) and name.endswith(".tmp"):
                try:
                    os.unlink(os.path.join(out.path.parent, name))
                except OSError:
                    pass


def _sync_folder(folder):
    try:
        fd = os.open(folder, os.O_RDONLY | getattr(os, "O_DIRECTORY", 0))
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)
