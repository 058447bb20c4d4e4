"""Training roads that run many steps inside one call, on KVU against a CPU twin in the same
process that starts from the same values, inside tf.function, soft device placement and the CPU
runtime fallback off, automatic clustering on and off:

- a custom loop `for i in tf.range(n)` that takes an optimizer step per iteration (Adam, momentum,
  RMSprop: their slots live on KVU), counts its steps in a variable and, by a `tf.cond` on the
  loss the device computed, adds to or takes from another; the trip count changes from call to
  call (0 among them) and so do the rows of each iteration's batch (0 and 1 among them, growing,
  shrinking and back); beside it a gradient accumulation over the same loop that applies the
  mean once, and not at all for a trip count of 0;
- a loss scale that skips the step whose gradients hold an infinity or a NaN: in a custom step,
  where the weights must stay bit for bit what they were, and in a Keras fit with one and with
  three steps per execution (the skipped batches inside an execution, the data ending inside
  one with a batch of a single row); the loss scale halves and grows as the CPU's does;
- a checkpoint of the model and its optimizer saved in the middle of training on KVU, restored
  into the same model, and into new models on KVU and on the CPU before their slots exist.

After every call each variable (weights, slots, counters, the loss scale) equals the twin's, and
the stand-in's trace shows the loop's optimizer updates, counter updates and gradient sums ran on
the device.

Then a launch fails (KVUSIM_FAIL_LAUNCH) inside such a call: a loop of steps, a block of steps
per execution, and a loop that other threads' trainers run beside. A call told it succeeded
holds the twin's values; a failed one holds, in each variable, its values after a whole number
of steps, and the next call trains on from there as the CPU does.
"""
import json
import textwrap

import numpy as np
import pytest

from conftest import COUNTERS_PRELUDE, one_worker_each, run_python_file, runtime_path

