"""Collectives whose shapes change, under KVUStrategy against TensorFlow's own
MultiWorkerMirroredStrategy on the CPU, on two and three workers, clustering on and off, soft
placement off:

- a `tf.range`-style loop around `strategy.run` whose all-reduced and gathered tensors change
  shape from call to call (growing, 0 elements on every worker, shrinking), gathering rows whose
  count differs between the workers (0 on some: the strategy gathers their counts, pads and
  gathers again);
- the all-reduce of a sparse gradient (IndexedSlices) whose slice count differs between the
  workers and between calls: the strategy gathers the counts and takes, in a `tf.cond`, either
  the plain gathers or the padded ones;
- several all-reduces per iteration of different sizes and types, packed by `bytes_per_pack`
  or not (integers and float64 go through the hosts' collectives);
- two functions that reuse one group and instance keys, called in turn;
- Keras `fit` with `steps_per_execution=3` over data whose last global batch leaves workers
  without examples (an embedding's sparse gradient among the all-reduces), `evaluate` between
  two `fit` calls.

TensorFlow itself refuses a collective whose shape changes between the iterations of one call
(its instance keeps the shape it first had), so the shapes change between calls only.
"""
import numpy as np
import pytest

from multiworker import REFERENCE_PRELUDE, run_cluster

OPTIONS = """
OPTIONS = tf.distribute.experimental.CommunicationOptions(
    bytes_per_pack=int(os.environ["KVU_TEST_BYTES_PER_PACK"]))
"""

KVU_STRATEGY = OPTIONS + """
from kavero.distribute import KVUStrategy
strategy = KVUStrategy(communication_options=OPTIONS)
MODES = ("clustered", "unclustered")
"""

CPU_STRATEGY = OPTIONS + """
strategy = tf.distribute.MultiWorkerMirroredStrategy(communication_options=OPTIONS)
MODES = ("reference",)
"""

