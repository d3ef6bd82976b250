"""Batches of files on a Dask cluster whose workers live elsewhere, or that never answers, or dies."""

import os
import signal
import socket
import subprocess
import sys
import threading

import numpy as np
import pytest

distributed = pytest.importorskip("distributed")

import halvane as hv  # noqa: E402
import halvane.dask as hvd  # noqa: E402

# Short enough for a test, long enough for a loaded machine to connect.
QUICK = dict(os.environ, DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT="3s")


def picture(rows, cols, seed):
    rng = np.random.default_rng(seed)
    return (np.kron(rng.random((rows // 8 + 1, cols // 8 + 1)), np.ones((8, 8)))[:rows, :cols] * 255).round()


@pytest.fixture
def mixed(tmp_path):
    """tmp_path/mixed: three images at two depths and a file that only looks like one."""
    folder = tmp_path / "mixed"
    (folder / "deep").mkdir(parents=True)
    for i, name in enumerate(["a.png", "b.tif", "deep/c.png"]):
        hv.imwrite(folder / name, picture(30 + 10 * i, 40, i))
    (folder / "deep" / "broken.png").write_bytes(b"\x89PNG\r\n\x1a\n not really")
    return folder


def written(folder):
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*") if p.is_file()) if folder.exists() else []


def assert_edge_maps(mixed, out, low, high):
    assert written(out) == ["a.png", "b.png", "deep/c.png"]
    for stem, source in (("a", "a.png"), ("b", "b.tif"), ("deep/c", "deep/c.png")):
        np.testing.assert_array_equal(hv.imread(out / f"{stem}.png"), hv.canny(hv.imread(mixed / source), low, high))


def command(*args, cwd=None, env=None, timeout=120):
    return subprocess.run([sys.executable, "-m", "halvane", "edges", *map(str, args)], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=timeout)


# --- workers in another working folder -------------------------------------------------------------

@pytest.fixture(scope="module")
def elsewhere(tmp_path_factory):
    """(client, the workers' working folder): a real cluster whose worker processes
    started in a folder of their own."""
    folder = tmp_path_factory.mktemp("workers")
    here = os.getcwd()
    os.chdir(folder)
    try:
        cluster = distributed.LocalCluster(n_workers=1, threads_per_worker=2, processes=True,
                                           dashboard_address=":0")
    finally:
        os.chdir(here)
    with cluster, distributed.Client(cluster, set_as_default=False) as client:
        assert client.run(os.getcwd) == {address: str(folder) for address in client.nthreads()}
        yield client, folder


def test_the_command_sends_paths_the_workers_can_follow(tmp_path, mixed, elsewhere):
    client, folder = elsewhere
    done = command("mixed", "-o", "relout", "--dask", client.scheduler.address, cwd=tmp_path)
    assert done.returncode == 1, done.stderr  # the broken file
    assert "halvane: 'mixed/deep/broken.png': image data is cut short" in done.stderr
    assert "halvane: 3 done, 1 failed, 0 skipped" in done.stderr
    assert_edge_maps(mixed, tmp_path / "relout", 40, 100)
    assert written(folder) == []


def test_edges_files_sends_paths_the_workers_can_follow_and_says_why_a_file_failed(tmp_path, mixed, elsewhere,
                                                                                   monkeypatch):
    client, folder = elsewhere
    monkeypatch.chdir(tmp_path)
    reported = []
    summary = hvd.edges_files(["mixed"], "out_api", scheduler=client, report=reported.append)
    assert (summary["done"], summary["failed"], summary["skipped"]) == (3, 1, 0)
    [failure] = summary.failures
    assert failure.source == os.path.join("mixed", "deep", "broken.png") and "cut short" in failure.error
    assert summary.reasons() == {failure.reason: 1}
    assert sorted(r.source for r in reported) == sorted(
        os.path.join("mixed", name) for name in ["a.png", "b.tif", "deep/c.png", "deep/broken.png"])
    assert_edge_maps(mixed, tmp_path / "out_api", 40, 100)  # the same defaults
    assert written(folder) == []


def test_an_output_the_client_cannot_see_is_no_success(tmp_path, mixed):
    """A worker with a folder of its own mounted over the output folder: its maps are
    written where this process does not look, and no file counts as done."""
    out = tmp_path / "out"
    out.mkdir()
    with distributed.LocalCluster(n_workers=0, processes=True, dashboard_address=":0") as cluster, \
            distributed.Client(cluster, set_as_default=False) as client:
        mount = f"mount -t tmpfs none {out} && exec {sys.executable} -m distributed.cli.dask_worker " \
                f"{cluster.scheduler_address} --nworkers 1 --nthreads 1 --no-dashboard"
        worker = subprocess.Popen(["unshare", "--mount", "--map-root-user", "sh", "-c", mount],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        summary = None
        try:
            client.wait_for_workers(1, timeout=60)
        except (TimeoutError, OSError):
            pass
        else:
            summary = hvd.edges_files([mixed], out, scheduler=client)
        finally:
            worker.terminate()
            _, log = worker.communicate(timeout=60)
    if summary is None:
        pytest.skip(f"cannot start a worker in a mount namespace of its own: {log}")
    assert (summary["done"], summary["failed"]) == (0, 4)
    assert sum(summary.reasons().values()) == 4
    assert summary.reasons()["not written where this process sees it: do the workers share its file system?"] == 3
    assert written(out) == []


# --- schedulers that never answer, or die ----------------------------------------------------------

@pytest.fixture
def silent():
    """The address of a listener that accepts connections and never says a word."""
    listener = socket.create_server(("127.0.0.1", 0))
    accepted, connections = threading.Event(), []

    def accept():
        while True:
            try:
                connections.append(listener.accept()[0])
            except OSError:
                return
            accepted.set()

    threading.Thread(target=accept, daemon=True).start()
    yield f"tcp://127.0.0.1:{listener.getsockname()[1]}", accepted
    listener.close()
    for connection in connections:
        connection.close()


def test_a_scheduler_that_never_answers_fails_the_command_in_bounded_time(tmp_path, mixed, silent):
    address, _ = silent
    done = command(mixed, "-o", tmp_path / "out", "--dask", address, env=QUICK)
    assert (done.returncode, done.stderr) == (1, f"halvane: the Dask scheduler at {address} did not answer "
                                                 f"within 3 s\n")
    assert not (tmp_path / "out").exists()


def test_a_scheduler_that_never_answers_fails_edges_files_in_bounded_time(tmp_path, mixed, silent):
    address, _ = silent
    code = ("import sys, halvane.dask as hvd\n"
            "try:\n"
            "    hvd.edges_files([sys.argv[1]], sys.argv[2], scheduler=sys.argv[3])\n"
            "except OSError as e:\n"
            "    print(type(e).__name__, e)\n")
    done = subprocess.run([sys.executable, "-c", code, mixed, tmp_path / "out", address], env=QUICK,
                          capture_output=True, text=True, timeout=120)
    assert done.stdout == f"TimeoutError the Dask scheduler at {address} did not answer within 3 s\n", done.stderr


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_a_signal_ends_the_wait_for_a_silent_scheduler(tmp_path, mixed, silent, sig):
    address, accepted = silent
    with subprocess.Popen([sys.executable, "-m", "halvane", "edges", mixed, "-o", tmp_path / "out",
                           "--dask", address], stderr=subprocess.PIPE, text=True) as child:
        try:
            assert accepted.wait(60)
            child.send_signal(sig)
            _, err = child.communicate(timeout=60)
        finally:
            child.kill()  # a child that hangs must not outlive the test
    assert (child.returncode, err) == (130, "halvane: interrupted\n")


@pytest.mark.parametrize("address", ["foo", "tcp://127.0.0.1", "127.0.0.1:99999", "inproc://x", "nope://h:1"])
def test_what_is_no_scheduler_address_is_a_usage_error(tmp_path, mixed, address):
    done = command(mixed, "-o", tmp_path / "out", "--dask", address)
    assert done.returncode == 2
    assert done.stderr.splitlines()[-1] == (f"halvane edges: error: {address!r} is not a Dask scheduler "
                                            f"address; give one as tcp://HOST:PORT")
    with pytest.raises(ValueError, match="is not a Dask scheduler address"):
        hvd.edges_files([mixed], tmp_path / "out", scheduler=address)


def test_a_scheduler_killed_mid_batch_fails_the_batch_not_hangs_it(tmp_path):
    image = tmp_path / "one.png"
    hv.imwrite(image, picture(600, 800, 0))
    folder = tmp_path / "many"
    folder.mkdir()
    for i in range(200):
        os.link(image, folder / f"{i:03}.png")
    file = tmp_path / "scheduler.json"
    scheduler = subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1",
                                  "--port", "0", "--no-dashboard", "--scheduler-file", file],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    worker = batch = None
    try:
        worker = subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_worker", "--scheduler-file", file,
                                   "--nthreads", "1", "--no-dashboard"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with distributed.Client(scheduler_file=str(file), timeout=60, set_as_default=False) as client:
            client.wait_for_workers(1, timeout=60)
            address = client.scheduler.address
        batch = subprocess.Popen([sys.executable, "-m", "halvane", "edges", folder, "-o", tmp_path / "out",
                                  "--dask", address], stderr=subprocess.PIPE, text=True)
        assert batch.stderr.readline().startswith("[1/200] ")
        scheduler.kill()
        _, rest = batch.communicate(timeout=120)
    finally:
        for child in (batch, worker, scheduler):
            if child is not None:
                child.kill()
                child.wait(60)
    assert batch.returncode == 1
    assert f"halvane: lost the connection to the Dask scheduler at {address}\n" in rest
    assert "Traceback" not in rest
    last = rest.splitlines()[-1]
    assert last.startswith("halvane: ") and " not done in " in last, rest