_CHILD = COUNTERS_PRELUDE + textwrap.dedent(
    r'''
    import json, os, re, sys, tempfile
    import numpy as np
    import tensorflow as tf
    tf.load_library(sys.argv[1])
    tf.config.set_soft_device_placement(False)
    RUNTIME, TRACE = sys.argv[2], os.environ["KVUSIM_TRACE"]
    KVU, CPU = "/device:KVU:0", "/device:CPU:0"
    NODE_RUN = re.compile(r" api node \S+ '([^']*)' of recipe ")


    def trace_size():
        return os.path.getsize(TRACE) if os.path.exists(TRACE) else 0


    def nodes_since(offset):
        """The TensorFlow nodes the device ran since `offset` of the trace."""
        with open(TRACE, "rb") as f:
            f.seek(offset)
            return sorted(set(NODE_RUN.findall(f.read().decode(errors="replace"))))


    def on_kvu(fn):
        """fn() on KVU: its value, the launches and the device nodes it ran."""
        launches, offset = device_counters(RUNTIME).launches, trace_size()
        with tf.device(KVU):
            value = fn()
        return value, device_counters(RUNTIME).launches - launches, nodes_since(offset)


    def listed(values):
        return [np.asarray(v).tolist() for v in values]


    rng = np.random.RandomState(0)
    X = rng.uniform(-1, 1, (8, 5, 4)).astype(np.float32)  # 8 batches of up to 5 rows
    Y = rng.uniform(-1, 1, (8, 5, 1)).astype(np.float32)
    W0 = [rng.uniform(-0.5, 0.5, s).astype(np.float32) for s in [(4, 6), (6,), (6, 1), (1,)]]
    OPTIMIZERS = {"adam": lambda: tf.keras.optimizers.Adam(0.05),
                  "momentum": lambda: tf.keras.optimizers.SGD(0.1, momentum=0.9),
                  "rmsprop": lambda: tf.keras.optimizers.RMSprop(0.02)}


    def loop_twin(device, optimizer):
        with tf.device(device):
            ws = [tf.Variable(w) for w in W0]
            steps = tf.Variable(0, dtype=tf.int64)
            swings = tf.Variable(0.0)
            sums = [tf.Variable(tf.zeros_like(w)) for w in W0]
            opt = OPTIMIZERS[optimizer]()

            def forward(x):
                return tf.matmul(tf.tanh(tf.matmul(x, ws[0]) + ws[1]), ws[2]) + ws[3]

            signature = [tf.TensorSpec([], tf.int32), tf.TensorSpec([None], tf.int32)]

            @tf.function(input_signature=signature)
            def train(n, rows):
                total = tf.constant(0.0)
                for i in tf.range(n):
                    x, y = tf.constant(X)[i][:rows[i]], tf.constant(Y)[i][:rows[i]]
                    with tf.GradientTape() as tape:
                        loss = tf.reduce_mean(tf.square(forward(x) - y))
                    opt.apply_gradients(zip(tape.gradient(loss, ws), ws))
                    steps.assign_add(1)
                    tf.cond(loss > 0.3, lambda: swings.assign_add(1.0),
                            lambda: swings.assign_sub(0.5))
                    total += loss
                return total

            @tf.function(input_signature=signature)
            def accumulate(n, rows):
                for s in sums:
                    s.assign(tf.zeros_like(s))
                for i in tf.range(n):
                    x, y = tf.constant(X)[i][:rows[i]], tf.constant(Y)[i][:rows[i]]
                    with tf.GradientTape() as tape:
                        loss = tf.reduce_sum(tf.square(forward(x) - y))
                    for s, g in zip(sums, tape.gradient(loss, ws)):
                        s.assign_add(g)

                def apply():
                    for w, s in zip(ws, sums):
                        w.assign_sub(0.05 * s / tf.cast(n, tf.float32))
                    return tf.constant(1)
                return tf.cond(n > 0, apply, lambda: tf.constant(0))

        def state():
            return listed([v.numpy() for v in ws + [steps, swings] + sums + opt.variables()])
        return train, accumulate, state


    # (trip count, rows of each iteration's batch): growing, shrinking and back, 0 and 1 rows,
    # no iteration at all.
    CALLS = [(3, [5, 1, 4]), (0, []), (1, [1]), (5, [2, 3, 0, 5, 1]), (0, [0]), (2, [4, 4]),
             (4, [0, 0, 1, 5]), (3, [5, 1, 4])]


    def loops():
        out = {}
        for optimizer in OPTIMIZERS:
            twins = {d: loop_twin(d, optimizer) for d in (KVU, CPU)}
            rows = []
            for n, sizes in CALLS:
                args = (tf.constant(n), tf.constant(sizes, tf.int32))
                row = {"n": n}
                for d in (KVU, CPU):
                    train, accumulate, state = twins[d]
                    call = lambda: (train(*args), accumulate(*args))
                    if d == KVU:
                        (total, applied), launches, nodes = on_kvu(call)
                        row.update(launches=launches, nodes=nodes, device=total.device)
                    else:
                        with tf.device(CPU):
                            total, applied = call()
                    row[d] = {"total": float(total), "applied": int(applied), "state": state()}
                rows.append(row)
            out[optimizer] = rows
        return out


    def scaled_optimizer():
        return tf.keras.mixed_precision.LossScaleOptimizer(
            tf.keras.optimizers.Adam(0.05), initial_scale=2.0 ** 8, dynamic_growth_steps=2)


    # 21 rows in batches of 4: an infinity in batch 2 and a NaN in batch 4 make their gradients
    # non-finite (a tanh of the infinity is finite, so batch 2's loss is not); the last batch
    # has one row.
    XS = rng.uniform(-1, 1, (21, 4)).astype(np.float32)
    YS = rng.uniform(-1, 1, (21, 1)).astype(np.float32)
    XS[9, 2], XS[17, 0] = np.inf, np.nan


    def loss_scale():
        out = {"custom": {}, "fit": {}}
        for d in (KVU, CPU):
            with tf.device(d):
                ws = [tf.Variable(w) for w in W0]
                opt = scaled_optimizer()

                @tf.function
                def step(x, y):
                    with tf.GradientTape() as tape:
                        h = tf.tanh(tf.matmul(x, ws[0]) + ws[1])
                        loss = tf.reduce_mean(tf.square(tf.matmul(h, ws[2]) + ws[3] - y))
                        scaled = opt.get_scaled_loss(loss)
                    opt.apply_gradients(zip(opt.get_unscaled_gradients(tape.gradient(scaled, ws)),
                                            ws))
                    return loss
            rows = []
            for b in range(6):
                rows_of = slice(4 * b % 20, 4 * b % 20 + 4)
                before = [w.numpy().copy() for w in ws]
                x, y = tf.constant(XS[rows_of]), tf.constant(YS[rows_of])
                if d == KVU:
                    loss, launches, nodes = on_kvu(lambda: step(x, y))
                else:
                    with tf.device(CPU):
                        loss, launches, nodes = step(x, y), None, None
                rows.append({"loss": float(loss), "device": loss.device, "launches": launches,
                             "nodes": nodes, "scale": float(opt.loss_scale),
                             "unchanged": all(np.array_equal(a, w.numpy())
                                              for a, w in zip(before, ws)),
                             "state": listed([w.numpy() for w in ws] +
                                             [v.numpy() for v in opt.variables()])})
            out["custom"][d] = rows

        for per_execution in (1, 3):
            for d in (KVU, CPU):
                with tf.distribute.OneDeviceStrategy(d).scope():
                    model = tf.keras.Sequential([tf.keras.Input((4,)),
                                                 tf.keras.layers.Dense(6, activation="tanh"),
                                                 tf.keras.layers.Dense(1)])
                    model.set_weights(W0)
                    model.compile(optimizer=scaled_optimizer(), loss="mse",
                                  steps_per_execution=per_execution)
                epochs = []
                for _ in range(2):
                    launches, offset = device_counters(RUNTIME).launches, trace_size()
                    model.fit(XS, YS, batch_size=4, epochs=1, shuffle=False, verbose=0)
                    epochs.append({"launches": device_counters(RUNTIME).launches - launches,
                                   "nodes": nodes_since(offset),
                                   "scale": float(model.optimizer.loss_scale),
                                   "state": listed(model.get_weights() +
                                                   [v.numpy() for v in
                                                    model.optimizer.variables()])})
                out["fit"][f"{per_execution}{d}"] = {"epochs": epochs,
                                                     "device": model.weights[0].device}
        return out


    def checkpoint():
        folder = tempfile.mkdtemp(dir=".")

        def model_on(d):
            with tf.distribute.OneDeviceStrategy(d).scope():
                model = tf.keras.Sequential([tf.keras.Input((4,)),
                                             tf.keras.layers.Dense(6, activation="tanh"),
                                             tf.keras.layers.BatchNormalization(),
                                             tf.keras.layers.Dense(1)])
                model.set_weights([W0[0], W0[1], np.ones(6, np.float32), np.zeros(6, np.float32),
                                   np.zeros(6, np.float32), np.ones(6, np.float32), W0[2], W0[3]])
                model.compile(optimizer=tf.keras.optimizers.Adam(0.05), loss="mse")
                point = tf.train.Checkpoint(model=model, optimizer=model.optimizer)
            return model, point

        def fit(model, first):
            launches, offset = device_counters(RUNTIME).launches, trace_size()
            x, y = XS[first:first + 8], YS[first:first + 8]
            x = np.nan_to_num(x, nan=0.5, posinf=0.5)
            model.fit(x, y, batch_size=4, epochs=1, shuffle=False, verbose=0)
            return device_counters(RUNTIME).launches - launches, nodes_since(offset)

        def state(model):
            # Each weight with its slots: a model restored before its slots exist makes them in
            # another order.
            opt = model.optimizer
            values = {"iterations": opt.iterations.numpy().tolist()}
            for k, w in enumerate(model.weights):
                values[f"weight {k}"] = w.numpy().tolist()
                if w.trainable:
                    for slot in opt.get_slot_names():
                        values[f"weight {k} {slot}"] = opt.get_slot(w, slot).numpy().tolist()
            return values

        out = {}
        for d in (KVU, CPU):
            model, point = model_on(d)
            fit(model, 0)
            path = point.save(os.path.join(folder, "mid" + d[-5:-2]))
            mid = state(model)
            fit(model, 8)
            after = state(model)
            point.restore(path).assert_consumed()
            restored = state(model)
            launches, nodes = fit(model, 8)
            out[d] = {"path": path, "mid": mid, "after": after, "restored": restored,
                      "again": state(model), "launches": launches, "nodes": nodes}
        for d in (KVU, CPU):
            # Restored before the first step makes the slots: they take the saved values then.
            model, point = model_on(d)
            status = point.restore(out[KVU]["path"])
            launches, nodes = fit(model, 8)
            status.assert_consumed()
            out["new" + d] = {"state": state(model), "launches": launches, "nodes": nodes,
                              "device": model.optimizer.variables()[-1].device}
        return out


    print(json.dumps({"loops": loops(), "loss_scale": loss_scale(), "checkpoint": checkpoint()}))
    '''
)

