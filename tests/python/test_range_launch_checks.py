"""Calls that a range (dynamic-shape) recipe cannot follow: the stand-in checks the whole recipe
at the call's shapes before any node runs and refuses it, and the call's own shapes are then
compiled from a clean start; the relaxed comparisons (`==`, `!=`) give the CPU's scalar for
inputs that do not broadcast. Every call equals TensorFlow's CPU kernels (soft placement off,
clustering on and off, with and without the CPU fallback), from the tf.function that met the
shapes first, from a second one with the same body and from a second process over the same disk
cache; a recipe stored under a call's key is the one a fresh compile of that call gives.
"""
import json
import re
import struct
import textwrap

import pytest

from conftest import COUNTERS_PRELUDE, run_python, runtime_path

_BODY = COUNTERS_PRELUDE + textwrap.dedent(
    """
    import json, sys
    import numpy as np
    import tensorflow as tf
    tf.load_library(sys.argv[1])
    tf.config.set_soft_device_placement(False)
    runtime, phase = sys.argv[2], sys.argv[3]

    def ints(shape):
        return (np.arange(np.prod(shape), dtype=np.int32).reshape(shape) % 3)

    def floats(shape):
        return (np.arange(np.prod(shape), dtype=np.float32).reshape(shape) % 7) * 0.5 - 1.25

    def pair(maker, width=()):
        return lambda n: [maker((n[0],) + width), maker((n[1],) + width)]

    # name: (body, input signature, inputs of a call, the calls in order)
    ROWS = {
        "equal_int": (lambda x, y: (x == y, x != y), [tf.TensorSpec([None], tf.int32)] * 2,
                      pair(ints), [(6, 6), (7, 7), (5, 3)]),
        "equal_float_rows": (lambda x, y: (x == y, x != y),
                             [tf.TensorSpec([None, 3], tf.float32)] * 2, pair(floats, (3,)),
                             [(6, 6), (7, 7), (5, 3)]),
        "equal_concat": (lambda x, y: tf.concat([x == y, x != y], 0),
                         [tf.TensorSpec([None], tf.int32)] * 2, pair(ints),
                         [(6, 6), (7, 7), (5, 3)]),
        "not_equal_grows_then_breaks": (lambda x, y: tf.cast(x != y, tf.int32) + 1,
                                        [tf.TensorSpec([None], tf.int32)] * 2, pair(ints),
                                        [(1, 1), (2, 2), (4, 4), (4, 1), (0, 0), (3, 2)]),
        # A reduction over two adjacent changing axes, which a range merges into one.
        "mean_adjacent_axes": (lambda x: tf.reduce_mean(x, axis=[1, 2]),
                               [tf.TensorSpec([None, None, None, 2], tf.float32)],
                               lambda s: [floats(s)],
                               [(1, 4, 4, 2), (2, 7, 5, 2), (3, 14, 10, 2), (2, 6, 7, 2)]),
        "tile_of_stepped_slice": (lambda x: tf.tile(x[:, ::2], [1, 2]) * 2,
                                  [tf.TensorSpec([None, None], tf.float32)],
                                  lambda s: [floats(s)], [(2, 10), (3, 3), (4, 7), (3, 3)]),
    }

    def flat(result):
        return list(result) if isinstance(result, (tuple, list)) else [result]

    def call(name, f, shape):
        inputs = ROWS[name][2](shape)
        before = device_counters(runtime)
        with tf.device("/device:KVU:0"):
            got = flat(f(*[tf.constant(v) for v in inputs]))
        values = [g.numpy() for g in got]
        after = device_counters(runtime)
        with tf.device("/device:CPU:0"):
            want = [w.numpy() for w in flat(f(*[tf.constant(v) for v in inputs]))]
        out = []
        for g, v, w in zip(got, values, want):
            same = v.shape == w.shape and v.dtype == w.dtype
            out.append({"row": name, "call": list(shape), "device": g.device,
                        "shape": list(v.shape), "want_shape": list(w.shape),
                        "error": float(np.max(np.abs(v.astype(np.float64) - w), initial=0))
                        if same else -1.0,
                        "launches": after.launches - before.launches,
                        "failed_items": after.failed_items - before.failed_items})
        return out

    calls = []
    functions = {name: tf.function(row[0], input_signature=row[1]) for name, row in ROWS.items()}
    if phase == "first":
        # The shapes in their order, then a second function of the same body, which finds the
        # recipes the first one stored: the last shape first.
        for name, f in functions.items():
            for shape in ROWS[name][3]:
                calls += call(name, f, shape)
        for name, row in ROWS.items():
            f = tf.function(row[0], input_signature=row[1])
            for shape in [row[3][-1]] + row[3][:-1]:
                calls += call(name, f, shape)
    elif phase == "again":
        # Another process over the same disk cache: the last shape first.
        for name, f in functions.items():
            for shape in [ROWS[name][3][-1]] + ROWS[name][3][:-1]:
                calls += call(name, f, shape)
    else:
        # A fresh process: only the last shape of each row, compiled for itself.
        for name, f in functions.items():
            calls += call(name, f, ROWS[name][3][-1])
    print(json.dumps(calls))
    """
)

