"""JSON text of the review documents, with the text of unchanged columns kept.

A change re-adjusts the survey and rebuilds the columns of the readings that the
adjustment alters (residuals, redundancies, test statistics); the columns that
depend only on the readings' names, times and places in the files stay the same
objects from one document to the next.  Such a column is a :class:`FixedColumn`,
a list that refuses to be changed and holds only numbers, strings and None, so
that its JSON text, once made, is its text for as long as the column lives.
"""
import json
import math
import operator
import threading
from itertools import compress
from typing import NamedTuple

import numpy as np

__all__ = ["FixedColumn", "NumberColumn", "ItemColumn", "DocumentText", "Encoded"]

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


class NumberColumn(FixedColumn):
    """A column of numbers (None where a value is missing) that carries the bits of its
    values, so that two such columns are compared item by item without their text.

    Parameters
    ----------
    values : numpy.ndarray of float64
        The column's values; one that is not finite is None in the column.
    decimals : int, optional
        The decimals the values were rounded to (numpy.round), if they were: their JSON text
        is then written for the whole column at once (:func:`_number_text`).
    """

    __slots__ = ("bits", "decimals")

    def __init__(self, values, decimals=None):
        a = np.asarray(values, dtype=np.float64)
        missing = np.flatnonzero(~np.isfinite(a))
        if 4 * len(missing) < len(a):
            items = a.tolist()
            for k in missing.tolist():
                items[k] = None
        else:
            # Mostly missing (the predicted residuals of the readings in use): None set at once.
            held = a.astype(object)
            held[missing] = None
            items = held.tolist()
        list.__init__(self, items)
        # Equal bits are equal items; unequal bits may still give the same item (two NaNs).
        self.bits = a.view(np.uint64).copy()
        self.decimals = decimals

    def __reduce_ex__(self, protocol):
        a = self.bits.view(np.float64)
        return (NumberColumn, (a, self.decimals))


class ItemColumn(list):
    """A column of the review document whose items are small JSON values of their own (lists of
    strings, say), compared item by item with the column last sent, so that a difference sends
    only the items that changed.

    Parameters
    ----------
    values : iterable
        The column's items, each a JSON value that nothing changes afterwards.
    """

    __slots__ = ()

    def _refuse(self, *args, **kwargs):
        raise TypeError("a column of the review document is not changed")

    def __reduce_ex__(self, protocol):
        return (ItemColumn, (list(self),))


class _Rows(list):
    """A member of the document that is a list of objects (the stations, the ties), kept as
    itself: a difference compares it with the one last sent object by object and member by
    member, and its text is made only when it goes whole."""

    __slots__ = ()


# Columns kept as themselves until their text is needed.
_LAZY = (NumberColumn, ItemColumn, _Rows)

# Every way to change a list in place.
for _name in ("__setitem__", "__delitem__", "__iadd__", "__imul__", "append", "extend", "insert", "pop",
              "remove", "clear", "sort", "reverse"):
    setattr(FixedColumn, _name, FixedColumn._refuse)
    setattr(ItemColumn, _name, ItemColumn._refuse)
del _name


def _dumps(value):
    if type(value) is NumberColumn and value.decimals is not None:
        text = _number_text(value.bits.view(np.float64), value.decimals)
        if text is not None:
            return text
    return json.dumps(value, allow_nan=False)


_TABLE_DIGITS = 4
_table: list = []
_BLOCK = 8192


