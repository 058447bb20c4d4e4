"""The disk recipe cache treated as a crash, a backup restore, another process or another user
would treat it: entries moved under other keys, files that are not regular files, a claim held
by a stopped process, a lock file that cannot be used, and a relative cache path after the
process changes its working directory. Every run must compute the right result, never hang,
report a bad entry once and replace it.

Every child is bounded by a timeout, so a lookup that blocks fails its test instead of hanging
the suite.
"""
import json
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

from conftest import graph_compilations, run_python
from keras_child_model import SMALL_DENSE_MODEL
from test_recipe_cache import _PRELUDE, _WORK, _expected, test_ops  # noqa: F401 (fixture)

# Longer than any of these runs takes; a child still running then is killed.
_TIMEOUT = 150


def _run(plugin, test_ops, cwd, env, before_work=""):
    """Runs the work in a fresh process: (results, graph compilations, stderr)."""
    events = pathlib.Path(cwd) / f"events_{len(list(pathlib.Path(cwd).glob('events_*')))}"
    full_env = dict(env, TF_CAPTURE_RUNTIME_EVENTS_CONFIG=f"dir={events}")
    code = _PRELUDE + textwrap.dedent(before_work) + textwrap.dedent(_WORK)
    out = run_python(code, plugin, test_ops, env=full_env, cwd=cwd, timeout=_TIMEOUT)
    assert out.returncode == 0, out.stderr[-4000:]
    return (json.loads(out.stdout.strip().splitlines()[-1]), len(graph_compilations(events)),
            out.stderr)


def _keys(cache):
    return sorted(p.name[:-len(".sum")] for p in cache.glob("*.sum"))


def _reports(stderr, name):
    """The warnings (of the helper library or of TensorFlow's log) that name the entry of the
    file name `name` (the plug-in's messages spell the key unsanitised: its hash is the same)."""
    mark = name if name.endswith(".lock") else name.split("_")[0] + "_"
    return [line for line in stderr.splitlines()
            if mark in line and ("WARNING" in line or ": W " in line)]


def test_keras_entries_moved_under_other_keys_are_misses_reported_once(plugin, tmp_path):
    # Every entry's three files go to the next key (the signature texts stay), so each key
    # holds another graph's recipe and patching table.
    cache = tmp_path / "cache"
    env = {"TF_RECIPE_CACHE_PATH": str(cache)}
    code = _PRELUDE + SMALL_DENSE_MODEL + """
history = model.fit(x, y, batch_size=16, epochs=2, shuffle=False, verbose=0)
print(json.dumps({"loss": history.history["loss"],
                  "predicted": model.predict(x[:4], verbose=0).tolist()}))
"""

    def fit():
        out = run_python(code, plugin, "", env=env, cwd=tmp_path, timeout=_TIMEOUT)
        assert out.returncode == 0, out.stderr[-4000:]
        return json.loads(out.stdout.strip().splitlines()[-1]), out.stderr

    filled, _ = fit()
    keys = _keys(cache)
    assert len(keys) >= 2, keys
    for part in (".recipe", ".meta", ".sum"):
        present = [k for k in keys if (cache / (k + part)).exists()]
        for k in present:
            os.rename(cache / (k + part), cache / (k + part + ".moving"))
        for k, to in zip(present, present[1:] + present[:1]):
            os.rename(cache / (k + part + ".moving"), cache / (to + part))
    swapped, stderr = fit()
    assert swapped == filled
    for k in keys:
        assert len(_reports(stderr, k)) == 1, (k, stderr[-4000:])
    again, stderr = fit()
    assert again == filled
    assert not [line for line in stderr.splitlines() if "recipe store" in line], stderr[-4000:]


def _plant(kind, path):
    path.unlink()
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "directory":
        path.mkdir()
        (path / "inside").write_text("x")


@pytest.mark.parametrize("part, kind", [
    (".sum", "fifo"), (".meta", "fifo"), (".recipe", "fifo"),
    (".sum", "directory"), (".recipe", "directory"),
])
def test_entry_files_that_are_not_regular_files_are_replaced(plugin, test_ops, tmp_path, part,
                                                             kind):
    cache = tmp_path / "cache"
    env = {"TF_RECIPE_CACHE_PATH": str(cache)}
    _run(plugin, test_ops, tmp_path, env)
    target = sorted(cache.glob("*" + part))[0]
    key = [k for k in _keys(cache) if target.name.startswith(k)][0]
    _plant(kind, target)
    results, count, stderr = _run(plugin, test_ops, tmp_path, env)
    assert results == _expected()
    assert count == 1, stderr[-4000:]  # that signature only
    assert len(_reports(stderr, key)) == 1, stderr[-4000:]
    results, count, stderr = _run(plugin, test_ops, tmp_path, env)
    assert results == _expected() and count == 0, stderr[-4000:]
    assert target.is_file()