_CLUSTERING = {"on": {}, "off": {"TF_DISABLE_VORUDE": "1"}}
KVU, CPU = "/device:KVU:0", "/device:CPU:0"


@pytest.fixture(scope="module", params=one_worker_each("training_loops", _CLUSTERING))
def results(request, plugin, tmp_path_factory):
    cwd = tmp_path_factory.mktemp("training_loops")
    env = dict(_CLUSTERING[request.param], KVUSIM_TRACE=str(cwd / "trace.txt"),
               TF_CPU_RUNTIME_FALLBACK="off")
    child = cwd / "training_loops.py"  # AutoGraph converts the loops from their source file
    child.write_text(_CHILD)
    out = run_python_file(child, plugin, runtime_path(), env=env, cwd=cwd, timeout=900)
    assert out.returncode == 0, out.stderr[-6000:]
    assert "[kvusim] W" not in out.stderr, out.stderr[-6000:]  # no launch or copy failed
    return json.loads(out.stdout.strip().splitlines()[-1])


def _close(got, want, what):
    assert len(got) == len(want), what
    for k, (a, b) in enumerate(zip(got, want)):
        a, b = np.array(a, np.float64), np.array(b, np.float64)
        assert a.shape == b.shape, (what, k, a.shape, b.shape)
        np.testing.assert_allclose(a, b, rtol=2e-5, atol=1e-5, err_msg=f"{what}, variable {k}")


