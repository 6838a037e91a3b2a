"""JSON text of the review documents, with the text of unchanged columns kept.

A change re-adjusts the survey and rebuilds the columns of the readings that the
adjustment alters (residuals, redundancies, test statistics); the columns that
depend only on the readings' names, times and places in the files stay the same
objects from one document to the next.  Such a column is a :class:`FixedColumn`,
a list that refuses to be changed and holds only numbers, strings and None, so
that its JSON text, once made, is its text for as long as the column lives.
"""
import json
import threading

__all__ = ["FixedColumn", "DocumentText"]

_SCALARS = (str, int, float, bool, type(None))


class FixedColumn(list):
    """A column of the review document that no change alters.

    Parameters
    ----------
    values : iterable of str, int, float, bool or None
        The column's values (units those of the column).

    Raises
    ------
    TypeError
        A value is not a number, a string or None; or an attempt to change the column.
    """

    __slots__ = ()

    def __init__(self, values=()):
        super().__init__(values)
        if not all(type(v) in _SCALARS for v in self):
            raise TypeError("a fixed column holds numbers, strings and None only")

    def _refuse(self, *args, **kwargs):
        raise TypeError("a fixed column of the review document is not changed")

    def __reduce_ex__(self, protocol):
        return (FixedColumn, (list(self),))


# Every way to change a list in place.
for _name in ("__setitem__", "__delitem__", "__iadd__", "__imul__", "append", "extend", "insert", "pop",
              "remove", "clear", "sort", "reverse"):
    setattr(FixedColumn, _name, FixedColumn._refuse)
del _name


def _dumps(value):
    return json.dumps(value, allow_nan=False)


class DocumentText:
    """Encodes documents as ``json.dumps(document, allow_nan=False)`` does, byte for byte,
    reusing the text of each :class:`FixedColumn` that the previous document held too.

    Only the members of the document and of its objects one level down are looked at: that is
    where the columns are.  The text of a column is kept while the last document encoded holds
    it, and the column with it (so that its identity cannot pass to another list); an answer
    that holds no column leaves the kept text as it was.

    Raises
    ------
    ValueError
        From :meth:`dumps`: a value is not a finite number (as ``json.dumps`` raises).
    """

    def __init__(self):
        self._lock = threading.Lock()
        self._kept = {}

    def dumps(self, document):
        """The JSON text of a document (str)."""
        with self._lock:
            before, self._kept = self._kept, {}
            try:
                text = self._text(document, before, 2)
            except BaseException:
                self._kept = {}
                raise
            if not self._kept:
                # An answer without columns (a refusal, a saved file's name) keeps the last
                # document's text.
                self._kept = before
            return text

    def _text(self, value, before, depth):
        if type(value) is FixedColumn:
            kept = before.get(id(value))
            text = kept[1] if kept is not None and kept[0] is value else _dumps(value)
            self._kept[id(value)] = (value, text)
            return text
        if depth and type(value) is dict and all(type(k) is str for k in value):
            return "{" + ", ".join(_dumps(k) + ": " + self._text(v, before, depth - 1)
                                   for k, v in value.items()) + "}"
        return _dumps(value)
