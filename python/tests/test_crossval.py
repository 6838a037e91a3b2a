"""Cross-validation of the datum and many adjustments at once: serial, in local worker
processes and on a Dask cluster on 127.0.0.1, with the same bits everywhere."""
import os
import subprocess
import sys

import pytest

from conftest import FIELD, HERE, TOP, write

from relgrav import cli, pipeline
from relgrav.crossval import LeaveOut, crossval, crossval_table, leave_out_task
from relgrav.executor import Execution, TaskFailed, local_cluster, run_all

ABS = FIELD / "Absolute"
MAIN_JOB = "@examples/main-job.options"
STATIONS = ["rg26", "rg36", "rg37", "rg57"]


def relgrav(*args, cwd=TOP):
    return subprocess.run([sys.executable, "-m", "relgrav", *map(str, args)], capture_output=True, text=True,
                          cwd=cwd, env=dict(os.environ, PYTHONPATH=str(HERE.parent)))


@pytest.fixture(scope="module")
def main_plan():
    cwd = os.getcwd()
    os.chdir(TOP)
    try:
        return cli.parse(["crossval", MAIN_JOB])[1].resolved(TOP)
    finally:
        os.chdir(cwd)


@pytest.fixture(scope="module")
def cluster():
    """Two worker processes and their scheduler, on 127.0.0.1 only; a task is retried once after
    its worker dies, and fails when the worker dies again."""
    import dask
    import distributed  # noqa: F401  (its defaults into dask.config first, so that set() restores them)
    with dask.config.set({"distributed.scheduler.allowed-failures": 1}):
        c = local_cluster(2)
    assert c.scheduler_address.startswith("tcp://127.0.0.1:")
    assert listening_addresses() == {"127.0.0.1"}
    yield c
    c.close()


def listening_addresses():
    """The addresses that this process and its descendants listen on (TCP, from /proc)."""
    pids, k = [os.getpid()], 0
    while k < len(pids):
        children = f"/proc/{pids[k]}/task/{pids[k]}/children"
        pids += [int(c) for c in open(children).read().split()] if os.path.exists(children) else []
        k += 1
    inodes = set()
    for pid in pids:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
    found = set()
    for table, width in (("/proc/net/tcp", 8), ("/proc/net/tcp6", 32)):
        for line in open(table).read().splitlines()[1:]:
            f = line.split()
            if f[3] == "0A" and f[9] in inodes:          # LISTEN
                raw = bytes.fromhex(f[1].split(":")[0])
                found.add(".".join(str(b) for b in raw[::-1]) if width == 8 else raw.hex())
    return found


def test_table_is_the_single_leave_outs_of_the_main_job(main_plan):
    cv = crossval(main_plan)
    assert [r.station for r in cv.rows] == STATIONS
    for row in cv.rows:
        lo = pipeline.run(main_plan.replace(leave_out=row.station)).result.left_out
        assert (row.difference, row.adjusted_sd, row.absolute_sd, row.sd) == (
            lo.difference * 1000.0, lo.adjusted_sd * 1000.0, lo.absolute_sd * 1000.0, lo.difference_sd * 1000.0)
    rg57 = cv.rows[-1]
    assert (round(rg57.difference, 1), round(rg57.sd, 1)) == (-8.0, 12.6)
    assert cv.passed and "--leave-out rg57 is ignored" in cv.report()
    chi2, n, low, high = cv.chi_square()
    assert n == 4 and chi2 == pytest.approx(sum(r.normalised ** 2 for r in cv.rows)) and low < chi2 < high


def test_fixed_station_is_compared_with_its_fixed_value(main_plan):
    free = pipeline.run(main_plan.replace(leave_out=None)).result.stations["rg38"]
    value = free.gravity + 0.1
    cv = crossval(main_plan.replace(fix=(("rg38", value),)))
    row = next(r for r in cv.rows if r.station == "rg38")
    # The fixed station is adjusted free: the same gravity as without the fix, 100 µGal below it.
    assert row.difference == pytest.approx(-100.0, abs=1e-6) and row.absolute_sd == 0.0
    assert cv.verdict(row) == "flagged" and not cv.passed