def _ran(nodes, *parts):
    """Each part of a node's name is in the name of a node the device ran."""
    for part in parts:
        assert any(part in n for n in nodes), (part, nodes)


# The update of a weight (Keras' RMSprop without momentum computes it with plain ops).
_OPTIMIZER_OPS = {"adam": "Adam/update/ResourceApplyAdam",
                  "momentum": "SGD/update/ResourceApplyKerasMomentum",
                  "rmsprop": "RMSprop/update/Sqrt"}


def test_a_custom_loop_steps_its_optimizer_counter_and_branch_on_kvu(results):
    for optimizer, rows in results["loops"].items():
        for row in rows:
            what = f"{optimizer}, trip count {row['n']}"
            kvu, cpu = row[KVU], row[CPU]
            assert row["device"].endswith(KVU), what
            assert kvu["applied"] == cpu["applied"] == int(row["n"] > 0), what
            if np.isnan(cpu["total"]):  # a batch of no rows has no mean
                assert np.isnan(kvu["total"]), what
            else:
                np.testing.assert_allclose(kvu["total"], cpu["total"], rtol=2e-5, atol=1e-6,
                                           err_msg=what)
            _close(kvu["state"], cpu["state"], what)
            if row["n"] > 0:
                assert row["launches"] > 0, what
                loop = [n for n in row["nodes"] if "while" in n]
                _ran(loop, _OPTIMIZER_OPS[optimizer], "while/AssignAddVariableOp")
                # The branch the device's loss chose, and the accumulation's sums of gradients.
                assert any("cond" in n for n in loop), (what, loop)
        # The counter took every step of every call.
        assert rows[-1][KVU]["state"][4] == sum(row["n"] for row in rows)


def test_a_skipped_step_of_a_loss_scale_leaves_every_weight_as_it_was(results):
    custom = results["loss_scale"]["custom"]
    skipped = []
    for b, (kvu, cpu) in enumerate(zip(custom[KVU], custom[CPU])):
        assert kvu["device"].endswith(KVU) and kvu["launches"] > 0, b
        assert kvu["unchanged"] == cpu["unchanged"], b
        if cpu["unchanged"]:
            skipped.append(b)
        if np.isnan(cpu["loss"]):
            assert np.isnan(kvu["loss"]), b
        else:
            np.testing.assert_allclose(kvu["loss"], cpu["loss"], rtol=2e-5, atol=1e-6)
        _close(kvu["state"], cpu["state"], f"custom step {b}")
    assert skipped == [2, 4]  # the infinity's and the NaN's batches, bit for bit unchanged
    # Halved at each skipped step, doubled after two good ones in a row.
    assert [r["scale"] for r in custom[KVU]] == [256.0, 512.0, 256.0, 256.0, 128.0, 128.0]
    _ran(custom[KVU][0]["nodes"], "/ResourceApplyAdam")

    fit = results["loss_scale"]["fit"]
    for per_execution in (1, 3):
        kvu, cpu = fit[f"{per_execution}{KVU}"], fit[f"{per_execution}{CPU}"]
        assert kvu["device"].endswith(KVU)
        for e, (got, want) in enumerate(zip(kvu["epochs"], cpu["epochs"])):
            what = f"fit, {per_execution} steps per execution, epoch {e}"
            assert got["scale"] == want["scale"], what
            _close(got["state"], want["state"], what)
            assert got["launches"] > 0, what
            _ran(got["nodes"], "/ResourceApplyAdam")
        # Six batches an epoch, the third and the fifth skipped.
        assert [e["scale"] for e in kvu["epochs"]] == [128.0, 64.0]


