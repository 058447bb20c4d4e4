"""XLA's dynamic slice and dynamic update slice in plain graphs on KVU against TensorFlow's CPU
kernels, as the hub's generation loops call them (the padded key/value cache and mask written
at each token's position, T5's position bias read back): soft placement, the placer fallback and
the CPU fallback all off, inside `tf.function` with auto-clustering on and off. Data only move,
so results are compared bit for bit; the stand-in's trace shows each op's nodes ran on the
device. Starts outside the input are clamped as XLA clamps them. In a loop whose position
changes every iteration the body compiles once: the starts stay on the device and are no part
of the recipe key.
"""
import json
import re
import textwrap

import pytest

from conftest import DEVICE_REFUSALS_PRELUDE, assert_refused_as_on_the_cpu, run_python

_BODY = textwrap.dedent(
    """
    import json, sys
    import numpy as np
    import tensorflow as tf
    from tensorflow.compiler.tf2xla.python import xla
    tf.load_library(sys.argv[1])
    tf.config.set_soft_device_placement(False)
    rng = np.random.default_rng(5)

    def data(shape, dtype):
        x = rng.integers(-50, 50, shape)
        return x > 0 if dtype == "bool" else x.astype(dtype)

    # (name, op, input shape, window shape, starts, input dtype, index dtype)
    CASES = [
        ("cache_row", "update", [2, 3, 8, 4], [2, 3, 1, 4], [0, 0, 5, 0], "float32", "int32"),
        ("cache_rows_prefill", "update", [1, 2, 6, 3], [1, 2, 4, 3], [0, 0, 0, 0], "float32",
         "int32"),
        ("mask_column", "update", [3, 7], [3, 1], [0, 4], "int32", "int32"),
        ("inner_window", "update", [4, 5, 6], [2, 3, 2], [1, 1, 3], "float32", "int64"),
        ("clamped_past_end", "update", [4, 5, 6], [2, 3, 2], [9, 4, 5], "float32", "int32"),
        ("clamped_negative", "update", [4, 5, 6], [2, 3, 2], [-3, -1, 2], "bfloat16",
         "int32"),
        ("clamped_beyond_int32", "update", [4, 5, 6], [2, 3, 2], [2**32 + 1, -2**40, 1],
         "float32", "int64"),
        ("whole_input", "update", [3, 4], [3, 4], [2, 1], "float32", "int32"),
        ("bool_last_axis", "update", [2, 9], [2, 3], [0, 8], "bool", "int64"),
        ("int64_values", "update", [5, 3], [2, 3], [3, 0], "int64", "int32"),
        ("bias_window", "slice", [1, 4, 9, 9], [1, 4, 1, 9], [0, 0, 6, 0], "float32",
         "int32"),
        ("inner_slice", "slice", [4, 5, 6], [2, 3, 2], [1, 2, 3], "float32", "int64"),
        ("slice_clamped", "slice", [4, 5, 6], [2, 3, 2], [7, -2, 9], "int32", "int32"),
        ("slice_beyond_int32", "slice", [4, 5, 6], [2, 3, 2], [2**32 + 1, 1, -2**33], "float32",
         "int64"),
        ("slice_last_axis", "slice", [3, 10], [3, 4], [0, 5], "bfloat16", "int32"),
        ("slice_whole", "slice", [2, 3], [2, 3], [1, 1], "bool", "int32"),
    ]

    def run(name, op, shape, window, starts, dtype, itype, device, values, new):
        with tf.device(device):
            # The input is the caller's tensor: the update writes a copy of it.
            x = tf.identity(tf.constant(values))
            update = tf.constant(new)
            s = tf.constant(starts, itype)
            if op == "update":
                out = tf.function(xla.dynamic_update_slice)(x, update, s)
            else:
                out = tf.function(lambda x, s: xla.dynamic_slice(x, s, window))(x, s)
            return out, bool(np.array_equal(x.numpy(), values))

    results = {}
    for case in CASES:
        values, new = data(case[2], case[5]), data(case[3], case[5])
        kvu, kept = run(*case, "/device:KVU:0", values, new)
        cpu, _ = run(*case, "/device:CPU:0", values, new)
        a = kvu.numpy().view(np.uint16) if case[5] == "bfloat16" else kvu.numpy()
        b = cpu.numpy().view(np.uint16) if case[5] == "bfloat16" else cpu.numpy()
        results[case[0]] = {"equal": bool(a.shape == b.shape and np.array_equal(a, b)),
                            "device": kvu.device, "input_kept": kept}

    # A cache written at a position that moves every iteration, read back in the same body.
    def loop(device, rows, steps=6):
        with tf.device(device):
            @tf.function
            def fill(cache, rows):
                def body(i, cache, seen):
                    cache = xla.dynamic_update_slice(cache, tf.gather(rows, i)[None, None], [0, i, 0])
                    back = xla.dynamic_slice(cache, [0, i, 0], [1, 1, 4])
                    return i + 1, cache, seen + tf.reduce_sum(back)
                return tf.while_loop(lambda i, c, s: i < steps, body,
                                     [tf.constant(0), cache, tf.constant(0.0)])[1:]
            return fill(tf.zeros([1, 8, 4]), tf.constant(rows))

    rows = data([6, 4], "float32")
    (kc, ks), (cc, cs) = loop("/device:KVU:0", rows), loop("/device:CPU:0", rows)
    results["loop"] = {"equal": bool(np.array_equal(kc.numpy(), cc.numpy()) and
                                     float(ks) == float(cs)), "device": kc.device,
                       "input_kept": True}

    # A variable read by the update keeps its value; one assigned the update takes it, twice.
    def variables(device):
        with tf.device(device):
            v = tf.Variable(np.arange(12, dtype=np.float32).reshape(3, 4))
            w = tf.Variable(np.zeros([2, 3], np.float32))
            out = tf.function(lambda u, s: xla.dynamic_update_slice(v, u, s))(
                tf.ones([1, 4]), tf.constant([1, 0]))

            @tf.function
            def write(s):
                w.assign(xla.dynamic_update_slice(w, tf.ones([1, 1]), s))
                return w.read_value()
            write(tf.constant([1, 2]))
            return out.numpy(), v.numpy(), write(tf.constant([0, 0])).numpy(), out.device

    kvu, cpu = variables("/device:KVU:0"), variables("/device:CPU:0")
    results["variables"] = {"equal": all(np.array_equal(a, b) for a, b in zip(kvu[:3], cpu[:3])),
                            "device": kvu[3], "input_kept": True}
    print(json.dumps(results))
    """
)

