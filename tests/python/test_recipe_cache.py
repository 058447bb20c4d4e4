"""The disk recipe cache across processes: a second process over the same TF_RECIPE_CACHE_PATH
compiles nothing and computes the same results; a changed compiler setting or kernel file
makes the stored recipes unreachable (unless TF_RECIPE_CACHE_IGNORE_VERSION); damaged entries
are recompiled and replaced; an unusable directory leaves a memory-only cache.

Compilations are counted from the graph-compilation events of the event log. Every process is
a fresh interpreter running single device kernels of the test op library (tests/ops), or a small
Keras fit, whose second run loads every compiled graph from the disk.
"""
import json
import os
import pathlib
import re
import textwrap

import pytest

from conftest import graph_compilations, run_python
from keras_child_model import SMALL_DENSE_MODEL

_PRELUDE = """
import json, sys
import numpy as np
import tensorflow as tf
tf.load_library(sys.argv[1])
ops = tf.load_op_library(sys.argv[2])
tf.config.set_soft_device_placement(False)
"""

# Two signatures, each called twice; the values differ per call.
_WORK = """
results = []
for i, shape in enumerate([[2, 3], [4], [2, 3], [4]]):
    a = tf.constant(np.arange(np.prod(shape), dtype=np.float32).reshape(shape) + i)
    b = tf.constant(np.full(shape, 0.5, dtype=np.float32))
    with tf.device("/device:KVU:0"):
        got = ops.kvu_road_test_add(a=a, b=b)
    assert got.device.endswith("/device:KVU:0"), got.device
    results.append(got.numpy().tolist())
print(json.dumps(results))
"""


@pytest.fixture(scope="session")
def test_ops(plugin):
    path = plugin.parent / "kvu_road_test_ops.so"
    if not path.exists():
        pytest.fail(f"test op library not built: {path}")
    return path


def _run(plugin, test_ops, cwd, env):
    """Runs the work in a fresh process; returns (results, graph compilations, stderr)."""
    events = pathlib.Path(cwd) / f"events_{len(list(pathlib.Path(cwd).glob('events_*')))}"
    full_env = dict(env, TF_CAPTURE_RUNTIME_EVENTS_CONFIG=f"dir={events}")
    out = run_python(_PRELUDE + textwrap.dedent(_WORK), plugin, test_ops, env=full_env, cwd=cwd,
                     timeout=300)
    assert out.returncode == 0, out.stderr[-4000:]
    return json.loads(out.stdout.strip().splitlines()[-1]), _compilations(events), out.stderr


def _compilations(directory):
    return len(graph_compilations(directory))


def _expected():
    import numpy as np

    return [
        (np.arange(np.prod(s), dtype=np.float32).reshape(s) + i + 0.5).tolist()
        for i, s in enumerate([[2, 3], [4], [2, 3], [4]])
    ]


def test_a_second_process_compiles_nothing(plugin, test_ops, tmp_path):
    env = {"TF_RECIPE_CACHE_PATH": str(tmp_path / "cache")}
    first, first_compilations, _ = _run(plugin, test_ops, tmp_path, env)
    second, second_compilations, _ = _run(plugin, test_ops, tmp_path, env)
    assert first == _expected()
    assert second == first
    assert first_compilations == 2
    assert second_compilations == 0
    # Every entry keeps the full text of its signature beside it.
    assert len(list((tmp_path / "cache").glob("*.hash_content"))) == 2


def _write(path, text):
    pathlib.Path(path).write_text(text)
    return str(path)


@pytest.mark.parametrize(
    "what, first_env, second_env, between, compilations",
    [
        ("compiler setting changed", {}, {"ENABLE_STAGED_SUBMISSION": "1"}, None, 2),
        ("kernel file changed", {"GC_KERNEL_PATH": "{kernels}"},
         {"GC_KERNEL_PATH": "{kernels}"}, "rewrite kernels", 2),
        ("kernel file unchanged", {"GC_KERNEL_PATH": "{kernels}"},
         {"GC_KERNEL_PATH": "{kernels}"}, None, 0),
        ("versions ignored", {"TF_RECIPE_CACHE_IGNORE_VERSION": "1"},
         {"TF_RECIPE_CACHE_IGNORE_VERSION": "1", "ENABLE_STAGED_SUBMISSION": "1"}, None, 0),
        ("versioned keys do not see bare ones", {"TF_RECIPE_CACHE_IGNORE_VERSION": "1"}, {},
         None, 2),
    ],
)
def test_the_key_version(plugin, test_ops, tmp_path, what, first_env, second_env, between,
                         compilations):
    kernels = _write(tmp_path / "kernels.bin", "first kernels")

    def env_of(extra):
        env = {"TF_RECIPE_CACHE_PATH": str(tmp_path / "cache")}
        env.update({k: v.format(kernels=kernels) for k, v in extra.items()})
        return env

    _run(plugin, test_ops, tmp_path, env_of(first_env))
    if between == "rewrite kernels":
        _write(kernels, "second kernels")
    results, count, _ = _run(plugin, test_ops, tmp_path, env_of(second_env))
    assert results == _expected(), what
    assert count == compilations, what