def test_a_checkpoint_saved_mid_training_on_kvu_restores_on_kvu_and_the_cpu(results):
    out = results["checkpoint"]
    for d in (KVU, CPU):
        assert out[d]["restored"] == out[d]["mid"], d  # bit for bit what was saved
        assert out[d]["again"].keys() == out[d]["after"].keys()
        for name in out[d]["after"]:
            _close([out[d]["again"][name]], [out[d]["after"][name]], f"{d} {name}")
    for name in out[CPU]["after"]:
        _close([out[KVU]["mid"][name]], [out[CPU]["mid"][name]], f"saved {name}")
        _close([out[KVU]["after"][name]], [out[CPU]["after"][name]], f"after {name}")
    assert out[KVU]["launches"] > 0
    _ran(out[KVU]["nodes"], "/ResourceApplyAdam")

    new_kvu, new_cpu = out["new" + KVU], out["new" + CPU]
    assert new_kvu["device"].endswith(KVU) and new_cpu["device"].endswith(CPU)
    assert new_kvu["launches"] > 0 and new_cpu["launches"] == 0
    _ran(new_kvu["nodes"], "/ResourceApplyAdam")
    assert new_kvu["state"].keys() == new_cpu["state"].keys()
    for name in new_cpu["state"]:
        # The slots restored late carry the saved moments: the step equals the restored
        # model's step, on either device.
        _close([new_kvu["state"][name]], [new_cpu["state"][name]], f"new models {name}")
        _close([new_cpu["state"][name]], [out[KVU]["again"][name]], f"new vs restored {name}")


# ---- a launch that fails inside a loop of steps ----------------------------------------------

