"""A launch that fails, refused at enqueue or accepted and then failed on the stream
(KVUSIM_FAIL_LAUNCH with and without "@async"), loses no variable, and the CPU fallback rescues
it where it is on.

Two Keras trainings run on KVU next to a CPU twin that starts from the same weights and takes
exactly the steps that KVU reports done: a model.fit of a small dense model, and a tf.function
step of Conv2D + GlobalAveragePooling2D + Dense over [None, None, None, 2] images of growing size
(1x1, 1x1, 2x2, 3x3, 5x5). The fault acts during one fit (one step, the 3x3 one): with the fallback
on and clustering on, the rescued fit or step gives the CPU's losses and weights and the fallback
log names the failed cluster; otherwise (the fallback off, or clustering off: single kernels have
no fallback) it fails with a clear InternalError and the weights read back bit for bit as before
it. Once the fault is cleared, training goes on and agrees with the twin. Soft placement is off;
the stand-in's counters show the clean steps ran on the device.
"""
import json
import textwrap

import numpy as np
import pytest

from conftest import COUNTERS_PRELUDE, run_python, runtime_path

_CHILD = COUNTERS_PRELUDE + textwrap.dedent(
    r'''
    import json, sys
    import numpy as np
    import tensorflow as tf
    from launch_faults import fallback_log_since, fallback_log_size, set_launch_fault
    tf.load_library(sys.argv[1])
    tf.config.set_soft_device_placement(False)
    KVU, CPU = "/device:KVU:0", "/device:CPU:0"
    log_size, log_since = fallback_log_size, fallback_log_since

    def fault(spec):
        set_launch_fault(sys.argv[2], spec)

    def weights(model):
        return [w.tolist() for w in model.get_weights()]

    def attempt(fn):
        try:
            return ["ok", fn()]
        except tf.errors.OpError as e:
            return ["error", type(e).__name__, e.message[:20000]]

    def build(layers, input_shape, device, init):
        with tf.device(CPU):
            model = tf.keras.Sequential()
        with tf.device(device):
            model.add(tf.keras.Input(input_shape))
            for layer in layers():
                model.add(layer)
            model.set_weights(init)
        return model

    def dense_layers():
        return [tf.keras.layers.Dense(4, activation="tanh"), tf.keras.layers.Dense(1)]

    def conv_layers():
        return [tf.keras.layers.Conv2D(3, 3, padding="same"),
                tf.keras.layers.GlobalAveragePooling2D(), tf.keras.layers.Dense(1)]

    def initial(layers, input_shape, seed):
        with tf.device(CPU):
            probe = tf.keras.Sequential([tf.keras.Input(input_shape)] + layers())
        rng = np.random.RandomState(seed)
        return [rng.uniform(-0.5, 0.5, w.shape).astype(np.float32) for w in probe.get_weights()]

    def fit_scenario(spec):
        """Three fits of one epoch (four batches); the fault acts during the second."""
        init = initial(dense_layers, (6,), 3)
        rng = np.random.RandomState(5)
        x = rng.uniform(-1, 1, (16, 6)).astype(np.float32)
        y = rng.uniform(-1, 1, (16, 1)).astype(np.float32)
        models = {d: build(dense_layers, (6,), d, init) for d in (KVU, CPU)}
        for model in models.values():
            with tf.device(CPU):
                optimizer = tf.keras.optimizers.SGD(0.2)
                optimizer.iterations  # made here, on the CPU
                model.compile(optimizer=optimizer, loss="mse")

        def fit(device):
            return models[device].fit(x, y, batch_size=4, epochs=1, shuffle=False,
                                      verbose=0).history["loss"]

        rounds = []
        for faulty in (False, True, False):
            before = weights(models[KVU])
            launches = device_counters(sys.argv[2]).launches
            offset = log_size()
            if faulty:
                fault(spec)
            got = attempt(lambda: fit(KVU))
            fault("")
            after = attempt(lambda: weights(models[KVU]))
            # The twin takes the epoch only when KVU reports it done.
            want = fit(CPU) if got[0] == "ok" else None
            rounds.append({"got": got, "want": want, "before": before, "after": after,
                           "twin": weights(models[CPU]),
                           "launches": device_counters(sys.argv[2]).launches - launches,
                           "log": log_since(offset)})
        return rounds

    def conv_scenario(spec):
        """SGD steps over images of growing size; the fault acts during the 3x3 step."""
        init = initial(conv_layers, (None, None, 2), 7)
        models = {d: build(conv_layers, (None, None, 2), d, init) for d in (KVU, CPU)}
        steps = {}
        for device, model in models.items():
            with tf.device(device):
                @tf.function(input_signature=[tf.TensorSpec([None, None, None, 2]),
                                              tf.TensorSpec([None, 1])])
                def step(x, y, model=model):
                    with tf.GradientTape() as tape:
                        loss = tf.reduce_mean(tf.square(model(x, training=True) - y))
                    grads = tape.gradient(loss, model.trainable_variables)
                    for v, g in zip(model.trainable_variables, grads):
                        v.assign_sub(0.3 * g)
                    return loss
            steps[device] = step

        def run(device, x, y):
            with tf.device(device):
                return float(steps[device](tf.constant(x), tf.constant(y)))

        rng = np.random.RandomState(11)
        rounds = []
        for size in (1, 1, 2, 3, 5):
            x = rng.uniform(-1, 1, (2, size, size, 2)).astype(np.float32)
            y = rng.uniform(-1, 1, (2, 1)).astype(np.float32)
            before = weights(models[KVU])
            launches = device_counters(sys.argv[2]).launches
            offset = log_size()
            if size == 3:
                fault(spec)
            got = attempt(lambda: run(KVU, x, y))
            fault("")
            after = attempt(lambda: weights(models[KVU]))
            want = run(CPU, x, y) if got[0] == "ok" else None
            rounds.append({"size": size, "got": got, "want": want, "before": before,
                           "after": after, "twin": weights(models[CPU]),
                           "launches": device_counters(sys.argv[2]).launches - launches,
                           "log": log_since(offset)})
        return rounds

    results = {}
    for kind, spec in (("enqueue", "recipe:*"), ("async", "recipe:*@async")):
        results[f"fit/{kind}"] = fit_scenario(spec)
        results[f"conv/{kind}"] = conv_scenario(spec)
    print(json.dumps(results))
    '''
)