def test_campaign_gives_a_row_per_survey_of_each_station(main_plan):
    burris = sorted(str(p) for p in (FIELD / "Burris").glob("*.txt"))
    reports = sorted(str(p) for p in ABS.glob("*.txt"))
    cv = crossval(main_plan.replace(files=tuple(burris), absolute=tuple(reports)))
    assert [(r.station, r.survey) for r in cv.rows] == [
        (s, d) for s in STATIONS for d in ("2017-12-05", "2018-02-27")]
    # Each survey's row is the single leave-out of that survey in the campaign.
    lo = pipeline.run(cv.plan.replace(files=tuple(burris), absolute=tuple(reports), leave_out="rg36"))
    feb = next(s for s in lo.surveys if s.name == "2018-02-27").result.left_out
    assert cv.rows[3].difference == feb.difference * 1000.0
    # The two Burris surveys: all eight agree within a combined sd.
    assert max(abs(r.normalised) for r in cv.rows) < 1.0 and cv.passed
    assert crossval_table(cv).columns[:2] == ["survey", "station"]


def test_csv_is_the_same_bytes_serial_local_and_on_a_cluster(tmp_path, cluster):
    outputs = {"serial": ("--jobs", "1"), "local": ("--jobs", "4"), "cluster": ("--scheduler", cluster.scheduler_address)}
    texts = {}
    for name, how in outputs.items():
        p = relgrav("crossval", MAIN_JOB, *how, "--csv", tmp_path / f"{name}.csv", "--plot", tmp_path / f"{name}.png")
        assert p.returncode == 0, p.stderr
        texts[name] = (tmp_path / f"{name}.csv").read_bytes()
        assert (tmp_path / f"{name}.png").read_bytes()[:4] == b"\x89PNG"
    assert texts["serial"] == texts["local"] == texts["cluster"]
    assert [line.split(",")[0] for line in texts["serial"].decode().splitlines()] == ["station"] + STATIONS
    assert "rg57" in p.stdout and "-8.0" in p.stdout and "no station flagged" in p.stdout
    # The leave-outs did run on the cluster's workers.
    assert "relgrav" in cluster.scheduler.task_prefixes


def own_lines(err):
    # What the run wrote itself: Dask's client logs its own warnings to the same stream (an event
    # loop slow to answer on a loaded machine), with a time stamp and its logger's name.
    return "".join(line for line in err.splitlines(keepends=True) if " - distributed." not in line)


def test_campaign_surveys_on_workers_give_the_same_bytes_as_in_this_process(tmp_path, cluster):
    # The inputs named relative to the run's folder, which is not the cluster workers' own: every
    # output names the files as a run in one process does.
    (tmp_path / "in").mkdir()
    for f in [*(FIELD / "Burris").glob("*.txt"), *ABS.glob("*.project.txt")]:
        (tmp_path / "in" / f.name).write_bytes(f.read_bytes())
    names = sorted(p.name for p in (tmp_path / "in").iterdir())
    files = [f"../in/{n}" for n in names if not n.endswith(".project.txt")]
    reports = [f"../in/{n}" for n in names if n.endswith(".project.txt")]
    prefix = cluster.scheduler.task_prefixes.get("relgrav")
    before = prefix.all_durations["compute"] if prefix is not None else 0.0
    ways = {"serial": ("--jobs", "1"), "local": ("--jobs", "2"), "cluster": ("--scheduler", cluster.scheduler_address)}
    got = {}
    for way, how in ways.items():
        (tmp_path / way).mkdir()
        p = relgrav("adjust", *files, "--absolute", *reports, "--leave-out", "rg57", "--drift-degree", "3",
                    "--reject-outliers", *how, "--csv", "c.csv", "--report", "r.txt", "--plot", "c.png",
                    cwd=tmp_path / way)
        assert p.returncode == 0, p.stderr
        got[way] = (p.stdout, own_lines(p.stderr), {f.name: f.read_bytes() for f in (tmp_path / way).iterdir()})
    assert got["serial"] == got["local"] == got["cluster"]
    out, err, written = got["serial"]
    assert "2 surveys" in out and "step 1: left out rg37 B44 ../in/B44_2017-12-05.txt:499-508" in err
    assert {"c_2017-12-05_readings.csv", "c_2018-02-27_covariance.csv", "c_2018-02-27.png"} <= set(written)
    assert cluster.scheduler.task_prefixes["relgrav"].all_durations["compute"] > before   # they ran there
    # A survey that fails on a worker fails the run as in this process, the survey named.
    rg57 = [r for r in reports if "rg57" in r]
    runs = [relgrav("adjust", *files, "--absolute", *rg57, "--leave-out", "rg57", *how, cwd=tmp_path / "serial")
            for how in ways.values()]
    said = {(p.returncode, p.stderr.splitlines()[-1]) for p in runs}
    assert len(said) == 1 and next(iter(said))[0] == 1
    assert next(iter(said))[1].startswith("relgrav: error: survey 2017-12-05: leaving out rg57 leaves no")


