"""The disk recipe cache on the file systems users have: an entry is found whatever number its
cluster got in the process (a program that traced another function first), a full file system
still serves every stored recipe, a read-only cache is read (one WARNING) and nothing is stored
in it, and temporary files of processes that are gone are removed while a running one's stay.

Full and read-only file systems are made in the child's own mount namespace (`unshare -m`, as
the superuser, which the suite runs as): a small tmpfs filled to the last block, and a read-only
bind mount of the cache. Compilations are counted from each child's event log.
"""
import json
import os
import pathlib
import shlex
import subprocess
import sys

import numpy as np
import pytest

from conftest import child_env, graph_compilations, run_python

# argv: plug-in, the functions to call in order ("first,second").
_FUNCTIONS = """
import json, sys
import numpy as np
import tensorflow as tf
tf.load_library(sys.argv[1])
tf.config.set_soft_device_placement(False)

@tf.function
def first(x):
    return tf.nn.relu(x * 3.0 - 1.0)

@tf.function
def second(x):
    return tf.tanh(x) * 2.0 + x

x = tf.constant(np.linspace(-2, 2, 12, dtype=np.float32).reshape(3, 4))
results = {}
with tf.device("/device:KVU:0"):
    for name in sys.argv[2].split(","):
        got = {"first": first, "second": second}[name](x)
        assert got.device.endswith("/device:KVU:0"), got.device
        results[name] = got.numpy().tolist()
print(json.dumps(results))
"""


def _expected(order):
    x = np.linspace(-2, 2, 12, dtype=np.float32).reshape(3, 4)
    by_name = {"first": np.maximum(x * 3.0 - 1.0, 0), "second": np.tanh(x) * 2.0 + x}
    return {name: by_name[name] for name in order.split(",")}


def _check(results, order):
    expected = _expected(order)
    assert sorted(results) == sorted(expected)
    for name, want in expected.items():
        np.testing.assert_allclose(np.array(results[name], np.float32), want, rtol=1e-6,
                                   atol=1e-6, err_msg=name)


def _recipe_warnings(stderr):
    return [line for line in stderr.splitlines()
            if "ecipe" in line and ("WARNING" in line or ": W " in line)]


class _Runs:
    """Children over one cache directory, each with an event log of its own."""

    def __init__(self, plugin, tmp_path, cache):
        self.plugin, self.tmp_path, self.cache = plugin, tmp_path, cache

    def env(self, events):
        return {"TF_RECIPE_CACHE_PATH": str(self.cache),
                "TF_CAPTURE_RUNTIME_EVENTS_CONFIG": f"dir={events}"}

    def events(self):
        return self.tmp_path / f"events_{len(list(self.tmp_path.glob('events_*')))}"

    def run(self, order):
        """(graphs compiled, stderr) of a child calling `order` over the cache."""
        events = self.events()
        out = run_python(_FUNCTIONS, self.plugin, order, env=self.env(events), cwd=self.tmp_path,
                         timeout=300)
        assert out.returncode == 0, out.stderr[-4000:]
        _check(json.loads(out.stdout.strip().splitlines()[-1]), order)
        return graph_compilations(events), out.stderr

    def run_mounted(self, order, setup):
        """As run, in a mount namespace of its own where the shell commands `setup` ran first."""
        events = self.events()
        script = f"set -e\n{setup}\nexec \"$@\""
        command = ["unshare", "-m", "sh", "-c", script, "sh", sys.executable, "-c", _FUNCTIONS,
                   str(self.plugin), order]
        out = subprocess.run(command, capture_output=True, text=True,
                             env=child_env(self.env(events)), cwd=self.tmp_path, timeout=300,
                             check=False)
        assert out.returncode == 0, out.stderr[-4000:]
        _check(json.loads(out.stdout.strip().splitlines()[-1]), order)
        return graph_compilations(events), out.stderr


@pytest.fixture
def mounts():
    # Mounting needs the superuser, whom the suite runs as; anyone else cannot run these.
    if os.geteuid() != 0:
        pytest.fail("these tests mount file systems and must run as the superuser")
    probe = subprocess.run(["unshare", "-m", "true"], capture_output=True, text=True,
                           timeout=60, check=False)
    assert probe.returncode == 0, f"unshare -m refused: {probe.stderr}"


def _listing(directory):
    return sorted((p.name, p.stat().st_size) for p in pathlib.Path(directory).iterdir())


