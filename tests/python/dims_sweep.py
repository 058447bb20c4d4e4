"""The harness of the changing-dimension sweeps (test_dims_sweep_*.py).

A sweep file defines its rows as child code: a dict ROWS of name -> Row(fn, signature, make,
...), where the signature holds None dimensions and make(sizes, rng) returns the call's inputs
for one value per changing size: by default one per None dimension, in the order they stand in
the signature, starting at 5, 7, 9, ...; `base` gives the first sizes (and so their count) where
None dimensions are tied to one size. Each row's
tf.function is called on KVU with one None dimension changed at a time while the others keep
their first size: the first size, one more (the other parity), four more, 1, 0 (unless the
row says the op refuses empty inputs), two more, and the first size again; then every
dimension at once three larger, and back; then, for rows of several dimensions, all of them
equal and growing from 1 (1, 2, 3, 5), and back. A range recipe is made at the second call, so
each step after it either stays in a range or leaves it.

Each clustering setting runs every row of a file in one child, with soft placement off and the
CPU runtime fallback off (a failed launch raises instead of being rescued), the fallback log
and the stand-in's trace on. Every call must equal TensorFlow's CPU kernels output by output
with its outputs on KVU, no work item may fail, no compilation may fail and no launch be
refused (the trace of the call), nothing may be logged of a delegation, a failed launch or a
failed range build, the fallback log must stay empty, and the trace must show the row's kernels.

A row's `steps` replaces that order by its own list of size tuples (the orders that found
faults: several dimensions growing together from 1, a relaxed comparison's (6, 6), (7, 7),
(5, 3)).

Rows whose float inputs may be bfloat16 (dtypes=(F32, BF16)) run once per type, the CPU in
the same type, compared within bfloat16's precision.
"""
import json
import textwrap

from conftest import COUNTERS_PRELUDE, run_python, runtime_path
from fused_graph_checks import CLUSTERING

_PRELUDE = COUNTERS_PRELUDE + textwrap.dedent(
    r'''
    import collections, json, os, re, sys
    import numpy as np
    import tensorflow as tf
    from row_watch import size_of, trace_failures, watch_row
    tf.load_library(sys.argv[1])
    tf.config.set_soft_device_placement(False)
    raw = tf.raw_ops
    KVU, CPU = "/device:KVU:0", "/device:CPU:0"
    F32, BF16, I32, I64 = tf.float32, tf.bfloat16, tf.int32, tf.int64
    FLOAT = "float"  # the row's float type in a signature
    TELLS = ("Delegating cluster to CPU", "Computation on KVU failed", "[kvusim] W",
             "Inference fallback", "falling back to CPU", "Falling back to CPU",
             "Unable to compile", "update_dynamic_shape_tensor failure",
             "update_host_to_device_tensor failure")

    Row = collections.namedtuple("Row", "fn signature make base empty dtypes kinds steps",
                                 defaults=(None, True, (F32,), (), None))


    def spec(*shape, dtype=FLOAT):
        return (shape, dtype)


    def uniform(rng, shape, lo=-1.5, hi=1.5):
        return rng.uniform(lo, hi, shape).astype(np.float32)


    def image(rng, *shape):
        return uniform(rng, shape)


    def filters(*shape):
        # Fixed weights: the sizes that change are the data's, not the filter's.
        return tf.constant(np.linspace(-1.0, 1.0, int(np.prod(shape)), dtype=np.float32)
                           .reshape(shape))


    def taped(forward, *watch_positions):
        """forward's outputs, then the gradients of a weighted loss over its float outputs with
        respect to its arguments at `watch_positions` (every argument when none is named)."""
        def f(*args):
            args = list(args)
            with tf.GradientTape() as tape:
                watched = [args[i] for i in (watch_positions or range(len(args)))]
                tape.watch(watched)
                outs = tf.nest.flatten(forward(*args))
                loss = tf.add_n([tf.reduce_sum(tf.sin(tf.cast(o, F32) * (1.0 + 0.25 * k)))
                                 for k, o in enumerate(outs) if o.dtype.is_floating])
            grads = tape.gradient(loss, watched)
            return outs + [tf.convert_to_tensor(g) for g in grads]
        return f
    '''
)