_FAILING_CHILD = COUNTERS_PRELUDE + textwrap.dedent(
    r'''
    import json, sys
    import numpy as np
    import tensorflow as tf
    from launch_faults import fallback_log_since, fallback_log_size, set_launch_fault
    tf.load_library(sys.argv[1])
    tf.config.set_soft_device_placement(False)
    suffix = sys.argv[3]
    KVU, CPU = "/device:KVU:0", "/device:CPU:0"


    def fault(spec):
        set_launch_fault(sys.argv[2], spec)


    def launches():
        return device_counters(sys.argv[2]).launches


    rng = np.random.RandomState(0)
    X = rng.uniform(-1, 1, (13, 4)).astype(np.float32)  # batches of 4, 4, 4 and 1 rows
    Y = rng.uniform(-1, 1, (13, 1)).astype(np.float32)
    W0 = [rng.uniform(-0.5, 0.5, s).astype(np.float32) for s in [(4, 6), (6,), (6, 1), (1,)]]


    class LoopTwin:
        """`steps` Adam steps in a tf.range loop, one batch each, and a count of them."""

        def __init__(self, device):
            with tf.device(device):
                self.ws = [tf.Variable(w) for w in W0]
                self.count = tf.Variable(0.0)
                self.opt = tf.keras.optimizers.Adam(0.05)

                @tf.function(input_signature=[tf.TensorSpec([], tf.int32)] * 2)
                def train(first, steps):
                    for i in tf.range(first, first + steps):
                        b = i % 4
                        x, y = tf.constant(X)[4 * b:4 * b + 4], tf.constant(Y)[4 * b:4 * b + 4]
                        with tf.GradientTape() as tape:
                            h = tf.tanh(tf.matmul(x, self.ws[0]) + self.ws[1])
                            loss = tf.reduce_mean(tf.square(tf.matmul(h, self.ws[2]) +
                                                            self.ws[3] - y))
                        self.opt.apply_gradients(zip(tape.gradient(loss, self.ws), self.ws))
                        self.count.assign_add(1.0)
                    return tf.constant(0)
                self.train = train
                self.opt._create_all_weights(self.ws)
            self.device = device

        def variables(self):
            return self.ws + [self.count] + self.opt.variables()

        def step(self, first, steps):
            with tf.device(self.device):
                self.train(tf.constant(first), tf.constant(steps)).numpy()


    class FitTwin:
        """A Keras fit of one epoch, three steps to an execution: its data (four batches, the
        last of one row) ends inside the second execution."""

        def __init__(self, device, per_execution=3):
            with tf.distribute.OneDeviceStrategy(device).scope():
                self.model = tf.keras.Sequential([tf.keras.Input((4,)),
                                                  tf.keras.layers.Dense(6, activation="tanh"),
                                                  tf.keras.layers.Dense(1)])
                self.model.set_weights(W0)
                self.model.compile(optimizer=tf.keras.optimizers.Adam(0.05), loss="mse",
                                   steps_per_execution=per_execution)
            self.step(0, 4)  # makes the slots

        def variables(self):
            return self.model.weights + self.model.optimizer.variables()

        def step(self, first, steps):
            if steps == 4:
                self.model.fit(X, Y, batch_size=4, epochs=1, shuffle=False, verbose=0)
            else:  # one batch: the reference of each step
                assert steps == 1
                b = first % 4
                self.model.train_on_batch(X[4 * b:4 * b + 4], Y[4 * b:4 * b + 4])


    def values(twin):
        return [v.numpy() for v in twin.variables()]


    def assign(twin, state):
        for v, x in zip(twin.variables(), state):
            v.assign(x)


    def scenario(kind):
        kvu = LoopTwin(KVU) if kind == "loop" else FitTwin(KVU)
        cpu = LoopTwin(CPU) if kind == "loop" else FitTwin(CPU)
        one = LoopTwin(CPU) if kind == "loop" else FitTwin(CPU, per_execution=1)
        before = launches()
        kvu.step(0, 4)  # a clean call: how many launches one takes
        clean = launches() - before
        rounds = []
        for nth in sorted({2, clean // 2, clean - 1}):
            start = values(kvu)
            assign(one, start)
            after_steps = [start]  # the values after 0, 1, ... 4 whole steps, one at a time
            for j in range(4):
                one.step(j, 1)
                after_steps.append(values(one))
            offset = fallback_log_size()
            fault(f"recipe:*#{nth}{suffix}")
            try:
                kvu.step(0, 4)
                got = ["ok"]
            except tf.errors.OpError as e:
                got = ["error", type(e).__name__, e.message[:20000]]
            fault("")
            held = values(kvu)
            steps_held = []
            for k, v in enumerate(held):
                errors = [float(np.max(np.abs(v - s[k]), initial=0)) for s in after_steps]
                j = int(np.argmin(errors))
                steps_held.append(j if errors[j] <= 1e-5 * (1 + float(np.max(np.abs(v),
                                                                              initial=0)))
                                  else None)
            # The next good call goes on from what KVU holds.
            assign(cpu, held)
            before = launches()
            kvu.step(0, 4)
            next_launches = launches() - before
            cpu.step(0, 4)
            next_diff = max(float(np.max(np.abs(a - b), initial=0))
                            for a, b in zip(values(kvu), values(cpu)))
            rounds.append({"nth": nth, "got": got, "steps_held": steps_held,
                           "log": fallback_log_since(offset),
                           "next_diff": next_diff, "next_launches": next_launches})
        return {"clean_launches": clean, "rounds": rounds}


    print(json.dumps({kind: scenario(kind) for kind in ("loop", "fit")}))
    '''
)

_FALLBACK = {"on": {}, "off": {"TF_CPU_RUNTIME_FALLBACK": "off"}}
_RESCUE = "KVUSIM_FAIL_LAUNCH fails one launch of a loop of steps on purpose: the rescue is checked"


def _failing_rows():
    for clustering in _CLUSTERING:
        for fallback in _FALLBACK:
            for kind, suffix in (("enqueue", ""), ("async", "@async")):
                rescued = clustering == "on" and fallback == "on"
                marks = [pytest.mark.expects_cpu_fallback(reason=_RESCUE)] if rescued else []
                yield pytest.param(clustering, fallback, suffix, marks=marks,
                                   id=f"clustering_{clustering}-fallback_{fallback}-{kind}")


