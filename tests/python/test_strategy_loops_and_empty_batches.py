"""TensorFlow's strategies on KVU:0 with loops of steps inside one call and batches of no rows,
against a CPU twin in the same process (the same strategy on "/device:CPU:0", from the same
weights), soft placement and the CPU fallback off, clustering on and off:

- `OneDeviceStrategy` and `MirroredStrategy([KVU:0])`: a custom loop that runs `strategy.run`
  in a `tf.range` loop over a distributed iterator handed to the function, two steps a call, so
  that the second call takes the partial last batch and then a batch of 0 rows; a loop over the
  whole distributed dataset inside the function; `strategy.reduce` of per-replica rows (SUM and
  MEAN along the batch, SUM of everything), the 0-row batch's MEAN included;
- Keras under `MirroredStrategy` in float32 and under `OneDeviceStrategy` with the
  `mixed_bfloat16` policy: fit with three steps to
  an execution over data that ends in a 0-row batch, evaluate and predict between fits, a
  `tf.train.Checkpoint` of the model and its optimizer saved mid-training and restored into a
  new model made under the strategy, which trains on as the saved one does;
- a pipeline prefetched to the device, read one element per call by a function that also
  updates a variable, while one call's launch fails (refused at enqueue or failed on its
  stream): that call raises, every other call gives NumPy's value, and the variable holds the
  sum of exactly the calls that succeeded.
"""
import json
import textwrap

import numpy as np
import pytest

from conftest import COUNTERS_PRELUDE, DEVICE_MISSED_TELLS, plugin_path, run_python_file, \
    runtime_path

_PRELUDE = COUNTERS_PRELUDE + textwrap.dedent(
    """
    import json, os, sys, tempfile
    import numpy as np
    import tensorflow as tf
    tf.load_library(sys.argv[1])
    RUNTIME = sys.argv[2]
    tf.config.set_soft_device_placement(False)
    KVU, CPU = "/device:KVU:0", "/device:CPU:0"

    def launches():
        return device_counters(RUNTIME).launches
    """
)