@pytest.mark.parametrize("extra, status, said", [
    (("--alpha", "0.7"), 3, "flagged: rg36, rg57"),                       # critical value 0.39
    (("--absolute", ABS / "rg26_2017-12-01.project.txt"), 0, "rg26: cannot be left out: leaving out rg26"),
    (("--absolute", ABS / "missing.project.txt"), 1, "missing.project.txt"),
    (("--absolute", ABS / "missing.project.txt", "--jobs", "2"), 1, "missing.project.txt"),   # workers started
    (("--jobs", "0"), 2, "--jobs 0"),
    (("--csv", "examples/main-job.options"), 2, "is the input"),
])
def test_exit_status(extra, status, said):
    p = relgrav("crossval", MAIN_JOB, "--jobs", "1", *extra)
    assert p.returncode == status, p.stderr
    assert said in p.stdout + p.stderr


def _die(item):
    """Kill the worker process the first time (or every time) it runs the task."""
    folder, always, task = item
    if task.station == "rg37":
        marker = os.path.join(folder, task.station)
        if always or not os.path.exists(marker):
            open(marker, "w").close()
            os._exit(1)
    return leave_out_task(task)


@pytest.fixture
def by_value():
    # The workers cannot import this test module: send its functions with the tasks.
    import cloudpickle
    cloudpickle.register_pickle_by_value(sys.modules[__name__])
    yield
    cloudpickle.unregister_pickle_by_value(sys.modules[__name__])


def test_killed_worker_is_retried_or_the_run_fails_naming_the_plan(tmp_path, main_plan, cluster, by_value):
    tasks = [LeaveOut.of(main_plan.replace(leave_out=None), s) for s in STATIONS]
    labels = [t.label for t in tasks]
    on_cluster = Execution(scheduler=cluster.scheduler_address)
    got = run_all(_die, [(str(tmp_path), False, t) for t in tasks], labels, on_cluster)
    assert got == [leave_out_task(t) for t in tasks]
    assert (tmp_path / "rg37").exists()          # its worker did die once
    with pytest.raises(TaskFailed, match="--leave-out rg37: its worker died"):
        run_all(_die, [(str(tmp_path), True, t) for t in tasks[2:]], labels[2:], on_cluster)


def test_batch_runs_every_plan_and_refuses_clashing_outputs(tmp_path):
    ok = write(tmp_path / "ok.options", f"@{TOP / 'examples' / 'main-job.options'}\n--report {tmp_path / 'ok.txt'}\n"
                                         f"--csv {tmp_path / 'ok.csv'}\n")
    bad = write(tmp_path / "bad.options", f"{FIELD / 'Burris' / 'B44_2017-12-05.txt'}\n"
                                          f"--absolute {ABS / 'missing.project.txt'}\n")
    clash = write(tmp_path / "clash.options", f"{FIELD / 'Burris' / 'B44_2017-12-05.txt'}\n--report {ok}\n")
    p = relgrav("batch", clash, ok, "--jobs", "2")
    assert p.returncode == 2 and "is the input" in p.stderr and not (tmp_path / "ok.txt").exists()
    wrong = write(tmp_path / "wrong.options", f"{FIELD / 'Burris' / 'B44_2017-12-05.txt'}\n--drift-degree 9\n")
    p = relgrav("batch", ok, wrong)
    assert p.returncode == 2 and f"the plan {wrong} is refused" in p.stderr and not (tmp_path / "ok.txt").exists()
    p = relgrav("batch", ok, bad, "--jobs", "2")
    assert p.returncode == 1, p.stderr                      # the worst: an input error over a failed test
    lines = p.stdout.splitlines()
    assert lines[0].startswith(f"{ok}: adjusted, but failed") and "(exit status 3)" in lines[0]
    assert lines[1].startswith(f"{bad}: error:") and "missing.project.txt" in lines[1]
    single = relgrav("adjust", f"@{ok}")
    assert (tmp_path / "ok.txt").read_text(encoding="utf-8") == single.stdout