@pytest.mark.parametrize("clustering,fallback,suffix", list(_failing_rows()))
def test_a_launch_failed_inside_a_loop_of_steps_leaves_whole_steps(plugin, tmp_path, clustering,
                                                                   fallback, suffix):
    """The n-th launch of a call of four steps (a tf.range loop, a Keras fit of two executions)
    fails: at the second launch, halfway and at the last. Rescued (clustering and the fallback
    on), the call takes its four steps as the CPU does; otherwise it fails with InternalError
    naming the failed recipe, and every variable holds its value after a whole number of steps.
    Either way the next call trains on from there as the CPU does."""
    env = dict(_CLUSTERING[clustering], **_FALLBACK[fallback])
    child = tmp_path / "failing_loops.py"
    child.write_text(_FAILING_CHILD)
    out = run_python_file(child, plugin, runtime_path(), suffix, env=env, cwd=tmp_path,
                          timeout=900)
    assert out.returncode == 0, out.stderr[-6000:]
    results = json.loads(out.stdout.strip().splitlines()[-1])
    rescued = clustering == "on" and fallback == "on"
    for kind, result in results.items():
        assert result["clean_launches"] > 3, kind
        for r in result["rounds"]:
            what = (kind, r["nth"], r["got"][:2])
            if rescued:
                assert r["got"] == ["ok"], what
                assert r["steps_held"] == [4] * len(r["steps_held"]), (what, r["steps_held"])
                assert any(" launch-failed cluster=" in line for line in r["log"]), (what, r["log"])
            else:
                assert r["got"][:2] == ["error", "InternalError"], (what, r["got"])
                assert "recipe" in r["got"][2].lower() and "fail" in r["got"][2], r["got"]
                assert None not in r["steps_held"], (what, r["steps_held"])
                assert r["log"] == [], what
            assert r["next_diff"] <= 2e-5, what
            if not rescued:
                assert r["next_launches"] > 0, what  # the next call ran on the device


# ---- a launch that fails while other threads train beside it ---------------------------------

_THREADS_CHILD = COUNTERS_PRELUDE + textwrap.dedent(
    r'''
    import json, sys, threading
    import numpy as np
    import tensorflow as tf
    from launch_faults import fallback_log_since, fallback_log_size, set_launch_fault
    tf.load_library(sys.argv[1])
    tf.config.set_soft_device_placement(False)
    KVU, CPU = "/device:KVU:0", "/device:CPU:0"
    TRAINERS, CALLS = 4, 10

    rng = np.random.RandomState(0)
    X = rng.uniform(-1, 1, (8, 16, 32)).astype(np.float32)
    Y = rng.uniform(-1, 1, (8, 16, 1)).astype(np.float32)
    W0 = [rng.uniform(-0.3, 0.3, s).astype(np.float32) for s in [(32, 64), (64,), (64, 1), (1,)]]


    def trainer(device, k):
        """Its own weights and Adam; train(start, n) takes n steps over batches start, ..."""
        with tf.device(device):
            ws = [tf.Variable(w * (1 + 0.1 * k)) for w in W0]
            opt = tf.keras.optimizers.Adam(0.01)

            @tf.function
            def train(start, n):
                for i in tf.range(start, start + n):
                    x, y = tf.constant(X)[i % 8], tf.constant(Y)[i % 8]
                    with tf.GradientTape() as tape:
                        h = tf.nn.relu(tf.matmul(x, ws[0]) + ws[1])
                        loss = tf.reduce_mean(tf.square(tf.matmul(h, ws[2]) + ws[3] - y))
                    opt.apply_gradients(zip(tape.gradient(loss, ws), ws))
                return tf.constant(0)
            train(tf.constant(0), tf.constant(0))
            opt._create_all_weights(ws)

        def call(start, n):
            with tf.device(device):
                train(tf.constant(start), tf.constant(n)).numpy()
        return ws + opt.variables(), call


    def values(variables):
        return [v.numpy() for v in variables]


    def scenario(spec):
        kvu = [trainer(KVU, k) for k in range(TRAINERS)]
        cpu = [trainer(CPU, k) for k in range(TRAINERS)]
        failed = [None] * TRAINERS
        ready = threading.Barrier(TRAINERS + 1)

        def run(k):
            ready.wait()
            for c in range(CALLS):
                try:
                    kvu[k][1](0, c + 1)
                except tf.errors.OpError as e:
                    failed[k] = [c, type(e).__name__, e.message[:20000]]
                    return

        threads = [threading.Thread(target=run, args=(k,)) for k in range(TRAINERS)]
        for t in threads:
            t.start()
        offset = fallback_log_size()
        set_launch_fault(sys.argv[2], spec)
        ready.wait()
        for t in threads:
            t.join(timeout=600)
            assert not t.is_alive()
        set_launch_fault(sys.argv[2], "")
        out = []
        for k in range(TRAINERS):
            done = failed[k][0] if failed[k] else CALLS
            for c in range(done):  # the twin takes the calls KVU reports done
                cpu[k][1](0, c + 1)
            held = values(kvu[k][0])
            row = {"failed": failed[k], "held": [v.tolist() for v in held]}
            if failed[k] is None:
                row["want"] = [v.tolist() for v in values(cpu[k][0])]
            else:
                # The values after each whole step of the failed call, one at a time.
                row["after_steps"] = [[v.tolist() for v in values(cpu[k][0])]]
                for j in range(done + 1):
                    cpu[k][1](j, 1)
                    row["after_steps"].append([v.tolist() for v in values(cpu[k][0])])
                # The next call trains on from what KVU holds.
                for v, x in zip(cpu[k][0], held):
                    v.assign(x)
                launches = device_counters(sys.argv[2]).launches
                kvu[k][1](0, 3)
                row["next_launches"] = device_counters(sys.argv[2]).launches - launches
                cpu[k][1](0, 3)
                row["next"] = [[v.tolist() for v in values(t[k][0])] for t in (kvu, cpu)]
            out.append(row)
        return {"trainers": out, "log": fallback_log_since(offset)}


    print(json.dumps({spec: scenario(spec) for spec in ("recipe:*#40@async", "recipe:*#97")}))
    '''
)