@pytest.mark.parametrize("kind", ["fifo", "directory"])
def test_what_lies_in_the_place_of_a_signature_text_is_never_read(plugin, test_ops, tmp_path,
                                                                  kind):
    # The text beside an entry is for people; lookups find the entry by its key alone.
    cache = tmp_path / "cache"
    env = {"TF_RECIPE_CACHE_PATH": str(cache)}
    _run(plugin, test_ops, tmp_path, env)
    target = sorted(cache.glob("*.hash_content"))[0]
    _plant(kind, target)
    results, count, stderr = _run(plugin, test_ops, tmp_path, env)
    assert results == _expected()
    assert count == 0, stderr[-4000:]
    assert not [line for line in stderr.splitlines()
                if "ecipe" in line and ("WARNING" in line or ": W " in line)], stderr[-4000:]


def _hold_lock(path):
    """A process that holds an exclusive lock on `path` until killed, as a compilation stopped
    half-way would."""
    holder = subprocess.Popen(
        [sys.executable, "-c",
         "import fcntl, sys, time\n"
         "f = open(sys.argv[1], 'a')\n"
         "fcntl.flock(f, fcntl.LOCK_EX)\n"
         "print('held', flush=True)\n"
         "time.sleep(600)\n", str(path)],
        stdout=subprocess.PIPE, text=True)
    assert holder.stdout.readline().strip() == "held"
    return holder


def test_a_claim_held_by_a_stopped_process_does_not_hold_up_a_complete_entry(plugin, test_ops,
                                                                             tmp_path):
    cache = tmp_path / "cache"
    env = {"TF_RECIPE_CACHE_PATH": str(cache)}
    _run(plugin, test_ops, tmp_path, env)
    holders = [_hold_lock(cache / (k + ".lock")) for k in _keys(cache)]
    try:
        results, count, _ = _run(plugin, test_ops, tmp_path, env)
    finally:
        for holder in holders:
            holder.kill()
            holder.wait()
    assert results == _expected()
    assert count == 0


@pytest.mark.parametrize("kind", ["directory", "link", "fifo"])
def test_a_dead_lock_file_is_replaced_once(plugin, test_ops, tmp_path, kind):
    cache = tmp_path / "cache"
    env = {"TF_RECIPE_CACHE_PATH": str(cache)}
    _run(plugin, test_ops, tmp_path, env)
    key = _keys(cache)[0]
    # The entry is gone too, so that the next run has to claim the key.
    for part in (".sum", ".meta", ".recipe"):
        (cache / (key + part)).unlink(missing_ok=True)
    lock = cache / (key + ".lock")
    lock.unlink(missing_ok=True)
    if kind == "directory":
        lock.mkdir()
    elif kind == "link":
        lock.symlink_to(tmp_path / "elsewhere")
    else:
        os.mkfifo(lock)
    results, count, stderr = _run(plugin, test_ops, tmp_path, env)
    assert results == _expected() and count == 1
    assert len(_reports(stderr, key + ".lock")) == 1, stderr[-4000:]
    assert "ERROR" not in stderr and ": E " not in stderr, stderr[-4000:]
    results, count, stderr = _run(plugin, test_ops, tmp_path, env)
    assert results == _expected() and count == 0
    assert key + ".lock" not in stderr
    assert lock.is_file() and not lock.is_symlink()
    assert not (tmp_path / "elsewhere").exists()


def test_a_relative_cache_path_keeps_its_directory_after_chdir(plugin, test_ops, tmp_path):
    # The launcher's new working directory has a "cache" of its own that anyone may write to.
    elsewhere = tmp_path / "elsewhere"
    (elsewhere / "cache").mkdir(parents=True)
    (elsewhere / "cache").chmod(0o777)
    env = {"TF_RECIPE_CACHE_PATH": "cache"}
    chdir = f"""
tf.config.list_logical_devices("KVU")  # creates the device, which opens the cache
import os
os.chdir({str(elsewhere)!r})
"""
    results, count, stderr = _run(plugin, test_ops, tmp_path, env, before_work=chdir)
    assert results == _expected() and count == 2
    assert "Cannot" not in stderr, stderr[-4000:]
    assert len(_keys(tmp_path / "cache")) == 2
    assert len(list((tmp_path / "cache").glob("*.hash_content"))) == 2
    assert list((elsewhere / "cache").iterdir()) == []
    _, count, _ = _run(plugin, test_ops, tmp_path, env)
    assert count == 0