_CLUSTERING = {"on": {}, "off": {"TF_DISABLE_VORUDE": "1"}}
_FALLBACK = {"on": {}, "off": {"TF_CPU_RUNTIME_FALLBACK": "off"}}
# Delayed stream items: no launch runs at once on an idle stream, every one is waited for, and
# work queued behind a failed launch (a later call's copies) is skipped by the device.
_STREAMS = {"prompt": {}, "delayed": {"KVUSIM_DELAY_US": "300,seed=4"}}
_RESCUE = "KVUSIM_FAIL_LAUNCH fails the launches of one fit or step on purpose: the rescue is checked"


def _row_list():
    for clustering in _CLUSTERING:
        for fallback in _FALLBACK:
            for streams in _STREAMS:
                marks = []
                if clustering == "on" and fallback == "on":
                    marks.append(pytest.mark.expects_cpu_fallback(reason=_RESCUE))
                yield pytest.param(clustering, fallback, streams, marks=marks,
                                   id=f"clustering_{clustering}-fallback_{fallback}-{streams}")


def _results(plugin, tmp_path, clustering, fallback, streams):
    env = dict(_CLUSTERING[clustering], **_FALLBACK[fallback], **_STREAMS[streams])
    out = run_python(_CHILD, plugin, runtime_path(), env=env, cwd=tmp_path, timeout=900)
    assert out.returncode == 0, out.stderr[-6000:]
    return json.loads(out.stdout.strip().splitlines()[-1])


def _close(got, want, tol=1e-5):
    assert len(got) == len(want)
    for a, b in zip(got, want):
        np.testing.assert_allclose(np.array(a), np.array(b), rtol=tol, atol=tol)


def _check_round(r, rescued, kind, clustering):
    """One fit or step during which the fault acted."""
    after = r["after"]
    assert after[0] == "ok", after  # the weights are readable after any failure
    if rescued:
        assert r["got"][0] == "ok", r["got"]
        _close(np.atleast_1d(r["got"][1]), np.atleast_1d(r["want"]))
        _close(after[1], r["twin"])
        failed = [line for line in r["log"] if " launch-failed cluster=" in line]
        assert failed, r["log"]
        if kind == "async":
            assert "failed on the device after its launch was accepted" in failed[0], failed[0]
        else:
            assert "graph::launch of recipe" in failed[0], failed[0]
        assert any(" delegated cluster=" in line for line in r["log"]), r["log"]
    else:
        assert r["got"][:2] == ["error", "InternalError"], r["got"]
        assert "recipe" in r["got"][2].lower() and "fail" in r["got"][2], r["got"]
        if clustering == "on":
            assert "kavero_cluster" in r["got"][2], r["got"]
        assert after[1] == r["before"]  # bit for bit the values from before the failed step
        _close(after[1], r["twin"])
        assert r["log"] == []


def _check_clean_round(r, fallback_on_cpu):
    assert r["got"][0] == "ok", r["got"]
    _close(np.atleast_1d(r["got"][1]), np.atleast_1d(r["want"]))
    _close(r["after"][1], r["twin"])
    assert r["log"] == []
    if not fallback_on_cpu:
        assert r["launches"] > 0  # it ran on the device