def _threads_rows():
    for clustering in _CLUSTERING:
        for fallback in _FALLBACK:
            rescued = clustering == "on" and fallback == "on"
            marks = [pytest.mark.expects_cpu_fallback(reason=_RESCUE)] if rescued else []
            yield pytest.param(clustering, fallback, marks=marks,
                               id=f"clustering_{clustering}-fallback_{fallback}")


def _held_steps(held, after_steps):
    """For each variable, the whole number of steps whose values it holds (None for none)."""
    steps = []
    for k, v in enumerate(held):
        v = np.array(v)
        errors = [float(np.max(np.abs(v - np.array(s[k])), initial=0)) for s in after_steps]
        j = int(np.argmin(errors))
        steps.append(j if errors[j] <= 2e-5 * (1 + float(np.max(np.abs(v), initial=0))) else None)
    return steps


@pytest.mark.parametrize("clustering,fallback", list(_threads_rows()))
def test_a_launch_failed_beside_other_trainers_leaves_them_right(plugin, tmp_path, clustering,
                                                                 fallback):
    """Four threads train models of their own on KVU, calls of growing loops of steps, while one
    launch among theirs fails (on its stream, or refused at its enqueue). A trainer told its
    call succeeded holds the CPU twin's values after all its calls; one whose call failed got
    InternalError, holds each variable's values after a whole number of that call's steps, and
    trains on from there as the CPU does. Rescued (clustering and the fallback on), every
    trainer succeeds."""
    env = dict(_CLUSTERING[clustering], **_FALLBACK[fallback])
    child = tmp_path / "trainers.py"
    child.write_text(_THREADS_CHILD)
    out = run_python_file(child, plugin, runtime_path(), env=env, cwd=tmp_path, timeout=900)
    assert out.returncode == 0, out.stderr[-6000:]
    results = json.loads(out.stdout.strip().splitlines()[-1])
    rescued = clustering == "on" and fallback == "on"
    for spec, result in results.items():
        failures = 0
        for k, row in enumerate(result["trainers"]):
            what = (spec, k, (row["failed"] or [None, None])[:2])
            if row["failed"] is None:
                _close(row["held"], row["want"], what)
                continue
            failures += 1
            assert not rescued, what
            assert row["failed"][1] == "InternalError", what
            assert "fail" in row["failed"][2], what
            assert None not in _held_steps(row["held"], row["after_steps"]), what
            assert row["next_launches"] > 0, what
            _close(*row["next"], what)
        if rescued:
            assert any(" launch-failed cluster=" in line for line in result["log"]), spec
        else:
            assert failures > 0, spec  # the failed launch's own call told its trainer
            assert result["log"] == [], spec
