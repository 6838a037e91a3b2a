"""Small column tables that print aligned and export to CSV."""
import csv
import io
import math


class Table:
    """Rows of named columns.  ``formats`` maps a column to its print format."""

    def __init__(self, title, columns, rows=(), formats=None):
        self.title = title
        self.columns = list(columns)
        self.rows = [tuple(r) for r in rows]
        self.formats = dict(formats or {})

    def __len__(self):
        return len(self.rows)

    def __iter__(self):
        return iter(self.rows)

    def column(self, name):
        i = self.columns.index(name)
        return [r[i] for r in self.rows]

    def records(self):
        return [dict(zip(self.columns, r)) for r in self.rows]

    def _cell(self, column, value):
        if value is None or (isinstance(value, float) and math.isnan(value)):
            return "-"
        if isinstance(value, bool):
            return "*" if value else ""
        fmt = self.formats.get(column)
        if fmt and isinstance(value, (int, float)):
            return format(value, fmt)
        return str(value)

    def __str__(self):
        cells = [[self._cell(c, v) for c, v in zip(self.columns, r)] for r in self.rows]
        widths = [max([len(c)] + [len(row[i]) for row in cells]) for i, c in enumerate(self.columns)]
        out = [self.title, "-" * len(self.title)] if self.title else []
        out.append("  ".join(c.rjust(w) if i else c.ljust(w) for i, (c, w) in enumerate(zip(self.columns, widths))))
        for row in cells:
            out.append("  ".join(v.rjust(w) if i else v.ljust(w) for i, (v, w) in enumerate(zip(row, widths))))
        return "\n".join(out)

    def to_csv(self, path=None):
        """Write the table as CSV (full precision) to path, or return the text when path is None."""
        buf = io.StringIO()
        writer = csv.writer(buf, lineterminator="\n")
        writer.writerow(self.columns)
        for r in self.rows:
            writer.writerow(["" if v is None else (repr(v) if isinstance(v, float) else v) for v in r])
        text = buf.getvalue()
        if path is None:
            return text
        with open(path, "w", encoding="utf-8", newline="") as fh:
            fh.write(text)
        return path