_RUNNER = textwrap.dedent(
    r'''
    def size_steps(base, empty):
        """The tuples of None-dimension sizes a row is called with."""
        steps = [tuple(base)]
        for k, b in enumerate(base):
            for v in [b + 1, b + 4, 1] + ([0] if empty else []) + [b + 2, b]:
                s = list(base)
                s[k] = v
                steps.append(tuple(s))
        steps += [tuple(b + 3 for b in base), tuple(base)]
        if len(base) > 1:
            # All together with equal sizes, growing from 1: a rule fitted on equal sizes may
            # follow the wrong dimension once they part.
            steps += [tuple(n for _ in base) for n in (1, 2, 3, 5)] + [tuple(base)]
        return steps


    def compare(got, want, bf16):
        """What differs between a KVU output and the CPU's, or None: integers exactly, floats
        within 2e-5 (bfloat16: 4e-2) of the CPU's value relative to the output's largest
        magnitude, NaN where the CPU has NaN."""
        if got.shape != want.shape:
            return f"{got.dtype}{list(got.shape)} vs CPU {want.dtype}{list(want.shape)}"
        if not np.issubdtype(want.dtype, np.floating):
            if got.dtype != want.dtype:
                return f"{got.dtype} vs CPU {want.dtype}"
            return None if np.array_equal(got, want) else f"{got.ravel()[:8]} vs {want.ravel()[:8]}"
        got = got.astype(np.float32)
        finite = np.abs(want[np.isfinite(want)])
        scale = float(np.max(finite, initial=0.0))
        tol = 4e-2 if bf16 else 2e-5
        bad = ~np.isclose(got, want, rtol=tol, atol=tol * max(scale, 1e-3), equal_nan=True)
        if bad.any():
            return f"{got[bad][:6].tolist()} vs CPU {want[bad][:6].tolist()}"
        return None


    def signature_of(row, dtype):
        return [tf.TensorSpec(shape, dtype if t == FLOAT else t) for shape, t in row.signature]


    def inputs_of(row, sizes, rng, dtype):
        args = row.make(sizes, rng)
        out = []
        for (shape, t), a in zip(row.signature, args):
            a = np.asarray(a)
            if t == FLOAT and dtype == BF16:
                a = tf.cast(tf.cast(a, BF16), F32).numpy()  # what both sides compute from
            out.append(a)
        return out


    def base_of(row):
        count = sum(d is None for shape, _ in row.signature for d in shape)
        return tuple(row.base) if row.base is not None else tuple(5 + 2 * k for k in range(count))


    trace_path = os.environ["KVUSIM_TRACE"]
    fallback_log = os.environ["TF_KVU_FALLBACK_LOG"]


    def calls_of(row, dtype, key):
        rng = np.random.default_rng(sum(map(ord, key)))
        kvu_f = tf.function(row.fn, input_signature=signature_of(row, dtype))
        cpu_f = tf.function(row.fn, input_signature=signature_of(row, dtype))
        calls = []
        for sizes in row.steps or size_steps(base_of(row), row.empty):
            args = inputs_of(row, sizes, rng, dtype)
            call = {"sizes": list(sizes)}
            calls.append(call)
            before = device_counters(sys.argv[2])
            call_start = size_of(trace_path)
            try:
                with tf.device(KVU):
                    got = kvu_f(*[tf.constant(a) if a.dtype != np.float32
                                  else tf.cast(a, dtype) for a in args])
                    got = [(g.device, g.numpy()) for g in tf.nest.flatten(got)]
            except Exception as e:  # noqa: BLE001 (the row reports it and fails)
                call["error"] = type(e).__name__ + ": " + str(e)[:1500]
                continue
            after = device_counters(sys.argv[2])
            call["launches"] = after.launches - before.launches
            call.update(trace_failures(trace_path, call_start))
            call["failed_items"] = after.failed_items - before.failed_items
            try:
                with tf.device(CPU):
                    want = [w.numpy() for w in tf.nest.flatten(cpu_f(
                        *[tf.constant(a) if a.dtype != np.float32 else tf.cast(a, dtype)
                          for a in args]))]
                    want = [w.astype(np.float32) if w.dtype == tf.bfloat16.as_numpy_dtype
                            else w for w in want]
            except Exception as e:  # noqa: BLE001 (a row the CPU refuses is wrong)
                call["error"] = "on the CPU: " + type(e).__name__ + ": " + str(e)[:1500]
                continue
            call["devices"] = sorted({d for d, _ in got})
            call["elements"] = sum(w.size for w in want)
            call["problems"] = [f"output {j}: {p}" for j, ((_, g), w) in
                                enumerate(zip(got, want))
                                for p in [compare(g, w, dtype == BF16)] if p]
            if len(got) != len(want):
                call["problems"].append(f"{len(got)} outputs vs CPU {len(want)}")
        return calls


    results = {}
    for name, row in ROWS.items():
        for dtype in row.dtypes:
            key = name if dtype == F32 else name + "/bf16"
            results[key] = watch_row(lambda: calls_of(row, dtype, key), trace_path, fallback_log,
                                     TELLS, row.kinds)
    print(json.dumps(results))
    '''
)


def run_sweep(rows_code, plugin, clustering, cwd, extra_env=None, timeout=900):
    """Runs the rows (child code defining ROWS) under one clustering setting ("on" or "off");
    returns the results by row name ("<name>/bf16" for a row's bfloat16 run)."""
    env = dict(CLUSTERING[0 if clustering == "on" else 1], TF_CPU_RUNTIME_FALLBACK="off",
               TF_CPP_MIN_LOG_LEVEL="0", KVUSIM_TRACE=str(cwd / "trace.txt"),
               TF_KVU_FALLBACK_LOG=str(cwd / "fallback.log"), **(extra_env or {}))
    code = _PRELUDE + textwrap.dedent(rows_code) + _RUNNER
    out = run_python(code, plugin, runtime_path(), env=env, cwd=cwd, timeout=timeout)
    assert out.returncode == 0, out.stderr[-4000:]
    return json.loads(out.stdout.strip().splitlines()[-1])


def row_problems(result):
    """What went wrong in one row's calls; empty when every call ran on the device and equalled
    the CPU (and, where a call counts them, compiled nothing that failed and had no launch
    refused)."""
    problems = []
    if result["tells"]:
        problems.append(("logged", result["tells"]))
    if result["fallback_log"]:
        problems.append(("rescued", result["fallback_log"]))
    for call in result["calls"]:
        bad = {k: call.get(k) for k in ("error", "problems", "failed_items", "failed_compiles",
                                        "refused_launches") if call.get(k)}
        if "devices" in call and call["devices"] != ["/job:localhost/replica:0/task:0/device:KVU:0"]:
            bad["devices"] = call["devices"]
        if "error" not in call and call.get("elements") and call.get("launches", 0) < 1:
            bad["launches"] = call.get("launches")
        if bad:
            problems.append((call["sizes"], bad))
    missing = [k for k in result["expected_kinds"] if not any(
        kind == k or kind.startswith(k + "_") for kind in result["kinds"])]
    if missing:
        problems.append(("kernels not run", missing, result["kinds"]))
    return problems