_NODE = re.compile(r"node (\w+) '(?:[^']*/)?(XlaDynamic\w+)'")


@pytest.mark.parametrize("clustered", [True, False], ids=["clustered", "op_by_op"])
def test_windows_equal_cpu_on_the_device(plugin, tmp_path, clustered):
    trace, stats = tmp_path / "trace.txt", tmp_path / "stats"
    stats.mkdir()
    env = {"KVUSIM_TRACE": str(trace), "TF_PLACER_FALLBACK": "0",
           "TF_CPU_RUNTIME_FALLBACK": "off", "TF_COMPILATION_STATS_PATH": str(stats)}
    if not clustered:
        env["TF_DISABLE_VORUDE"] = "1"
    out = run_python(_BODY, plugin, cwd=tmp_path, timeout=600, env=env)
    assert out.returncode == 0, out.stderr[-4000:]
    results = json.loads(out.stdout.strip().splitlines()[-1])
    for name, r in results.items():
        assert r["equal"], name
        assert r["input_kept"], name
        assert r["device"].endswith("KVU:0"), (name, r["device"])
    ran = {(kernel.rstrip("0123456789_").split("_fwd")[0], op)
           for kernel, op in _NODE.findall(trace.read_text())}
    assert ("gather", "XlaDynamicSlice") in ran, sorted(ran)
    assert ("scatter_nd_update", "XlaDynamicUpdateSlice") in ran, sorted(ran)
    if clustered:
        # The loop's body (the cluster called once per position) compiles on its first two
        # calls, as a body over device-side scatters does (its first call's inputs come from
        # outside the loop), and at no later position.
        per_cluster = [json.loads(p.read_text()) for p in stats.glob("*.json")]
        bodies = [calls for calls in per_cluster if len(calls) == 6]
        assert len(bodies) == 1, [len(calls) for calls in per_cluster]
        calls = bodies[0]
        compiling = [n for n, key in enumerate(sorted(calls)) if calls[key].get("compilations")]
        assert compiling and max(compiling) < 2, compiling


_REFUSALS = textwrap.dedent(
    """
    import json, sys
    import tensorflow as tf
    from tensorflow.compiler.tf2xla.python import xla
    tf.load_library(sys.argv[1])
    tf.config.set_soft_device_placement(False)
    """
) + DEVICE_REFUSALS_PRELUDE + textwrap.dedent(
    """
    x = tf.reshape(tf.range(24.0), [2, 3, 4])
    print(json.dumps(refusals_on_kvu_and_cpu({
        "slice_too_large": lambda: xla.dynamic_slice(x, [1, 2, 0], [1, 4, 2]),
        "slice_negative_size": lambda: xla.dynamic_slice(x, [1, 2, 0], [1, -1, 2]),
        "update_too_large": lambda: xla.dynamic_update_slice(x, tf.ones([1, 4, 2]), [0, 0, 0]),
        "update_rank": lambda: xla.dynamic_update_slice(x, tf.ones([1, 2]), [0, 0, 0]),
        "update_index_length": lambda: xla.dynamic_update_slice(x, tf.ones([1, 2, 2]), [0, 0]),
    })))
    """
)


def test_bad_windows_are_refused_as_on_the_cpu(plugin, tmp_path):
    assert_refused_as_on_the_cpu(_REFUSALS, plugin, tmp_path,
                                 ["slice_too_large", "slice_negative_size", "update_too_large",
                                  "update_rank", "update_index_length"])
