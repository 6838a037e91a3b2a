import os
import signal
import struct
import subprocess
import sys
import textwrap
import time
import zlib
from pathlib import Path

import pytest

from relgrav.errors import OutputError
from relgrav.outputs import OutputPlan, figure_content

HERE = Path(__file__).resolve().parent


def _png_chunks(data):
    """Chunks of a PNG; fails unless the data ends exactly after a valid IEND."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, chunks = 8, []
    while True:
        length, name = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        crc, = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])
        assert crc == zlib.crc32(name + body), "damaged chunk"
        chunks.append((name, body))
        pos += 12 + length
        if name == b"IEND":
            assert pos == len(data), "bytes after IEND"
            return chunks


@pytest.fixture
def inputs(tmp_path):
    (tmp_path / "sub").mkdir()
    survey = tmp_path / "survey.csv"
    survey.write_text("station,reading\n")
    os.link(survey, tmp_path / "hard.csv")
    os.symlink(survey, tmp_path / "soft.csv")
    os.mkfifo(tmp_path / "pipe")
    return tmp_path


@pytest.mark.parametrize("steps, message", [
    ([("table", "survey.csv")], "table output {d}/survey.csv is the input {d}/survey.csv"),
    ([("table", "sub/../survey.csv")], "is the input {d}/survey.csv"),
    ([("report", "soft.csv")], "report output {d}/soft.csv is the input"),
    ([("report", "hard.csv")], "report output {d}/hard.csv is the input"),
    ([("table", "a.csv"), ("report", "./a.csv")],
     "report output {d}/./a.csv and table output {d}/a.csv are the same file"),
    ([("table", "net.png"), ("figure", "net")],
     "figure output {d}/net.png and table output {d}/net.png are the same file"),
    ([("figure", "net.svg"), ("figure", "net.SVG")], None),     # different files on Linux
    ([("report", "sub")], "exists and is not a regular file"),
    ([("report", "pipe")], "exists and is not a regular file"),
    ([("report", "nowhere/report.txt")], "folder {d}/nowhere does not exist"),
    ([("figure", "net.xyz")], "unknown format '.xyz'; supported: eps, jpeg, jpg, pdf"),
    ([("figure", "net.")], "unknown format '.'"),
])
def test_plan_refuses_clashes(inputs, steps, message):
    plan = OutputPlan(inputs=[inputs / "survey.csv"])
    d = str(inputs)

    def run():
        for kind, name in steps:
            (plan.add_figure if kind == "figure" else plan.add)(f"{d}/{name}", *(
                () if kind == "figure" else (kind,)))
    if message is None:
        run()
        return
    with pytest.raises(OutputError) as info:
        run()
    assert message.format(d=d) in str(info.value)


def test_input_added_after_an_output_is_checked_too(inputs):
    plan = OutputPlan()
    plan.add(inputs / "hard.csv", "table")
    with pytest.raises(OutputError, match="is the input"):
        plan.add_input(inputs / "survey.csv")


def test_figure_extension_and_format(tmp_path):
    plan = OutputPlan()
    assert plan.add_figure(tmp_path / "net") == tmp_path / "net.png"
    assert plan.add_figure(tmp_path / "ties.PDF") == tmp_path / "ties.PDF"
    assert plan.add_figure(tmp_path / "drift", default_extension=".svg") == tmp_path / "drift.svg"
    assert [o.format for o in plan.outputs] == ["png", "pdf", "svg"]
    from matplotlib.figure import Figure
    fig = Figure(figsize=(1, 1))
    fig.add_subplot().plot([0, 1], [1, 0])
    plan.commit({p: figure_content(fig, plan.format_of(p)) for p in (o.path for o in plan.outputs)})
    _png_chunks((tmp_path / "net.png").read_bytes())
    assert (tmp_path / "ties.PDF").read_bytes().startswith(b"%PDF")
    assert b"<svg" in (tmp_path / "drift.svg").read_bytes()


def _old_outputs(tmp_path):
    names = ["report.txt", "table.csv", "other.csv"]
    for name in names:
        (tmp_path / name).write_text("old " + name)
    plan = OutputPlan()
    paths = [plan.add(tmp_path / name) for name in names]
    return plan, paths


def _state(tmp_path):
    return sorted((p.name, p.read_text()) for p in tmp_path.iterdir())


def test_failure_while_writing_changes_nothing(tmp_path):
    plan, paths = _old_outputs(tmp_path)
    before = _state(tmp_path)

    def interrupted(stream):
        stream.write(b"half of it")
        raise KeyboardInterrupt

    def disk_full(stream):
        raise OSError(28, "No space left on device")

    with pytest.raises(KeyboardInterrupt):
        plan.commit({paths[0]: "new", paths[1]: interrupted, paths[2]: "new"})
    assert _state(tmp_path) == before
    with pytest.raises(OutputError, match="other.csv: cannot write: No space left"):
        plan.commit({paths[0]: "new", paths[1]: "new", paths[2]: disk_full})
    assert _state(tmp_path) == before
    with pytest.raises(OutputError, match="no content for planned output"):
        plan.commit({paths[0]: "new"})
    with pytest.raises(OutputError, match="is not a planned output"):
        plan.commit({paths[0]: "", paths[1]: "", paths[2]: "", tmp_path / "x": ""})
    assert _state(tmp_path) == before


def test_interrupt_while_renaming_leaves_each_output_old_or_new(tmp_path, monkeypatch):
    plan, paths = _old_outputs(tmp_path)
    real_replace, calls = os.replace, []

    def replace(src, dst):
        calls.append(dst)
        if len(calls) == 2:
            raise KeyboardInterrupt
        real_replace(src, dst)

    monkeypatch.setattr(os, "replace", replace)
    with pytest.raises(KeyboardInterrupt):
        plan.commit({p: "new " + p.name for p in paths})
    assert _state(tmp_path) == [("other.csv", "old other.csv"), ("report.txt", "new report.txt"),
                                ("table.csv", "old table.csv")]


def test_file_modes(tmp_path):
    (tmp_path / "kept.txt").write_text("old")
    os.chmod(tmp_path / "kept.txt", 0o604)
    plan = OutputPlan()
    paths = [plan.add(tmp_path / "kept.txt"), plan.add(tmp_path / "new.txt")]
    old = os.umask(0o027)
    try:
        plan.commit({p: "x" for p in paths})
    finally:
        os.umask(old)
    assert [os.stat(p).st_mode & 0o777 for p in paths] == [0o604, 0o640]


WRITER = textwrap.dedent("""
    import io, sys
    from matplotlib.figure import Figure
    from relgrav.outputs import OutputPlan
    folder, run = sys.argv[1], sys.argv[2]
    fig = Figure(figsize=(2, 2))
    fig.add_subplot().plot([0, 1, 2], [int(run[-1]), 1, 0])
    png = io.BytesIO()
    fig.savefig(png, format="png", metadata={"Description": run})
    for i in range(20):
        plan = OutputPlan(inputs=[folder + "/survey.csv"])
        report = plan.add(folder + "/report.txt", "report")
        table = plan.add(folder + "/table.csv", "table")
        figure = plan.add_figure(folder + "/network")
        body = "".join(f"{run} line {k}\\n" for k in range(50 * (i + 1)))
        rows = "".join(f"{run},{k},{k * 0.001:.3f}\\n" for k in range(100 + 37 * i))
        plan.commit({report: f"{run}\\n{body}end {len(body)}\\n",
                     table: f"run,k,value\\n{rows}rows {100 + 37 * i}\\n",
                     figure: png.getvalue()})