def _digit_rows(values, width):
    """The ASCII digits of each of ``values`` (int64, below 10**width) as a row of ``width``
    bytes, leading zeros included."""
    if width <= _TABLE_DIGITS:
        if not _table:
            # Every number below 10**_TABLE_DIGITS as its digits: a row of the table a value.
            k = np.arange(10 ** _TABLE_DIGITS, dtype=np.int64)[:, None]
            _table.append((48 + k // 10 ** np.arange(_TABLE_DIGITS - 1, -1, -1) % 10).astype(np.uint8))
        return _table[0][values, _TABLE_DIGITS - width:]
    high, low = np.divmod(values, np.int64(10) ** _TABLE_DIGITS)
    return np.concatenate([_digit_rows(high, width - _TABLE_DIGITS), _digit_rows(low, _TABLE_DIGITS)], axis=1)


def _number_text(a, decimals):
    """The JSON text of the values of ``a`` as ``json.dumps`` writes their list (a value that is
    not finite as null), made for the whole array at once; None when more than one value in
    eight is not a decimal of at most ``decimals`` places (0 to 15) in the range written so.

    A value v = k / 10**decimals (k an integer, the division rounded as IEEE rounds it) is the
    double nearest to the decimal k * 10**-decimals.  While the spacing of doubles near v is
    below half a unit of the last decimal place, no other decimal of that many places or fewer
    digits is as near, so that decimal, its trailing zeros dropped, is the shortest text that
    reads back as v: the text ``repr`` writes, positional from 1e-4 up to 1e16.  Every other
    value is written by ``repr``.
    """
    n = len(a)
    if n == 0:
        return "[]"
    scale = 10.0 ** decimals
    with np.errstate(invalid="ignore", over="ignore"):
        scaled = np.rint(a * scale)
        size = np.abs(a)
        plain = (scaled / scale == a) & (size < 2.0 ** 51 / scale) & ((size >= 1e-4) | (a == 0.0))
    null = ~np.isfinite(a)
    other = np.flatnonzero(~(plain | null))
    if 8 * len(other) > n:
        return None
    units = np.where(plain, np.abs(scaled), 0.0).astype(np.int64)
    whole, part = np.divmod(units, np.int64(10) ** decimals)
    width = len(str(int(whole.max())))
    digits = np.ones(n, dtype=np.int64)
    for p in range(1, width):
        digits += whole >= 10 ** p
    kept = np.full(n, decimals, dtype=np.int64)
    for p in range(1, decimals + 1):
        kept -= part % 10 ** p == 0
    kept = np.maximum(kept, 1)
    sign = plain & np.signbit(a)
    # Each value's text in a row of fixed columns, the columns it uses marked: "null" (4), the
    # sign, the whole digits, the point, the decimals, the separator ", ".  A block of rows at a
    # time, in the same two buffers: fresh memory is slow to touch.
    cols = 4 + 1 + width + 1 + max(decimals, 1) + 2
    rows = min(n, _BLOCK)
    text = np.zeros((rows, cols), dtype=np.uint8)
    used = np.zeros((rows, cols), dtype=bool)
    text[:, 0:4] = np.frombuffer(b"null", dtype=np.uint8)
    text[:, 4] = ord("-")
    point = 5 + width
    text[:, point] = ord(".")
    if not decimals:
        text[:, point + 1] = ord("0")
    text[:, -2:] = np.frombuffer(b", ", dtype=np.uint8)
    used[:, -2:] = True
    places = np.arange(width - 1, -1, -1)
    kept_places = np.arange(max(decimals, 1))
    pieces = []
    for first in range(0, n, _BLOCK):
        last = min(first + _BLOCK, n)
        m = last - first
        t, u, block = text[:m], used[:m], slice(first, last)
        on = plain[block]
        u[:, 0:4] = null[block, None]
        u[:, 4] = sign[block]
        t[:, 5:point] = _digit_rows(whole[block], width)
        u[:, 5:point] = on[:, None] & (digits[block, None] > places)
        u[:, point] = on
        if decimals:
            t[:, point + 1:point + 1 + decimals] = _digit_rows(part[block], decimals)
        u[:, point + 1:-2] = on[:, None] & (kept[block, None] > kept_places)
        body = t[u].tobytes().decode("ascii")
        mine = other[(other >= first) & (other < last)] - first
        if len(mine):
            # The values written by repr go where their row starts.
            starts = np.concatenate([[0], np.cumsum(u.sum(axis=1))])[mine].tolist()
            at = 0
            for k, start in zip(mine.tolist(), starts):
                pieces += [body[at:start], repr(float(a[first + k]))]
                at = start
            body = body[at:]
        pieces.append(body)
    # Every row ends in the separator; the last one's is not the list's.
    return "[" + "".join(pieces)[:-2] + "]"


class Encoded(NamedTuple):
    """The JSON text of an answer, and the version of the document it holds or brings up to
    date (None for an answer that is no document)."""
    text: str
    version: object


class DocumentText:
    """Encodes documents as ``json.dumps(document, allow_nan=False)`` does, byte for byte,
    reusing the text of each :class:`FixedColumn` that the previous document held too.

    Only the members of the document and of its objects one level down are looked at: that is
    where the columns are.  The text of a column is kept while the last document encoded holds
    it, and the column with it (so that its identity cannot pass to another list); an answer
    that holds no column leaves the kept text as it was.

    The last document sent is kept as the text of each of its members (and of each member of
    its objects one level down) under a version number.  A client that holds that version
    receives the next document as a difference (:meth:`difference`): the members whose text
    changed, and the order of all of them.

    Raises
    ------
    ValueError
        From :meth:`dumps`: a value is not a finite number (as ``json.dumps`` raises).
    """

    def __init__(self):
        self._lock = threading.Lock()
        self._kept = {}
        self._sent = None           # (version, {member: text, or {member: text} one level down})
        self._versions = 0

    def dumps(self, document):
        """The JSON text of a document (str)."""
        with self._lock:
            return self._dumps(document)[0]

    def document(self, document):
        """The whole document's text and its version (:class:`Encoded`); the document becomes
        the one sent."""
        with self._lock:
            text, parts = self._dumps(document)
            return Encoded(text, self._remember(parts))

    def difference(self, document, base):
        """The document as a difference from version ``base``, or whole when ``base`` is not
        the version last sent (:class:`Encoded`); the document becomes the one sent.

        The difference is the JSON text of ``{"base": BASE, "keys": [...], "set": {...},
        "objects": {MEMBER: {"keys": [...], "set": {...}, "patch": {...}}}}``: the document's
        members in order (``keys``), those whose text changed (``set``), and of a member that is
        an object in both, the same one level down (``objects``).  There, a list of numbers (or
        an :class:`ItemColumn`) of which fewer than half the items changed comes as
        ``{"at": [INDEX, ...], "to": [VALUE, ...]}`` (``patch``).  Applied to the document of version ``base`` it gives this
        document, whose JSON text is that of :meth:`dumps`.
        """
        with self._lock:
            if self._sent is None or base != self._sent[0] or type(document) is not dict:
                text, parts = self._dumps(document)
                return Encoded(text, self._remember(parts))
            before = self._kept
            self._kept = {}
            try:
                parts = self._parts(document, before)
            except BaseException:
                self._kept = {}
                raise
            old = self._sent[1]
            changed, objects, rows = [], [], []
            for key, part in parts.items():
                was = old.get(key)
                if type(part) is dict and type(was) is dict:
                    inner, patches = [], []
                    for k, t in part.items():
                        w = was.get(k)
                        if type(t) in _LAZY and type(w) is type(t) and len(w) == len(t):
                            patch = _number_patch(w, t) if type(t) is NumberColumn else _item_patch(w, t)
                            if patch == "":
                                continue
                            if patch is None:
                                inner.append((k, self._column_text(t)))
                            else:
                                patches.append((k, patch))
                            continue
                        t, w = self._column_text(t), self._column_text(w)
                        if w == t:
                            continue
                        patch = _patch(w, t)
                        if patch is None:
                            inner.append((k, t))
                        else:
                            patches.append((k, patch))
                    if inner or patches or list(part) != list(was):
                        objects.append((key, part, inner, patches))
                elif type(part) is _Rows and type(was) is _Rows:
                    patch = _rows_patch(was, part)
                    if patch is None:
                        changed.append((key, self._column_text(part)))
                    elif patch:
                        rows.append((key, patch))
                elif type(part) is _Rows or type(was) is _Rows or part != was:
                    changed.append((key, self._joined(part)))
            text = ("{" + _dumps("base") + ": " + _dumps(base) + ", " + _dumps("keys") + ": " + _dumps(list(parts))
                    + ", " + _dumps("set") + ": {" + ", ".join(_dumps(k) + ": " + t for k, t in changed) + "}, "
                    + _dumps("objects") + ": {"
                    + ", ".join(_dumps(k) + ": {" + _dumps("keys") + ": " + _dumps(list(p)) + ", " + _dumps("set")
                                + ": {" + ", ".join(_dumps(c) + ": " + t for c, t in inner) + "}, "
                                + _dumps("patch") + ": {" + ", ".join(_dumps(c) + ": " + t for c, t in patches) + "}}"
                                for k, p, inner, patches in objects) + "}, "
                    + _dumps("rows") + ": {" + ", ".join(_dumps(k) + ": " + t for k, t in rows) + "}}")
            same = not (changed or objects or rows) and list(parts) == list(old)
            return Encoded(text, self._remember(parts, same))

    def _joined(self, part):
        """The text of an object from the text of its members (a str stays as it is)."""
        if type(part) is str:
            return part
        if type(part) in _LAZY:
            return self._column_text(part)
        return "{" + ", ".join(_dumps(k) + ": " + self._joined(v) for k, v in part.items()) + "}"

    def _remember(self, parts, same=None):
        """The version of the document of these parts, a new one unless it is the one last sent
        (``same``: known to be, or not; None: to be found out)."""
        if parts is None:
            self._sent = None
            return None
        if same is None:
            same = self._sent is not None and _same(self._sent[1], parts)
        if not same:
            self._versions += 1
            self._sent = (self._versions, parts)
        return self._sent[0]

    def _dumps(self, document):
        """(the text, the text of each member or None when the document is not an object)."""
        before, self._kept = self._kept, {}
        try:
            if type(document) is dict and all(type(k) is str for k in document):
                parts = self._parts(document, before)
                text = self._joined(parts)
            else:
                parts, text = None, self._text(document, before, 2)
        except BaseException:
            self._kept = {}
            raise
        if not self._kept:
            # An answer without columns (a refusal, a saved file's name) keeps the last
            # document's text.
            self._kept = before
        return text, parts

    def _parts(self, document, before):
        """{member: its text, or for an object of string keys {its member: text}}."""
        out = {}
        for k, v in document.items():
            if type(v) is dict and all(type(c) is str for c in v):
                # A column of numbers stays itself until its text is needed (a difference
                # compares its bits and may send a few of its items only).
                out[k] = {c: self._lazy(x, before) if type(x) in _LAZY else self._text(x, before, 0)
                          for c, x in v.items()}
            elif type(v) is list and v and all(type(x) is dict for x in v):
                # Compared object by object with the one last sent, its text made when needed.
                out[k] = self._lazy(_Rows(v), before)
            else:
                out[k] = self._text(v, before, 1)
        return out

    def _lazy(self, column, before):
        kept = before.get(id(column))
        self._kept[id(column)] = kept if kept is not None and kept[0] is column else (column, None)
        return column

    def _column_text(self, part):
        """The text of a member's part: itself, or the text of a column kept as itself."""
        if type(part) not in _LAZY:
            return part
        kept = self._kept.get(id(part))
        if kept is not None and kept[0] is part and kept[1] is not None:
            return kept[1]
        text = _dumps(part)
        self._kept[id(part)] = (part, text)
        return text

    def _text(self, value, before, depth):
        if type(value) is FixedColumn or type(value) in _LAZY:
            kept = before.get(id(value))
            text = kept[1] if kept is not None and kept[0] is value and kept[1] is not None else _dumps(value)
            self._kept[id(value)] = (value, text)
            return text
        if depth and type(value) is dict and all(type(k) is str for k in value):
            return "{" + ", ".join(_dumps(k) + ": " + self._text(v, before, depth - 1)
                                   for k, v in value.items()) + "}"
        return _dumps(value)


def _items(text):
    """The JSON text of each item of a list of numbers, true, false and null given as its
    JSON text; None for any other text."""
    if text is None or len(text) < 3 or text[0] != "[" or '"' in text or "{" in text or "[" in text[1:]:
        return None
    return text[1:-1].split(", ")


def _patch(before, after):
    """The JSON text of {"at": [...], "to": [...]}: the items of the list of numbers `after`
    that differ from those of `before` (the lists' JSON texts), when fewer than half do and
    the lists are as long; else None."""
    old, new = _items(before), _items(after)
    if old is None or new is None or len(old) != len(new):
        return None
    at = list(compress(range(len(new)), map(operator.ne, old, new)))
    if 2 * len(at) >= len(new):
        return None
    return '{"at": ' + _dumps(at) + ', "to": [' + ", ".join([new[i] for i in at]) + "]}"


def _same(a, b):
    """True when two documents' member texts are the same, in the same order (a number
    column: the same bits)."""
    if type(a) is not type(b):
        return False
    if type(a) is str:
        return a == b
    if type(a) is NumberColumn:
        return a is b or (len(a) == len(b) and bool(np.array_equal(a.bits, b.bits)))
    if type(a) is ItemColumn:
        return a is b or a == b
    if type(a) is _Rows:
        return _rows_patch(a, b) == ""
    return list(a) == list(b) and all(_same(a[k], b[k]) for k in a)


def _number_patch(before, after):
    """Of two number columns as long: "" when every item is the same, the JSON text of
    {"at": [...], "to": [...]} when fewer than half the items differ, else None."""
    at = np.flatnonzero(before.bits != after.bits)
    if not len(at):
        return ""
    if 2 * len(at) >= len(after):
        return None
    at = at.tolist()
    return '{"at": ' + _dumps(at) + ', "to": ' + _dumps(list(map(after.__getitem__, at))) + "}"


def _item_patch(before, after):
    """Of two item columns as long: "" when every item is the same, the JSON text of
    {"at": [...], "to": [...]} when fewer than half the items differ, else None."""
    at = list(compress(range(len(after)), map(operator.ne, before, after)))
    if not at:
        return ""
    if 2 * len(at) >= len(after):
        return None
    return '{"at": ' + _dumps(at) + ', "to": ' + _dumps(list(map(after.__getitem__, at))) + "}"


_PLAIN = (str, int, bool, type(None))


def _equal(a, b):
    """True when two JSON values of the document have the same JSON text: the same types and
    values, and for a number 0 the same sign (-0.0 is written as such).  A value of another
    type is compared by its text."""
    t = type(a)
    if t is not type(b):
        return False
    if t is float:
        return a == b and (a != 0.0 or math.copysign(1.0, a) == math.copysign(1.0, b))
    if t in _PLAIN:
        return a == b
    if t is list or t is tuple:
        # Unequal lists have different texts (no NaN is written); equal ones may not (1 == 1.0).
        return len(a) == len(b) and a == b and all(map(_equal, a, b))
    if t is dict:
        return list(a) == list(b) and all(map(_equal, a.values(), b.values()))
    return json.dumps(a, allow_nan=False) == json.dumps(b, allow_nan=False)


def _rows_patch(before, after):
    """Of two lists of objects: "" when every object has the same text; else, when they are as
    long and fewer than half the objects changed their members' names or order, the JSON text
    of ``{"at": [...], "to": [...], "fields_at": [...], "fields": [...]}``: the objects replaced
    whole (``at``, ``to``), and of the others that changed, the members that did (each object of
    ``fields`` holds them, to be set in the object held); None when the list goes whole."""
    if len(before) != len(after):
        return None
    at, to, fields_at, fields = [], [], [], []
    copysign = math.copysign
    for i, (was, now) in enumerate(zip(before, after)):
        if was is now:
            continue
        if type(was) is dict and type(now) is dict and list(was) == list(now):
            if was == now and _equal(was, now):
                continue
            changed = {}
            for (k, v), w in zip(now.items(), was.values()):
                # The very same value (a name, None, a list shared) has the same text; two
                # numbers as floats are written alike when equal (and of the same sign at 0).
                if v is w:
                    continue
                if type(v) is float and type(w) is float:
                    if v != w or (v == 0.0 and copysign(1.0, v) != copysign(1.0, w)):
                        changed[k] = v
                elif not _equal(v, w):
                    changed[k] = v
            if changed:
                fields_at.append(i)
                fields.append(changed)
        elif not _equal(was, now):
            at.append(i)
            to.append(now)
    if not (at or fields_at):
        return ""
    if 2 * len(at) >= len(after):
        return None
    return ('{"at": ' + _dumps(at) + ', "to": ' + _dumps(to) + ', "fields_at": ' + _dumps(fields_at)
            + ', "fields": ' + _dumps(fields) + "}")