PROGRAM = """
RANK = TASK["index"]
N = strategy.num_replicas_in_sync

def shaped(t):
    return [list(t.shape), np.asarray(t.numpy(), np.float64).tolist()]

# (tf.while_loop: AutoGraph cannot read the source of a program run with -c.)
def loop(n_values):
    def step(i, n):
        ctx = tf.distribute.get_replica_context()
        pos = tf.cast(tf.range(n) + 1, tf.float32)
        reduced = ctx.all_reduce("sum", pos * float(RANK + 1) + tf.cast(i, tf.float32))
        rows = (n + RANK) % 3
        mine = tf.reshape(tf.cast(tf.range(rows * 2), tf.float32), [rows, 2]) + 10.0 * RANK
        gathered = ctx.all_gather(mine, axis=0)
        # Weighted by position: rows out of place or out of order change the sums.
        at = tf.cast(tf.range(tf.shape(gathered)[0]) + 1, tf.float32)
        return (tf.reduce_sum(reduced * pos), tf.reduce_sum(gathered * at[:, None]),
                tf.cast(tf.shape(gathered)[0], tf.float32))

    def carried(c, i):
        return tf.distribute.get_replica_context().all_reduce(
            "sum", c * 0.5 + float(RANK) + tf.cast(i, tf.float32))

    def direct(n):
        ctx = tf.distribute.get_replica_context()
        rows = tf.maximum(n - RANK, 0)
        mine = tf.reshape(tf.cast(tf.range(rows * 3), tf.float32), [rows, 3]) - float(RANK)
        return ctx.all_gather(mine, axis=0), ctx.all_reduce("mean", tf.fill([n, 2], float(RANK)))

    @tf.function(input_signature=[tf.TensorSpec([], tf.int32)])
    def f(n):
        def body(i, s1, s2, s3, c):
            r1, r2, r3 = strategy.run(step, args=(i, n))
            return i + 1, s1 + r1, s2 + r2, s3 + r3, strategy.run(carried, args=(c, i))
        _, s1, s2, s3, c = tf.while_loop(
            lambda i, *_: i < 3, body,
            [tf.constant(0), tf.constant(0.0), tf.constant(0.0), tf.constant(0.0), tf.zeros([n])])
        gathered, mean = strategy.run(direct, args=(n,))
        return {"s1": s1, "s2": s2, "s3": s3, "carried": c, "gathered": gathered, "mean": mean}
    return f, [(tf.constant(n),) for n in n_values]

def sparse_gradients():
    params = tf.constant(np.linspace(-1, 1, 30, dtype=np.float32).reshape(10, 3))
    def step(k):
        ids = (tf.range(k) * (RANK + 2) + RANK) % 10
        with tf.GradientTape() as tape:
            tape.watch(params)
            loss = tf.reduce_sum(tf.gather(params, ids) * tf.cast(tf.range(k) + 1, tf.float32)[:, None])
        reduced = tf.distribute.get_replica_context().all_reduce("sum", tape.gradient(loss, params))
        return tf.convert_to_tensor(reduced), tf.cast(tf.shape(reduced.indices)[0], tf.float32)

    @tf.function(input_signature=[tf.TensorSpec([], tf.int32)])
    def f(k):
        k = k * (RANK + 1) % 7  # 0 on every worker, on some, or on none
        def body(i, dense, count):
            d, c = strategy.run(step, args=(k,))
            return i + 1, dense + d, count + c
        _, dense, count = tf.while_loop(lambda i, *_: i < 2, body,
                                        [tf.constant(0), tf.zeros([10, 3]), tf.constant(0.0)])
        return {"dense": dense, "count": count}
    return f, [(tf.constant(k),) for k in (3, 0, 6, 1)]

def packed():
    def step(i):
        ctx = tf.distribute.get_replica_context()
        fi = tf.cast(i, tf.float32)
        a = tf.fill([3], float(RANK + 1)) + fi
        b = tf.reshape(tf.range(10, dtype=tf.float32), [2, 5]) * float(RANK + 1)
        c = tf.fill([7], 0.25 * RANK) - fi
        s = ctx.all_reduce("sum", [a, b, c], options=OPTIONS)
        m = ctx.all_reduce("mean", [b * 2.0, a], options=OPTIONS)
        d = ctx.all_reduce("sum", tf.constant([1.5, 2.5], tf.float64) * float(RANK + 1))
        z = ctx.all_reduce("sum", tf.constant([1, 2, 3]) * (RANK + 1) + i)
        return (tf.reduce_sum(s[0] * [1.0, 2.0, 3.0]) + tf.reduce_sum(s[1] * [[1.0], [-2.0]]) +
                tf.reduce_sum(s[2] * tf.range(7, dtype=tf.float32)),
                tf.reduce_sum(m[0] * [[1.0], [3.0]]) + tf.reduce_sum(m[1] * [1.0, -1.0, 2.0]),
                tf.cast(tf.reduce_sum(d * [1.0, 3.0]), tf.float32),
                tf.cast(tf.reduce_sum(z * [1, 10, 100]), tf.float32))

    @tf.function
    def f():
        def body(i, *sums):
            return (i + 1,) + tuple(x + y for x, y in zip(sums, strategy.run(step, args=(i,))))
        _, *sums = tf.while_loop(lambda i, *_: i < 3, body,
                                 [tf.constant(0)] + [tf.constant(0.0)] * 4)
        return {f"sum {j}": s for j, s in enumerate(sums)}
    return f, [(), ()]

def reused_keys():
    device = strategy.extended.worker_devices[0]
    def reduce(x):
        return tf.raw_ops.CollectiveReduceV2(input=x, group_size=N, group_key=77, instance_key=5,
                                             ordering_token=[], merge_op="Add", final_op="Id")
    def gather(x):
        return tf.raw_ops.CollectiveGatherV2(input=x, group_size=N, group_key=77, instance_key=6,
                                             ordering_token=[])
    @tf.function
    def one(x):
        with tf.device(device):
            return {"reduced": reduce(x * 2.0), "gathered": gather(tf.reshape(x, [4, 1]))}
    @tf.function
    def other(x):
        with tf.device(device):
            return {"reduced": reduce(x - 1.0), "gathered": gather(tf.reshape(x + 1.0, [4, 1]))}
    x = tf.constant(np.arange(4, dtype=np.float32) * (RANK + 1))
    calls = iter((one, other, one, other))
    return lambda x: next(calls)(x), [(x,)] * 4

def keras_fit():
    rng = np.random.default_rng(0)
    ids = rng.integers(0, 20, size=(49, 5)).astype(np.int32)
    y = rng.normal(size=(49, 1)).astype(np.float32)
    options = tf.data.Options()
    options.experimental_distribute.auto_shard_policy = tf.data.experimental.AutoShardPolicy.DATA
    # Global batches of 12: the last holds one example, which worker 0 gets.
    dataset = tf.data.Dataset.from_tensor_slices((ids, y)).batch(12).with_options(options)
    with strategy.scope():
        model = tf.keras.Sequential([tf.keras.Input((5,), dtype=tf.int32),
                                     tf.keras.layers.Embedding(20, 4), tf.keras.layers.Flatten(),
                                     tf.keras.layers.Dense(3, activation="tanh"),
                                     tf.keras.layers.Dense(1)])
        # From NumPy: the device's random initializers need not draw the CPU's numbers.
        init = np.random.RandomState(7)
        model.set_weights([init.uniform(-0.5, 0.5, w.shape).astype(np.float32)
                           for w in model.get_weights()])
        model.compile(optimizer=tf.keras.optimizers.SGD(0.1), loss="mse", steps_per_execution=3)
    first = model.fit(dataset, epochs=2, verbose=0).history["loss"]
    evaluated = model.evaluate(dataset, verbose=0)
    second = model.fit(dataset, epochs=1, verbose=0).history["loss"]
    return {"first": first, "evaluated": [evaluated], "second": second,
            "weights": [w.tolist() for w in model.get_weights()],
            "devices": sorted({v.device for w in model.trainable_weights for v in w.values})}

CASES = {"loop": lambda: loop((3, 0, 5, 1)), "sparse": sparse_gradients, "packed": packed,
         "reused keys": reused_keys}
rows = {}
for mode in MODES:
    with run_mode(mode):
        for case, make in CASES.items():
            f, calls = make()
            for call, args in enumerate(calls):
                out, graphs = call_with_graphs(f, *args)
                rows[f"{mode} {case} {call}"] = {
                    "values": {k: shaped(v) for k, v in out.items()},
                    "devices": sorted({v.device for v in out.values()}),
                    # (element type, device) of each collective; the graphs are partitioned at a
                    # function's first call.
                    "collectives": sorted([tf.as_dtype(n.attr["T"].type).name, n.device]
                                          for g in graphs for n in g.node
                                          if "Collective" in n.op),
                    "clusters": any(n.op == "KaveroCluster" for g in graphs for n in g.node)}
        tf.config.set_soft_device_placement(False)
        rows[f"{mode} fit"] = keras_fit()
print(json.dumps(rows))
"""