""")


def _check_whole(folder):
    """Read the three outputs once; assert each is whole and from one run."""
    seen = 0
    for name in ("report.txt", "table.csv", "network.png"):
        try:
            data = (folder / name).read_bytes()
        except FileNotFoundError:
            continue
        seen += 1
        if name == "network.png":
            text = [b for n, b in _png_chunks(data) if n == b"tEXt"]
            assert any(t.startswith(b"Description\0run-") for t in text)
            continue
        lines = data.decode().splitlines(keepends=True)
        run = lines[0].strip() if name == "report.txt" else lines[1].split(",")[0]
        assert run in ("run-1", "run-2")
        if name == "report.txt":
            body = "".join(lines[1:-1])
            assert lines[-1] == f"end {len(body)}\n"
        else:
            assert lines[-1] == f"rows {len(lines) - 2}\n"
        assert all(line.startswith(run) for line in lines[1:-1])
    return seen


def test_two_runs_writing_the_same_outputs_concurrently(tmp_path):
    (tmp_path / "survey.csv").write_text("station,reading\n")
    env = dict(os.environ, PYTHONPATH=str(HERE.parent), MPLBACKEND="Agg")
    writers = [subprocess.Popen([sys.executable, "-c", WRITER, str(tmp_path), f"run-{k}"], env=env,
                                stderr=subprocess.PIPE) for k in (1, 2)]
    reads = 0
    while any(w.poll() is None for w in writers):
        reads += _check_whole(tmp_path)
        time.sleep(0.001)
    errors = [w.stderr.read().decode() for w in writers]
    assert [w.returncode for w in writers] == [0, 0], errors
    assert _check_whole(tmp_path) == 3
    assert sorted(p.name for p in tmp_path.iterdir()) == ["network.png", "report.txt",
                                                          "survey.csv", "table.csv"]
    assert reads > 0


LOOPER = textwrap.dedent("""
    import sys
    from relgrav.outputs import OutputPlan
    folder, i = sys.argv[1], 0
    print("ready", flush=True)
    try:
        while True:
            i += 1
            plan = OutputPlan()
            paths = [plan.add(f"{folder}/{name}") for name in ("a.txt", "b.txt", "c.txt")]
            content = f"run {i}\\n" + "x" * 63 + "\\n" * (20000 + 997 * i) + f"end {i}\\n"
            plan.commit({p: content for p in paths})
    except KeyboardInterrupt:
        sys.exit(3)
""")


@pytest.mark.parametrize("delay", [0.05, 0.11, 0.17, 0.23, 0.31, 0.4])
def test_real_interrupt_leaves_old_or_new_and_no_temporaries(tmp_path, delay):
    env = dict(os.environ, PYTHONPATH=str(HERE.parent))
    child = subprocess.Popen([sys.executable, "-c", LOOPER, str(tmp_path)], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert child.stdout.readline() == b"ready\n"
    time.sleep(delay)
    child.send_signal(signal.SIGINT)
    assert child.wait(timeout=60) == 3, child.stderr.read().decode()
    runs = []
    for name in ("a.txt", "b.txt", "c.txt"):
        if not (tmp_path / name).exists():
            runs.append(0)
            continue
        text = (tmp_path / name).read_text()
        i = int(text.split("\n", 1)[0].split()[1])
        assert text == f"run {i}\n" + "x" * 63 + "\n" * (20000 + 997 * i) + f"end {i}\n"
        runs.append(i)
    # Outputs are renamed in plan order: a later one is never newer than an earlier one.
    assert runs == sorted(runs, reverse=True) and runs[0] - runs[-1] <= 1
    assert all(p.name in ("a.txt", "b.txt", "c.txt") for p in tmp_path.iterdir())