@pytest.mark.parametrize("clustering,fallback,streams", list(_row_list()))
def test_a_failed_launch_loses_no_variable(plugin, tmp_path, clustering, fallback, streams):
    results = _results(plugin, tmp_path, clustering, fallback, streams)
    rescued = clustering == "on" and fallback == "on"
    for kind in ("enqueue", "async"):
        fit = results[f"fit/{kind}"]
        _check_clean_round(fit[0], False)
        _check_round(fit[1], rescued, kind, clustering)
        # A rescued cluster stays on the CPU for its later calls: the third fit runs there.
        _check_clean_round(fit[2], rescued)

        conv = results[f"conv/{kind}"]
        for r in conv[:3]:
            _check_clean_round(r, False)
        _check_round(conv[3], rescued, kind, clustering)
        _check_clean_round(conv[4], rescued)


# ---- what a failed call leaves in the variables it reads, assigns and then reads -------------

_VARIABLE_CHILD = COUNTERS_PRELUDE + textwrap.dedent(
    r'''
    import json, sys
    import numpy as np
    import tensorflow as tf
    from launch_faults import fallback_log_since, fallback_log_size, set_launch_fault
    tf.load_library(sys.argv[1])
    tf.config.set_soft_device_placement(False)
    spec = sys.argv[3]
    KVU, CPU = "/device:KVU:0", "/device:CPU:0"
    log_size, log_since = fallback_log_size, fallback_log_since

    def fault(s):
        set_launch_fault(sys.argv[2], s)

    def read_all(variables):
        out = []
        for v in variables:
            try:
                out.append(["ok", v.numpy().tolist(), list(v.shape)])
            except tf.errors.OpError as e:
                out.append(["error", type(e).__name__, e.message[:2000]])
        return out

    def function_case(name):
        """A tf.function over a few variables, on KVU and on the CPU from the same values."""
        rng = np.random.RandomState(3)
        init = {"table": rng.uniform(-1, 1, (4, 3)), "v": rng.uniform(-1, 1, (4, 3)),
                "m": rng.uniform(-1, 1, (3,)), "w": rng.uniform(-1, 1, (3,))}
        twins = {}
        for device in (KVU, CPU):
            with tf.device(device):
                vs = {k: tf.Variable(x.astype(np.float32), name=k) for k, x in init.items()}

                if name == "gather_from_a_read_only_table":
                    @tf.function
                    def step(g, vs=vs):
                        vs["v"].assign_sub(tf.gather(vs["table"], [0, 1, 1, 3]) * g)
                else:  # assign, then read what was assigned
                    @tf.function
                    def step(g, vs=vs):
                        vs["m"].assign(vs["m"] * 0.9)
                        vs["w"].assign_sub(vs["m"] * g)
            twins[device] = (step, [vs[k] for k in sorted(vs)])

        def run(device, g):
            with tf.device(device):
                twins[device][0](tf.constant(g, tf.float32))
        return twins, run

    def keras_case(name):
        """One-batch fits of a Keras model; the optimizer's slots are made in the first."""
        rng = np.random.RandomState(5)
        if name == "embedding_adam":
            def layers():
                return [tf.keras.layers.Embedding(10, 4), tf.keras.layers.Flatten(),
                        tf.keras.layers.Dense(1)]
            shape, x = (3,), rng.randint(0, 10, (4, 3)).astype(np.int32)
            make = lambda: tf.keras.optimizers.Adam(0.05)
        else:  # dense_rmsprop
            def layers():
                return [tf.keras.layers.Dense(4, activation="tanh"), tf.keras.layers.Dense(1)]
            shape, x = (6,), rng.uniform(-1, 1, (4, 6)).astype(np.float32)
            make = lambda: tf.keras.optimizers.RMSprop(0.05)
        y = rng.uniform(-1, 1, (4, 1)).astype(np.float32)
        with tf.device(CPU):
            probe = tf.keras.Sequential([tf.keras.Input(shape, dtype=x.dtype)] + layers())
        init = [rng.uniform(-0.5, 0.5, w.shape).astype(np.float32) for w in probe.get_weights()]
        twins = {}
        for device in (KVU, CPU):
            with tf.device(CPU):
                model = tf.keras.Sequential()
            with tf.device(device):
                model.add(tf.keras.Input(shape, dtype=x.dtype))
                for layer in layers():
                    model.add(layer)
                model.set_weights(init)
            with tf.device(CPU):
                optimizer = make()
                optimizer.iterations  # made here, on the CPU
            model.compile(optimizer=optimizer, loss="mse")
            twins[device] = (model, None)

        def run(device, g):
            twins[device][0].fit(x, y, batch_size=4, epochs=1, shuffle=False, verbose=0)
        return twins, run

    def variables_of(twin):
        model_or_step, listed = twin
        if listed is not None:
            return listed
        model = model_or_step
        return model.weights + [v for v in model.optimizer.variables() if v.dtype != tf.int64]

    results = {}
    for name in ("gather_from_a_read_only_table", "assign_then_read", "embedding_adam",
                 "dense_rmsprop"):
        twins, run = (keras_case if name in ("embedding_adam", "dense_rmsprop")
                      else function_case)(name)
        rounds = []
        for faulty in (False, True, False):
            before = read_all(variables_of(twins[KVU]))
            launches = device_counters(sys.argv[2]).launches
            offset = log_size()
            if faulty:
                fault(spec)
            try:
                run(KVU, 0.5)
                got = ["ok"]
            except tf.errors.OpError as e:
                got = ["error", type(e).__name__, e.message[-6000:]]
            fault("")
            after = read_all(variables_of(twins[KVU]))
            if got[0] == "ok":
                run(CPU, 0.5)  # the twin takes the step only when KVU reports it done
            rounds.append({"got": got, "before": before, "after": after,
                           "twin": read_all(variables_of(twins[CPU])),
                           "launches": device_counters(sys.argv[2]).launches - launches,
                           "log": log_since(offset)})
        results[name] = rounds
    print(json.dumps(results))
    '''
)

