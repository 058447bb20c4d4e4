"""Recipes reach the disk before the process ends: a process that compiles N eager ops on
"/device:KVU:0" with TF_RECIPE_CACHE_PATH set and exits at once leaves every recipe on disk, so
the next process over the same directory compiles none of them; and an entry that was only
partly written is never launched as a recipe: the op compiles again and gives the right result.

Compilations are counted from the graph-compilation events of each child's event log; the
stand-in's launch counter shows that the ops ran on the device. Soft placement is off.
"""
import json
import pathlib
import textwrap

import numpy as np
import pytest

from conftest import COUNTERS_PRELUDE, graph_compilations, run_python, runtime_path

# argv: plug-in, runtime, op count. Op k is one of OPS on a shape of its own, so every op is a
# signature of its own; some ops carry several attributes (their order must not change the
# key). The inputs are made on the CPU, so only the ops compile on the device.
_CHILD = """
import json, sys
import numpy as np
import tensorflow as tf
tf.load_library(sys.argv[1])
tf.config.set_soft_device_placement(False)
OPS = [tf.add, tf.subtract, tf.multiply, tf.maximum, tf.minimum,
       lambda a, b: tf.square(a), lambda a, b: tf.reduce_sum(b, axis=1),
       lambda a, b: tf.transpose(a), lambda a, b: tf.reduce_max(a, axis=0, keepdims=True)]
count = int(sys.argv[3])
launches = device_counters(sys.argv[2]).launches
results = []
for k in range(count):
    rows = k // len(OPS) + 1
    with tf.device("/device:CPU:0"):
        a = tf.constant(np.arange(rows * 3, dtype=np.float32).reshape(rows, 3) - k)
        b = tf.constant(np.full([rows, 3], k % 5 + 1, dtype=np.float32))
    with tf.device("/device:KVU:0"):
        got = OPS[k % len(OPS)](a, b)
    assert got.device.endswith("/device:KVU:0"), got.device
    results.append(got)
print(json.dumps({"results": [r.numpy().tolist() for r in results],
                  "launches": device_counters(sys.argv[2]).launches - launches}))
"""


def _expected(count):
    ops = [np.add, np.subtract, np.multiply, np.maximum, np.minimum,
           lambda a, b: a * a, lambda a, b: b.sum(axis=1),
           lambda a, b: a.T, lambda a, b: a.max(axis=0, keepdims=True)]
    out = []
    for k in range(count):
        rows = k // len(ops) + 1
        a = np.arange(rows * 3, dtype=np.float32).reshape(rows, 3) - k
        b = np.full([rows, 3], k % 5 + 1, dtype=np.float32)
        out.append(ops[k % len(ops)](a, b).tolist())
    return out


def _run(plugin, cwd, cache, count, name):
    """One child over `cache`; returns its results and the graphs it compiled."""
    events = pathlib.Path(cwd) / f"events_{name}"
    env = {"TF_RECIPE_CACHE_PATH": str(cache), "TF_CAPTURE_RUNTIME_EVENTS_CONFIG": f"dir={events}"}
    out = run_python(COUNTERS_PRELUDE + textwrap.dedent(_CHILD), plugin, runtime_path(), count,
                     env=env, cwd=cwd, timeout=300)
    assert out.returncode == 0, out.stderr[-4000:]
    result = json.loads(out.stdout.strip().splitlines()[-1])
    assert result["launches"] >= count  # every op ran on the device
    return result["results"], graph_compilations(events), out.stderr


# Twenty rounds of a first and a second process, with op counts from 1 to 50.
_COUNTS = [1, 2, 5, 50, 3, 17, 8, 33, 5, 12, 1, 44, 7, 26, 5, 9, 50, 2, 21, 5]


@pytest.mark.parametrize("count", _COUNTS, ids=[f"round{i}-{n}ops" for i, n in enumerate(_COUNTS)])
def test_every_recipe_compiled_before_exit_is_found_by_the_next_process(plugin, tmp_path, count):
    cache = tmp_path / "cache"
    first, first_compiled, _ = _run(plugin, tmp_path, cache, count, "first")
    second, second_compiled, _ = _run(plugin, tmp_path, cache, count, "second")
    assert first == _expected(count)
    assert second == first
    assert len(first_compiled) == count, first_compiled
    assert second_compiled == []


def _truncate_half(path):
    data = path.read_bytes()
    path.write_bytes(data[: len(data) // 2])


def _empty(path):
    path.write_bytes(b"")


@pytest.mark.parametrize(
    "part, damage",
    [
        ("recipe", _truncate_half),  # the recipe file cut off mid-write
        ("recipe", _empty),
        ("meta", _truncate_half),
        ("sum", _truncate_half),
        ("sum", lambda path: path.unlink()),  # parts in place, checksum not yet installed
    ],
    ids=["recipe-half", "recipe-empty", "meta-half", "sum-half", "sum-missing"],
)
def test_a_partly_written_entry_is_never_read_as_a_recipe(plugin, tmp_path, part, damage):
    cache = tmp_path / "cache"
    count = 3
    _run(plugin, tmp_path, cache, count, "first")
    files = sorted(cache.glob(f"*.{part}"))
    assert len(files) == count, files
    damage(files[1])
    results, compiled, _ = _run(plugin, tmp_path, cache, count, "second")
    assert results == _expected(count)
    assert len(compiled) == 1, compiled  # only the damaged entry
    # The recompiled entry replaced the damaged one.
    results, compiled, _ = _run(plugin, tmp_path, cache, count, "third")
    assert results == _expected(count)
    assert compiled == []