_REFERENCE = {}  # by (workers, bytes per pack): TensorFlow's results


def reference(workers, env):
  key = (workers, env["KVU_TEST_BYTES_PER_PACK"])
  if key not in _REFERENCE:
    _REFERENCE[key] = run_cluster(CPU_STRATEGY + PROGRAM, workers=workers, env=env, timeout=400,
                                  prelude=REFERENCE_PRELUDE)
  return _REFERENCE[key]


# The device's element types; the others are reduced between the workers' hosts.
DEVICE_TYPES = ("float32",)


@pytest.mark.parametrize("workers,bytes_per_pack,executor", [(2, 0, False), (3, 16, True)])
def test_changing_shapes_match_tensorflows_own_strategy(workers, bytes_per_pack, executor):
  env = {"KVU_TEST_BYTES_PER_PACK": str(bytes_per_pack)}
  want = reference(workers, env)
  if executor:
    env["KAVERO_USE_COLLECTIVE_EXECUTOR"] = "1"
  got = run_cluster(KVU_STRATEGY + PROGRAM, workers=workers, env=env, timeout=400)
  for rank, (rows, cpu) in enumerate(zip(got, want)):
    kvu = f"/job:worker/replica:0/task:{rank}/device:KVU:0"
    for key, expected in cpu.items():
      case = key[len("reference "):]
      for mode in ("clustered", "unclustered"):
        row, where = rows[f"{mode} {case}"], (rank, mode, case)
        assert row["devices"] == [kvu], (where, row["devices"])
        if case == "fit":
          for part in ("first", "evaluated", "second"):
            np.testing.assert_allclose(row[part], expected[part], rtol=1e-5, atol=1e-6,
                                       err_msg=f"{where} {part}")
          for w, e in zip(row["weights"], expected["weights"]):
            np.testing.assert_allclose(w, e, rtol=1e-5, atol=1e-6, err_msg=str(where))
          continue
        assert sorted(row["values"]) == sorted(expected["values"]), where
        for name, (shape, values) in expected["values"].items():
          assert row["values"][name][0] == shape, (where, name, row["values"][name])
          np.testing.assert_allclose(row["values"][name][1], values, rtol=1e-6, atol=1e-6,
                                     err_msg=f"{where} {name}")
        # TensorFlow's collectives, each one where the device or the hosts reduce its type.
        assert len(row["collectives"]) == len(expected["collectives"]), (where, row)
        for dtype, device in row["collectives"]:
          if dtype in DEVICE_TYPES:
            assert device == kvu, (where, row["collectives"])
      if not case.endswith(" 0") or case == "fit":
        continue
      clustered = [rows[f"{mode} {case}"]["clusters"] for mode in ("clustered", "unclustered")]
      assert clustered[1] is False, (rank, case)
  for rank, rows in enumerate(got):
    # At least one function was clustered with clustering on: the switch took effect.
    assert any(row.get("clusters") for key, row in rows.items() if key.startswith("clustered"))
    # The mirrored variables stay mirrored, bit for bit.
    for mode in ("clustered", "unclustered"):
      assert rows[f"{mode} fit"]["weights"] == got[0][f"{mode} fit"]["weights"], (rank, mode)