def test_damaged_entries_are_recompiled_and_replaced(plugin, test_ops, tmp_path):
    env = {"TF_RECIPE_CACHE_PATH": str(tmp_path / "cache")}
    _run(plugin, test_ops, tmp_path, env)
    texts = sorted((tmp_path / "cache").glob("*.hash_content"))
    metas = sorted((tmp_path / "cache").glob("*.meta"))
    assert len(texts) == 2 and len(metas) == 2
    damaged, sound = (m.name.split("_")[0] + "_" for m in (metas[1], metas[0]))
    # The text beside an entry is for people: the entry proves its signature itself, so
    # another text there (or none) is no fault of the entry.
    texts[0].write_text("a signature of something else")
    texts[1].unlink()
    metas[1].write_bytes(metas[1].read_bytes()[:-3])  # a truncated entry
    results, count, stderr = _run(plugin, test_ops, tmp_path, env)
    assert results == _expected()
    assert count == 1
    warnings = [line for line in stderr.splitlines() if "WARNING" in line or ": W " in line]
    assert len([line for line in warnings if damaged in line]) == 1, stderr[-4000:]
    assert not [line for line in warnings if sound in line], stderr[-4000:]
    _, count, _ = _run(plugin, test_ops, tmp_path, env)
    assert count == 0


def test_an_unusable_directory_leaves_a_memory_only_cache(plugin, test_ops, tmp_path):
    blocker = tmp_path / "plain_file"
    blocker.write_text("x")
    env = {"TF_RECIPE_CACHE_PATH": str(blocker / "cache")}
    results, count, stderr = _run(plugin, test_ops, tmp_path, env)
    assert results == _expected()
    assert count == 2  # one per signature: the memory cache still works
    assert "in memory only" in stderr


# A process that names the libraries by relative paths and then changes its working directory
# (before its device, and with it the disk cache, exists) still fingerprints the libraries it
# loaded: its entries land in the cache and a process that named the libraries by full paths
# finds them all. The directory moved to is deeper than the start, so that no relative name
# could reach the libraries from there by chance.
_MOVED_PRELUDE = """
import json, os, sys
import numpy as np
import tensorflow as tf
tf.load_library(sys.argv[1])
os.chdir(sys.argv[3])
ops = tf.load_op_library(sys.argv[2])
tf.config.set_soft_device_placement(False)
"""


@pytest.mark.parametrize("named", ["plug-in relative", "library path relative"])
def test_a_process_that_changes_directory_keeps_its_disk_cache(plugin, test_ops, tmp_path,
                                                               named):
    start, moved_to = tmp_path / "start", tmp_path / "moved" / "two" / "deep"
    start.mkdir()
    moved_to.mkdir(parents=True)
    lib = os.path.relpath(plugin.parent, start)
    cache, events = tmp_path / "cache", tmp_path / "events_moved"
    env = {"TF_RECIPE_CACHE_PATH": str(cache),
           "TF_CAPTURE_RUNTIME_EVENTS_CONFIG": f"dir={events}"}
    if named == "plug-in relative":
        loaded_as = os.path.join(lib, plugin.name)
    else:
        # The helper and runtime libraries are found on it before the plug-in's run path.
        loaded_as = plugin
        env["LD_LIBRARY_PATH"] = os.pathsep.join(
            [lib] + [p for p in os.environ.get("LD_LIBRARY_PATH", "").split(os.pathsep) if p])
    out = run_python(_MOVED_PRELUDE + textwrap.dedent(_WORK), loaded_as, test_ops, moved_to,
                     env=env, cwd=start, timeout=300)
    assert out.returncode == 0, out.stderr[-4000:]
    assert json.loads(out.stdout.strip().splitlines()[-1]) == _expected()
    assert "recipe cache version" not in out.stderr, out.stderr[-4000:]
    assert _compilations(events) == 2
    assert len(list(cache.glob("*.hash_content"))) == 2
    results, count, _ = _run(plugin, test_ops, tmp_path, {"TF_RECIPE_CACHE_PATH": str(cache)})
    assert results == _expected()
    assert count == 0


# A Keras fit on KVU started from fixed weights; the layers' random initializers run first.
_KERAS_FIT = SMALL_DENSE_MODEL + """
history = model.fit(x, y, batch_size=16, epochs=2, shuffle=False, verbose=0)
print(json.dumps({"loss": history.history["loss"],
                  "devices": [v.handle.device for v in model.trainable_variables]}))
"""


def test_a_second_keras_fit_loads_its_recipes_from_the_disk_cache(plugin, tmp_path):
    # The second fit compiles no graph: every recipe comes from the disk, but for the random
    # ops of small outputs (the initializers), which build anew at every call to draw a new seed
    # and are not graph compilations. The training is the same.
    runs = []
    for name in ("fill", "load"):
        events, trace = tmp_path / f"events_{name}", tmp_path / f"calls_{name}.txt"
        out = run_python(_PRELUDE + _KERAS_FIT, plugin, "",
                         env={"TF_RECIPE_CACHE_PATH": str(tmp_path / "cache"),
                              "TF_CAPTURE_RUNTIME_EVENTS_CONFIG": f"dir={events}",
                              "KVUSIM_TRACE": str(trace)},
                         cwd=tmp_path, timeout=300)
        assert out.returncode == 0, out.stderr[-4000:]
        calls = re.findall(r" api (crvGraphCompile|crvRecipeDeSerialize) ", trace.read_text())
        runs.append((json.loads(out.stdout.strip().splitlines()[-1]), graph_compilations(events),
                     calls.count("crvGraphCompile"), calls.count("crvRecipeDeSerialize")))
    (fill, fill_graphs, fill_compiles, fill_loads), (load, load_graphs, load_compiles,
                                                     load_loads) = runs
    assert all(d.endswith("/device:KVU:0") for d in fill["devices"] + load["devices"])
    assert load["loss"] == fill["loss"]
    assert any(n.startswith("kavero_cluster_") for n in fill_graphs), fill_graphs
    assert fill_loads == 0 and load_graphs == []
    assert load_loads >= len(fill_graphs)
    # What the second fit still compiles is what the first compiled besides its graphs.
    assert load_compiles == fill_compiles - len(fill_graphs), (fill_compiles, load_compiles)