def test_an_entry_is_found_whatever_number_its_cluster_got(plugin, tmp_path):
    alone = _Runs(plugin, tmp_path, tmp_path / "alone")
    first_graphs, _ = alone.run("first")
    assert first_graphs and all(g.startswith("kavero_cluster_") for g in first_graphs)

    runs = _Runs(plugin, tmp_path, tmp_path / "cache")
    second_graphs, _ = runs.run("second")
    assert second_graphs
    texts = sorted(p.name for p in runs.cache.glob("*.hash_content"))
    # Traced after another function, the same one's cluster gets another number: its entry is
    # still found, and only the other function compiles.
    graphs, stderr = runs.run("first,second")
    assert len(graphs) == len(first_graphs), (graphs, first_graphs)
    assert not _recipe_warnings(stderr), stderr[-4000:]
    assert len(list(runs.cache.glob("*.sum"))) == len(first_graphs) + len(second_graphs)
    assert set(texts) <= {p.name for p in runs.cache.glob("*.hash_content")}
    # A second process of the same program compiles nothing.
    graphs, stderr = runs.run("first,second")
    assert graphs == [], graphs
    graphs, stderr = runs.run("second,first")
    assert graphs == [], graphs
    assert not _recipe_warnings(stderr), stderr[-4000:]


def test_a_full_file_system_still_serves_every_stored_recipe(plugin, tmp_path, mounts):
    filled = _Runs(plugin, tmp_path, tmp_path / "filled")
    assert filled.run("first,second")[0]
    full = tmp_path / "full"
    full.mkdir(mode=0o700)
    runs = _Runs(plugin, tmp_path, full)
    # The entries copied onto a small tmpfs, whose every free block then goes to a filler.
    setup = (f"mount -t tmpfs -o size=4m,mode=0700 tmpfs {shlex.quote(str(full))}\n"
             f"cp -a {shlex.quote(str(filled.cache))}/. {shlex.quote(str(full))}/\n"
             f"cat /dev/zero > {shlex.quote(str(full))}/filler 2>/dev/null || true\n"
             f"if sh -c 'echo x > {shlex.quote(str(full))}/probe' 2>/dev/null; then\n"
             f"  echo 'the file system is not full' >&2; exit 1\n"
             f"fi\n"
             f"rm -f {shlex.quote(str(full))}/probe")
    graphs, stderr = runs.run_mounted("first,second", setup)
    assert graphs == [], stderr[-4000:]
    assert not _recipe_warnings(stderr), stderr[-4000:]


def test_a_read_only_cache_is_read_and_nothing_is_stored_in_it(plugin, tmp_path, mounts):
    runs = _Runs(plugin, tmp_path, tmp_path / "cache")
    assert runs.run("second")[0]
    before = _listing(runs.cache)
    quoted = shlex.quote(str(runs.cache))
    setup = f"mount --bind {quoted} {quoted}\nmount -o remount,bind,ro {quoted}"
    first_graphs, stderr = runs.run_mounted("first,second", setup)
    # Only the function that is not in the cache compiles; one WARNING says why nothing is
    # stored, and no entry is reported.
    alone = _Runs(plugin, tmp_path, tmp_path / "alone")
    assert len(first_graphs) == len(alone.run("first")[0])
    warnings = _recipe_warnings(stderr)
    assert len(warnings) == 1 and "cannot be written" in warnings[0], stderr[-4000:]
    assert "Read-only file system" in warnings[0]
    assert _listing(runs.cache) == before


def _dead_pid():
    child = subprocess.Popen([sys.executable, "-c", "pass"])
    child.wait()
    return child.pid


def test_leftovers_of_processes_that_are_gone_are_removed(plugin, tmp_path):
    runs = _Runs(plugin, tmp_path, tmp_path / "cache")
    runs.run("first")
    key = sorted(runs.cache.glob("*.sum"))[0].name[:-len(".sum")]
    dead = _dead_pid()
    living = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(600)"])
    try:
        gone = [f".{key}.tmp.{dead}.{n}{part}"
                for n, part in enumerate([".load", ".recipe", ".meta", ".sum", ""])]
        kept = [f".{key}.tmp.{living.pid}.0.recipe", f".{key}.tmp.{os.getpid()}.1.load"]
        for name in gone + kept:
            (runs.cache / name).write_bytes(b"\0" * 4096)
        graphs, stderr = runs.run("first")
        assert graphs == [], stderr[-4000:]
        names = {p.name for p in runs.cache.iterdir()}
        assert not names & set(gone), sorted(names)
        assert set(kept) <= names, sorted(names)
    finally:
        living.kill()
        living.wait()