_ROADS = """
X = np.random.RandomState(3).uniform(-1, 1, size=(40, 5)).astype(np.float32)
Y = (X @ np.linspace(-1, 1, 5, dtype=np.float32)[:, None]).astype(np.float32)
INIT = np.random.RandomState(11)
WEIGHTS = [INIT.uniform(-0.5, 0.5, size=s).astype(np.float32) for s in [(5, 8), (8,), (8, 1), (1,)]]
work = tempfile.mkdtemp(dir=os.getcwd())

def data():
    # Batches of 16, 16 and 8 rows, then one of 0 rows.
    full = tf.data.Dataset.from_tensor_slices((X, Y)).batch(16)
    return full.concatenate(tf.data.Dataset.from_tensors((X[:0], Y[:0])))

def listed(v):
    return np.asarray(v, np.float64).tolist()

def make_strategy(kind, device):
    if kind == "one":
        return tf.distribute.OneDeviceStrategy(device)
    return tf.distribute.MirroredStrategy([device])

def custom_loops(kind, device):
    strategy = make_strategy(kind, device)
    with strategy.scope():
        model = tf.keras.Sequential([tf.keras.Input((5,)),
                                     tf.keras.layers.Dense(8, activation="tanh"),
                                     tf.keras.layers.Dense(1)])
        model.set_weights(WEIGHTS)
        optimizer = tf.keras.optimizers.Adam(0.05)
        steps = tf.Variable(0, dtype=tf.int32)
    variables = model.trainable_variables

    def replica(x, y):
        with tf.GradientTape() as tape:
            per_example = tf.reduce_sum((model(x) - y) ** 2, axis=1)
            loss = tf.nn.compute_average_loss(per_example, global_batch_size=16)
        optimizer.apply_gradients(zip(tape.gradient(loss, variables), variables))
        steps.assign_add(1)
        return loss, tf.shape(x)[0]

    @tf.function
    def train(iterator, n):
        total = tf.constant(0.0)
        for _ in tf.range(n):
            loss, _ = strategy.run(replica, args=next(iterator))
            total += strategy.reduce("SUM", loss, axis=None)
        return total

    @tf.function
    def whole(dataset):
        total, rows = tf.constant(0.0), tf.constant(0)
        for batch in dataset:
            loss, n = strategy.run(replica, args=batch)
            total += strategy.reduce("SUM", loss, axis=None)
            rows += strategy.reduce("SUM", n, axis=None)
        return total, rows

    @tf.function
    def reduced(batch):
        per_row = strategy.run(lambda x, y: tf.reduce_sum(x, axis=1) * y[:, 0], args=batch)
        return (strategy.reduce("SUM", per_row, axis=0), strategy.reduce("MEAN", per_row, axis=0),
                strategy.reduce("SUM", per_row, axis=None))

    def state():
        return [listed(v) for v in variables + optimizer.variables()] + [int(steps.numpy())]

    out, start = {}, launches()
    iterator = iter(strategy.experimental_distribute_dataset(data()))
    out["first two"] = float(train(iterator, tf.constant(2)))
    out["last two"] = float(train(iterator, tf.constant(2)))  # 8 rows, then 0
    out["after the loops"] = state()
    total, rows = whole(strategy.experimental_distribute_dataset(data()))
    out["whole"] = [float(total), int(rows)]
    out["after the whole"] = state()
    out["reduced"] = [[listed(r) for r in reduced(batch)]
                      for batch in strategy.experimental_distribute_dataset(data())]
    out["devices"] = sorted({v.device for v in variables + [steps]})
    return out, launches() - start

def keras_life(kind, device, policy):
    tf.keras.mixed_precision.set_global_policy(policy)
    strategy = make_strategy(kind, device)

    def make(per_execution):
        with strategy.scope():
            model = tf.keras.Sequential([tf.keras.Input((5,)),
                                         tf.keras.layers.Dense(8, activation="tanh"),
                                         tf.keras.layers.Dense(1, dtype="float32")])
            model.set_weights(WEIGHTS)
            model.compile(optimizer=tf.keras.optimizers.Adam(0.05), loss="mse",
                          steps_per_execution=per_execution)
        return model

    def state(model):
        return [listed(w) for w in model.weights + model.optimizer.variables()]

    out, start = {}, launches()
    model = make(3)
    out["fit"] = model.fit(data(), epochs=2, verbose=0).history["loss"]
    out["evaluate"] = model.evaluate(data(), verbose=0)
    out["predict"] = listed(model.predict(data().map(lambda x, y: x), verbose=0))
    out["fit again"] = model.fit(data(), epochs=1, verbose=0).history["loss"]
    saved = tf.train.Checkpoint(model=model, optimizer=model.optimizer).save(
        os.path.join(work, f"{kind} {policy} {device[-5:-2]}", "ckpt"))
    out["fit after saving"] = model.fit(data(), epochs=1, verbose=0).history["loss"]
    out["trained on"] = state(model)
    restored = make(2)
    tf.train.Checkpoint(model=restored, optimizer=restored.optimizer).restore(saved)
    out["fit restored"] = restored.fit(data(), epochs=1, verbose=0).history["loss"]
    out["restored trained on"] = state(restored)
    out["devices"] = sorted({v.device for v in restored.weights + restored.optimizer.variables()})
    tf.keras.mixed_precision.set_global_policy("float32")
    return out, launches() - start

results = {}
if sys.argv[3] == "loops":
    for kind in ("one", "mirrored"):
        results[f"{kind} loops"] = [custom_loops(kind, d) for d in (KVU, CPU)]
else:
    for kind, policy in (("mirrored", "float32"), ("one", "mixed_bfloat16")):
        results[f"{kind} keras {policy}"] = [keras_life(kind, d, policy) for d in (KVU, CPU)]
print(json.dumps(results))
"""

_PREFETCH_FAILING = """
spec = sys.argv[3]
from launch_faults import set_launch_fault
X = np.random.RandomState(3).uniform(-1, 1, size=(64, 5)).astype(np.float32)
W = np.linspace(-1, 1, 5, dtype=np.float32)[:, None]
FAILING = 5
out = {}
for road in ("prefetch", "one", "mirrored"):
    dataset = tf.data.Dataset.from_tensor_slices(X).batch(4)
    if road == "prefetch":
        iterator = iter(dataset.apply(tf.data.experimental.prefetch_to_device(KVU, 3)))
    else:
        strategy = (tf.distribute.OneDeviceStrategy(KVU) if road == "one"
                    else tf.distribute.MirroredStrategy([KVU]))
        iterator = iter(strategy.experimental_distribute_dataset(dataset))
    with tf.device(KVU):
        w = tf.Variable(W)
        total = tf.Variable(0.0)

    def consume(e):
        total.assign_add(tf.reduce_sum(tf.matmul(e * 2.0, w)))
        return tf.reduce_sum(e)

    @tf.function
    def step(iterator):
        e = next(iterator)
        return consume(e) if road == "prefetch" else strategy.run(consume, args=(e,))

    rows, start = [], launches()
    for call in range(16):
        if call == FAILING:
            set_launch_fault(RUNTIME, spec)
        try:
            with tf.device(KVU):
                result = step(iterator)
            rows.append(["ok", float(result.numpy()), result.device])
        except tf.errors.OpError as e:
            rows.append(["error", type(e).__name__, e.message[:2000]])
        set_launch_fault(RUNTIME, "")
    out[road] = {"rows": rows, "total": float(total.numpy()), "launches": launches() - start}
print(json.dumps(out))
"""

