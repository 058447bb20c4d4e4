"""Collectives inside loops across worker processes: KVUStrategy against TensorFlow's own
MultiWorkerMirroredStrategy on the CPU, on two and three workers, with auto-clustering on and off
and the collective executor on and off. A `tf.range` loop with two all-reduces of one size and an
all-gather per iteration, a collective in a `tf.cond` inside a loop, and Keras `fit` with
`steps_per_execution=2` (its steps run in a loop). Unordered within an iteration, or with the next
iteration's collectives overtaking this one's, the workers paired each other's collectives
crosswise: wrong sums with no error, replicas that no longer agree, or "ranks run different
collectives"."""
import numpy as np
import pytest

from multiworker import CPU_STRATEGY, KVU_STRATEGY, REFERENCE_PRELUDE, run_cluster


PROGRAM = """
RANK = TASK["index"]
CALLS = 4  # the order of the workers' collectives races anew at every call

def loops():
    # The loop runs around strategy.run, as Keras' own loop of steps does: a replica function
    # may not hold control flow around a synchronization point.
    def step(i):
        ctx = tf.distribute.get_replica_context()
        a = tf.fill([4], float(RANK + 1))
        b = tf.fill([4], 10.0 * (RANK + 1))
        c = tf.constant([100.0 * RANK, 100.0 * RANK + 1.0])
        # Two all-reduces of one size: paired crosswise, each gets the other's sum.
        return (ctx.all_reduce("sum", a * tf.cast(i + 1, tf.float32)), ctx.all_reduce("sum", b),
                tf.reshape(ctx.all_gather(c + tf.cast(i, tf.float32), axis=0),
                           [2 * strategy.num_replicas_in_sync]))

    def conditional(sc):
        return tf.distribute.get_replica_context().all_reduce("sum", sc + float(RANK))

    @tf.function
    def f():
        # (tf.while_loop: AutoGraph cannot read the source of a program run with -c.)
        def body(i, sa, sb, sc, gathered):
            ra, rb, gathered = strategy.run(step, args=(i,))
            sc = tf.cond(i % 2 == 0, lambda: strategy.run(conditional, args=(sc,)),
                         lambda: sc - 1.0)
            return i + 1, sa + ra, sb + rb, sc, gathered
        _, sa, sb, sc, gathered = tf.while_loop(
            lambda i, *_: i < 3, body,
            [tf.constant(0), tf.zeros([4]), tf.zeros([4]), tf.zeros([2]),
             tf.zeros([2 * strategy.num_replicas_in_sync])])
        return {"sa": sa, "sb": sb, "sc": sc, "gathered": gathered}
    return f

def keras_fit(one_weight):
    rng = np.random.default_rng(0)
    x = rng.uniform(-1, 1, size=(256, 8)).astype(np.float32)
    y = x @ np.linspace(-1, 1, 8, dtype=np.float32)[:, None]
    if one_weight:
        x, y = x[:, :1], 2.0 * x[:, :1]
    options = tf.data.Options()
    options.experimental_distribute.auto_shard_policy = tf.data.experimental.AutoShardPolicy.DATA
    dataset = tf.data.Dataset.from_tensor_slices((x, y)).batch(64).with_options(options)
    # Initial weights from NumPy: the device's random initializers need not draw the CPU's numbers.
    with strategy.scope():
        if one_weight:
            model = tf.keras.Sequential([tf.keras.layers.Dense(1, use_bias=False,
                                                               input_shape=(1,))])
            model.set_weights([np.ones((1, 1), np.float32)])
        else:
            model = tf.keras.Sequential([
                tf.keras.layers.Dense(16, activation="tanh", input_shape=(8,)),
                tf.keras.layers.Dense(1)])
            model.set_weights([rng.normal(size=(8, 16)).astype(np.float32) * 0.3,
                               np.zeros(16, np.float32),
                               rng.normal(size=(16, 1)).astype(np.float32) * 0.3,
                               np.zeros(1, np.float32)])
        model.compile(optimizer=tf.keras.optimizers.SGD(0.1), loss="mse", steps_per_execution=2)
    history = model.fit(dataset, epochs=3, verbose=0)
    return {"loss": history.history["loss"],
            "weights": [w.tolist() for w in model.get_weights()],
            "devices": sorted({v.device for w in model.trainable_weights for v in w.values})}

rows = {}
for mode in MODES:
    with run_mode(mode):
        f = loops()
        for call in range(CALLS):
            out, graphs = call_with_graphs(f)
            rows[f"{mode} loop {call}"] = {
                "values": {k: v.numpy().tolist() for k, v in out.items()},
                "devices": sorted({v.device for v in out.values()}),
                "collectives": sorted(n.device for g in graphs for n in g.node
                                      if "Collective" in n.op),
                "clusters": any(n.op == "KaveroCluster" for g in graphs for n in g.node)}
        # Keras' int64 counters live on KVU under the strategy, as every variable of its scope.
        tf.config.set_soft_device_placement(False)
        for one_weight in (True, False):
            rows[f"{mode} fit {'one weight' if one_weight else 'dense'}"] = keras_fit(one_weight)
print(json.dumps(rows))
"""


_REFERENCE = {}  # by worker count: TensorFlow's results, the same for every KVU configuration


def reference(workers):
  if workers not in _REFERENCE:
    _REFERENCE[workers] = run_cluster(CPU_STRATEGY + PROGRAM, workers=workers, timeout=400,
                                      prelude=REFERENCE_PRELUDE)
  return _REFERENCE[workers]


@pytest.mark.parametrize("workers,executor", [(2, False), (2, True), (3, False), (3, True)])
def test_collectives_in_loops_match_tensorflows_own_strategy(workers, executor):
  env = {"KAVERO_USE_COLLECTIVE_EXECUTOR": "1"} if executor else {}
  results = run_cluster(KVU_STRATEGY + PROGRAM, workers=workers, env=env, timeout=400)
  cpu = reference(workers)
  for rank, (rows, want) in enumerate(zip(results, cpu)):
    for mode in ("clustered", "unclustered"):
      for call in range(4):
        got, expected = rows[f"{mode} loop {call}"], want[f"reference loop {call}"]
        assert got["values"] == expected["values"], (rank, mode, call, got, expected)
        assert got["devices"] and all("KVU" in d for d in got["devices"]), got
      # The two all-reduces, the gather's two and the conditional's all-reduce, all the device's
      # (the graphs are partitioned at the first call).
      collectives = rows[f"{mode} loop 0"]["collectives"]
      assert len(collectives) == 5 and all("KVU" in d for d in collectives), collectives
      # The switch took effect.
      assert rows[f"{mode} loop 0"]["clusters"] == (mode == "clustered"), mode
      for model in ("one weight", "dense"):
        got, expected = rows[f"{mode} fit {model}"], want[f"reference fit {model}"]
        assert got["devices"] and all("KVU" in d for d in got["devices"]), got["devices"]
        np.testing.assert_allclose(got["loss"], expected["loss"], rtol=1e-5, atol=1e-6,
                                   err_msg=f"{rank} {mode} {model}")
        for w, e in zip(got["weights"], expected["weights"]):
          np.testing.assert_allclose(np.array(w), np.array(e), rtol=1e-5, atol=1e-6,
                                     err_msg=f"{rank} {mode} {model}")
  # The replicas agree bit for bit: the mirrored variables stay mirrored.
  for rows in results[1:]:
    for key, row in rows.items():
      if " fit " in key:
        assert row["weights"] == results[0][key]["weights"], key
