"""Training roads where the workers' data or files differ, under KVUStrategy against TensorFlow's
own MultiWorkerMirroredStrategy on the CPU, with a chief and two workers, clustering on and off,
soft placement off:

- a custom loop over `distribute_datasets_from_function` whose workers hold different numbers
  of batches (one finishes its data first and steps on with empty batches while the others still
  have data), with a variable of no elements among the trained ones;
- Keras `fit`, `model.save` and `save_weights` by every task (the chief to the job's path, each
  other task to a path of its own), `load_model` under the strategy, `predict` (whose replicas'
  outputs the strategy gathers: the device's gather put the chief's rows last, TensorFlow puts
  them first) and training on.
"""
import numpy as np
import pytest

from multiworker import CPU_STRATEGY, KVU_STRATEGY, REFERENCE_PRELUDE, run_cluster


PROGRAM = """
TASK_NAME = f"{TASK['type']}{TASK['index']}"

def workdir():
    # Each mode's files apart: the later modes would find the earlier ones' backups.
    return os.path.join(os.environ["KVU_TEST_DIR"], MODE)

def shaped(t):
    return [list(t.shape), np.asarray(t, np.float64).tolist()]

def devices(variables):
    return sorted({v.device for w in variables for v in w.values})

def initial(model, seed):
    # From NumPy: the device's random initializers need not draw the CPU's numbers.
    init = np.random.RandomState(seed)
    model.set_weights([init.uniform(-0.5, 0.5, w.shape).astype(np.float32)
                       for w in model.get_weights()])

def sharded(x, y, batch):
    options = tf.data.Options()
    options.experimental_distribute.auto_shard_policy = tf.data.experimental.AutoShardPolicy.DATA
    return tf.data.Dataset.from_tensor_slices((x, y)).batch(batch).with_options(options)

def custom_loop():
    rng = np.random.default_rng(3)
    x = rng.normal(size=(40, 4)).astype(np.float32)
    y = rng.normal(size=(40, 1)).astype(np.float32)
    def dataset_fn(ctx):
        # Pipeline p holds 3 - p batches of 5, the first one a last batch of 2 besides.
        p = ctx.input_pipeline_id
        n = 5 * (3 - p) + (2 if p == 0 else 0)
        return tf.data.Dataset.from_tensor_slices((x[p * 17:p * 17 + n],
                                                   y[p * 17:p * 17 + n])).batch(5)
    with strategy.scope():
        w = tf.Variable(np.linspace(-0.5, 0.5, 12, dtype=np.float32).reshape(4, 3))
        empty = tf.Variable(tf.zeros([0, 3]))
        v = tf.Variable(np.full((3, 1), 0.3, np.float32))
        optimizer = tf.keras.optimizers.SGD(0.05)

    @tf.function
    def step(batch):
        def replica(bx, by):
            with tf.GradientTape() as tape:
                pred = tf.matmul(tf.tanh(tf.matmul(bx, w)), v) + tf.reduce_sum(empty)
                loss = tf.reduce_sum((pred - by) ** 2) / 12.0
            optimizer.apply_gradients(zip(tape.gradient(loss, [w, empty, v]), [w, empty, v]))
            ctx = tf.distribute.get_replica_context()
            return ctx.all_reduce("sum", loss), tf.cast(tf.shape(bx)[0], tf.float32)
        loss, count = strategy.run(replica, args=batch)
        return loss, strategy.reduce("sum", count, axis=None)

    steps = []
    for batch in strategy.distribute_datasets_from_function(dataset_fn):
        loss, count = step(batch)
        steps.append([float(loss), float(count)])
    return {"steps": steps, "w": shaped(w.numpy()), "v": shaped(v.numpy()),
            "empty": shaped(empty.numpy()), "devices": devices([w, empty, v])}

def saving():
    rng = np.random.default_rng(5)
    x = rng.normal(size=(24, 4)).astype(np.float32)
    y = rng.normal(size=(24, 1)).astype(np.float32)
    dataset = sharded(x, y, 8)
    with strategy.scope():
        model = tf.keras.Sequential([tf.keras.Input((4,)),
                                     tf.keras.layers.Dense(3, activation="tanh"),
                                     tf.keras.layers.Dense(1)])
        initial(model, 2)
        model.compile(optimizer=tf.keras.optimizers.Adam(0.01), loss="mse")
    model.fit(dataset, epochs=2, verbose=0)
    # The chief writes the job's files; every other task writes files of its own.
    own = "" if strategy.extended.should_checkpoint else "_" + TASK_NAME
    path = os.path.join(workdir(), "model" + own)
    model.save(path)
    weights = os.path.join(workdir(), "weights" + own, "w")
    model.save_weights(weights)
    with strategy.scope():
        loaded = tf.keras.models.load_model(path)
    predicted = loaded.predict(x[:5], verbose=0)
    model.load_weights(weights)
    saved = [shaped(a) for a in model.get_weights()]
    loaded.fit(dataset, epochs=1, verbose=0)
    return {"predicted": shaped(predicted), "saved": saved,
            "trained on": [shaped(a) for a in loaded.get_weights()],
            "devices": devices(loaded.trainable_weights)}

rows = {}
for MODE in MODES:
    mode = MODE
    with run_mode(mode):
        tf.config.set_soft_device_placement(mode == "reference")
        for name, case in (("custom loop", custom_loop), ("saving", saving)):
            rows[f"{mode} {name}"] = case()
print(json.dumps(rows))
"""