_CLUSTERING = {"clustered": {}, "unclustered": {"TF_DISABLE_VORUDE": "1"}}
_ENV = {"TF_CPU_RUNTIME_FALLBACK": "off", "TF_PLACER_FALLBACK": "0"}


def _run(tmp_path, body, mode, *args, clean=True):
    script = tmp_path / "scenario.py"
    script.write_text(_PRELUDE + textwrap.dedent(body))
    out = run_python_file(script, plugin_path(), runtime_path(), *args,
                          env=dict(_ENV, **_CLUSTERING[mode]), cwd=tmp_path, timeout=600)
    assert out.returncode == 0, out.stderr[-4000:]
    if clean:
        told = [line for line in out.stderr.splitlines()
                if any(t in line for t in DEVICE_MISSED_TELLS)]
        assert told == [], told[:5]
    return json.loads(out.stdout.strip().splitlines()[-1])


def _flat(v):
    if isinstance(v, list):
        return [x for item in v for x in _flat(item)]
    return [v]


def _close(got, want, what, tol):
    got, want = _flat(got), _flat(want)
    assert len(got) == len(want), what
    np.testing.assert_allclose(np.asarray(got, np.float64), np.asarray(want, np.float64),
                               rtol=tol, atol=tol, equal_nan=True, err_msg=what)


@pytest.mark.parametrize("mode", list(_CLUSTERING))
@pytest.mark.parametrize("part", ["loops", "keras"])
def test_strategy_loops_and_empty_batches_on_kvu_equal_the_cpu(plugin, tmp_path, mode, part):
    results = _run(tmp_path, _ROADS, mode, part)
    assert results
    for case, ((kvu, launched), (cpu, _)) in results.items():
        assert launched > 0, case  # it ran on the device
        assert kvu["devices"] and all(d.endswith("/device:KVU:0") for d in kvu["devices"]), (
            case, kvu["devices"])
        assert sorted(kvu) == sorted(cpu), case
        # bfloat16 keeps 8 bits of mantissa: the device's products round where the CPU's do not.
        tol = 2e-2 if "bfloat16" in case else 2e-5
        for key in kvu:
            if key != "devices":
                _close(kvu[key], cpu[key], f"{case}: {key}", tol)
        if "loops" in case:
            # Two steps, then the partial batch and the 0-row one; the whole dataset: 40 rows.
            assert cpu["after the loops"][-1] == 4 and cpu["whole"][1] == 40, cpu
            assert cpu["after the whole"][-1] == 8, cpu
            # The 0-row batch's MEAN along the batch is NaN on both.
            assert np.isnan(cpu["reduced"][-1][1]) and cpu["reduced"][-1][0] == 0, cpu["reduced"]
        else:
            assert len(cpu["fit"]) == 2 and cpu["fit"][-1] < cpu["fit"][0], cpu["fit"]
            # The restored model trains on as the saved one did.
            _close(cpu["fit restored"], cpu["fit after saving"], case, 1e-6)


@pytest.mark.parametrize("mode", list(_CLUSTERING))
@pytest.mark.parametrize("spec", ["recipe:*", "recipe:*@async"], ids=["enqueue", "async"])
def test_a_failed_call_reading_a_device_pipeline_leaves_the_next_calls_right(plugin, tmp_path,
                                                                              mode, spec):
    results = _run(tmp_path, _PREFETCH_FAILING, mode, spec, clean=False)
    x = np.random.RandomState(3).uniform(-1, 1, size=(64, 5)).astype(np.float32)
    w = np.linspace(-1, 1, 5, dtype=np.float32)[:, None]
    for road, run in results.items():
        assert run["launches"] > 0, road
        rows = run["rows"]
        # The failing call took its element: each call reads the next one.
        failed = rows[5]
        assert failed[:2] == ["error", "InternalError"], (road, failed)
        assert "recipe" in failed[2].lower() and "fail" in failed[2], (road, failed)
        for call, row in enumerate(rows):
            if call == 5:
                continue
            assert row[0] == "ok" and row[2].endswith("/device:KVU:0"), (road, call, row)
            np.testing.assert_allclose(row[1], float(np.sum(x[4 * call:4 * call + 4])),
                                       rtol=1e-5, atol=1e-5, err_msg=f"{road} call {call}")
        # The variable holds the sum of exactly the calls that succeeded.
        want = sum(float(np.sum((x[4 * c:4 * c + 4] * 2) @ w)) for c in range(16) if c != 5)
        np.testing.assert_allclose(run["total"], want, rtol=1e-5, atol=1e-5, err_msg=road)