_VARIABLE_CASES = ("gather_from_a_read_only_table", "assign_then_read", "embedding_adam",
                   "dense_rmsprop")


def _variable_rows():
    for clustering in _CLUSTERING:
        for fallback in _FALLBACK:
            for kind, spec in (("enqueue", "recipe:*"), ("async", "recipe:*@async")):
                marks = []
                if fallback == "on":
                    marks.append(pytest.mark.expects_cpu_fallback(reason=_RESCUE))
                yield pytest.param(clustering, fallback, spec, marks=marks,
                                   id=f"clustering_{clustering}-fallback_{fallback}-{kind}")


def _all_readable(values, what):
    for v in values:
        assert v[0] == "ok", (what, v)
        assert "holds no result" not in json.dumps(v), (what, v)


@pytest.mark.parametrize("clustering,fallback,spec", list(_variable_rows()))
def test_a_failed_call_leaves_every_variable_readable_and_right(plugin, tmp_path, clustering,
                                                                fallback, spec):
    """A variable the failed call only reads keeps its value and shape; one it assigns and then
    reads is never left on the failed value; the rescue gives the CPU's step. Every variable of
    the device is compared with its CPU twin after each round."""
    env = dict(_CLUSTERING[clustering], **_FALLBACK[fallback])
    out = run_python(_VARIABLE_CHILD, plugin, runtime_path(), spec, env=env, cwd=tmp_path,
                     timeout=900)
    assert out.returncode == 0, out.stderr[-6000:]
    results = json.loads(out.stdout.strip().splitlines()[-1])
    for name in _VARIABLE_CASES:
        clean, failed, later = results[name]
        assert clean["got"] == ["ok"], (name, clean["got"])
        assert clean["launches"] > 0, name  # it ran on the device
        _close([v[1] for v in clean["after"]], [v[1] for v in clean["twin"]])

        _all_readable(failed["after"], name)
        rescued = fallback == "on" and clustering == "on"
        if rescued:
            assert failed["got"] == ["ok"], (name, failed["got"])
            assert any(" delegated cluster=" in line for line in failed["log"]), failed["log"]
        else:
            assert failed["got"][:2] == ["error", "InternalError"], (name, failed["got"])
            assert "fail" in failed["got"][2] and "recipe" in failed["got"][2].lower(), failed["got"]
        if rescued or name in ("gather_from_a_read_only_table", "assign_then_read"):
            # Rescued: the CPU's step. Otherwise these one-update steps applied nothing: each
            # variable is bit for bit what it was before.
            want = failed["twin"] if rescued else failed["before"]
            for got, expected in zip(failed["after"], want):
                assert got[2] == expected[2], (name, got, expected)
            _close([v[1] for v in failed["after"]], [v[1] for v in want])
            if not rescued:
                assert failed["after"] == failed["before"], name
        else:
            # A Keras step of several clusters may have applied the clusters before the failed
            # one (each cluster call keeps its variables): shapes stay, every value is finite.
            for got, before in zip(failed["after"], failed["before"]):
                assert got[2] == before[2], (name, got, before)
                assert np.all(np.isfinite(np.array(got[1]))), (name, got)

        # Once the fault is cleared, the device trains on from what it holds.
        assert later["got"] == ["ok"], (name, later["got"])
        _all_readable(later["after"], name)
        if rescued or name in ("gather_from_a_read_only_table", "assign_then_read"):
            _close([v[1] for v in later["after"]], [v[1] for v in later["twin"]])