def flatten(value, prefix=""):
  """The numbers of a row, by path: lists of numbers stay whole."""
  if isinstance(value, dict):
    out = {}
    for key, item in value.items():
      out.update(flatten(item, f"{prefix}/{key}"))
    return out
  if isinstance(value, list) and value and isinstance(value[0], (list, dict)) and not (
      len(value) == 2 and isinstance(value[0], list) and all(
          isinstance(d, int) for d in value[0])):
    out = {}
    for i, item in enumerate(value):
      out.update(flatten(item, f"{prefix}/{i}"))
    return out
  return {prefix: value}


@pytest.mark.parametrize("workers", [2])
def test_uneven_data_and_saving_match_tensorflows_own_strategy(tmp_path, workers):
  want = run_cluster(CPU_STRATEGY + PROGRAM, workers=workers, chief=True, timeout=400,
                     env={"KVU_TEST_DIR": str(tmp_path / "cpu")}, prelude=REFERENCE_PRELUDE)
  got = run_cluster(KVU_STRATEGY + PROGRAM, workers=workers, chief=True, timeout=400,
                    env={"KVU_TEST_DIR": str(tmp_path / "kvu")})
  tasks = ["chief0"] + [f"worker{i}" for i in range(workers)]
  for task, rows, cpu in zip(tasks, got, want):
    kvu = f"/job:{task[:-1]}/replica:0/task:{task[-1]}/device:KVU:0"
    for key, expected in cpu.items():
      case = key[len("reference "):]
      for mode in ("clustered", "unclustered"):
        row, where = rows[f"{mode} {case}"], (task, mode, case)
        assert row.pop("devices") == [kvu], where
        expected = {k: v for k, v in expected.items() if k != "devices"}
        flat, reference = flatten(row), flatten(expected)
        assert sorted(flat) == sorted(reference), where
        for name, values in reference.items():
          if isinstance(values, list) and len(values) == 2 and isinstance(values[0], list):
            assert flat[name][0] == values[0], (where, name)  # the shape
            flat[name], values = flat[name][1], values[1]
          np.testing.assert_allclose(flat[name], values, rtol=1e-5, atol=1e-6,
                                     err_msg=f"{where} {name}")
    # The worker that ran out of data first stepped on with empty batches: every step counted
    # the examples of all the pipelines that still had some.
    assert [c for _, c in rows["clustered custom loop"]["steps"]] == [
        c for _, c in cpu["reference custom loop"]["steps"]]
  # Every task wrote the model, the chief to the job's path.
  for side in ("cpu", "kvu"):
    for run in (("reference",) if side == "cpu" else ("clustered", "unclustered")):
      written = sorted(p.name for p in (tmp_path / side / run).iterdir())
      assert "model" in written and "weights" in written, written
      assert all(f"model_{t}" in written for t in tasks[1:]), written
  # The mirrored variables stay mirrored, bit for bit.
  for rows in got[1:]:
    for key in rows:
      if key.endswith("saving"):
        assert rows[key]["trained on"] == got[0][key]["trained on"], key