_CLUSTERING = {"on": {}, "off": {"TF_DISABLE_VORUDE": "1"}}
_FALLBACK = {"on": {}, "off": {"TF_CPU_RUNTIME_FALLBACK": "off"}}


def _run(plugin, tmp_path, phase, cache, env, stderr=None):
    out = run_python(_BODY, plugin, runtime_path(), phase, cwd=tmp_path, timeout=900,
                     env=dict(env, TF_RECIPE_CACHE_PATH=str(cache)))
    assert out.returncode == 0, out.stderr[-4000:]
    if stderr is not None:
        stderr.append(out.stderr)
    return json.loads(out.stdout.strip().splitlines()[-1])


def _refused_comparisons(stderr):
    """The stand-in's refusals of launches that hold a comparison's result."""
    return [line for line in stderr.splitlines()
            if line.startswith("[kvusim] W launch of recipe") and "Equal" in line]


def _wrong(calls):
    """The calls that differ from the CPU, ran off the device, or failed on the device."""
    return [c for c in calls
            if not (c["shape"] == c["want_shape"] and 0 <= c["error"] < 1e-5
                    and c["device"].endswith("device:KVU:0") and c["failed_items"] == 0)]


# Names that hold a process's running numbers: tensors ("t25_x_0") and clusters
# ("kavero_cluster_1_20").
_NUMBERED = [(rb"t\d+_", rb"t\d+_[ -~]*", rb"^t\d+_", b"t_"),
             (rb"kavero_cluster_\d+_\d+", rb"kavero_cluster_\d+_\d+", rb"\d+_\d+$", b"n")]


def _without_counters(data, width):
    """An entry file with the running numbers taken out of the names it holds, which are
    length-prefixed (`width` bytes, little endian)."""
    fmt = "<I" if width == 4 else "<Q"
    for start_pattern, whole, numbers, replacement in _NUMBERED:
        out, pos = bytearray(), 0
        for m in re.finditer(start_pattern, data):
            start = m.start()
            if start < pos or start < width:
                continue
            n = struct.unpack(fmt, data[start - width:start])[0]
            name = data[start:start + n]
            if not 3 <= n <= 256 or not re.fullmatch(whole, name):
                continue
            canon = re.sub(numbers, replacement, name)
            out += data[pos:start - width] + struct.pack(fmt, len(canon)) + canon
            pos = start + n
        data = bytes(out + data[pos:])
    return data


@pytest.mark.parametrize("fallback", sorted(_FALLBACK))
@pytest.mark.parametrize("clustering", sorted(_CLUSTERING))
def test_calls_a_range_cannot_follow_give_the_cpus_result(plugin, tmp_path, clustering,
                                                          fallback):
    env = dict(_CLUSTERING[clustering], **_FALLBACK[fallback])
    cache, stderr = tmp_path / "cache", []
    first = _run(plugin, tmp_path, "first", cache, env, stderr)
    again = _run(plugin, tmp_path, "again", cache, env, stderr)
    # A relaxed comparison declares that it does not follow a dimension both inputs change:
    # its clusters compile per shape, and no range launch of one is refused.
    assert not _refused_comparisons("\n".join(stderr))
    assert {c["row"] for c in first} == {c["row"] for c in again}
    assert not _wrong(first), _wrong(first)
    assert not _wrong(again), _wrong(again)
    # The work ran on the device: every row launched there in each process.
    for calls in (first, again):
        for row in {c["row"] for c in calls}:
            assert sum(c["launches"] for c in calls if c["row"] == row) > 0, row


@pytest.mark.parametrize("clustering", sorted(_CLUSTERING))
def test_a_stored_recipe_is_what_a_fresh_compile_of_its_call_gives(plugin, tmp_path,
                                                                  clustering):
    # The process that met the shapes in order stores, under the last call's key, what it
    # compiled after the range was refused or passed over; a process that meets only that call
    # compiles it fresh. The two cluster informations agree but for the running numbers in
    # tensor and cluster names.
    env = _CLUSTERING[clustering]
    shared, fresh = tmp_path / "shared", tmp_path / "fresh"
    assert not _wrong(_run(plugin, tmp_path, "first", shared, env))
    assert not _wrong(_run(plugin, tmp_path, "fresh", fresh, env))
    fresh_entries = sorted(fresh.glob("*.meta"))
    assert fresh_entries
    for entry in fresh_entries:
        stored = shared / entry.name
        assert stored.exists(), entry.name
        assert _without_counters(stored.read_bytes(), 4) == \
            _without_counters(entry.read_bytes(), 4), entry.name
