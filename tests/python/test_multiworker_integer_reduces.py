"""All-reduces of element types the device's collectives do not take, under KVUStrategy on two
workers with soft placement and the placer fallback off: TensorFlow's own input pipeline sums an
int64 count of the replicas that still have data on every step of a distributed dataset (Keras'
`fit` over any tf.data input), and a replica function may reduce integers of its own. They go
through the workers' host collectives; without that, `fit` was refused at placement
("CollectiveReduceV2 ... no supported kernel for KVU devices", T=DT_INT64) unless the placer's
fallback moved the node to the CPU."""
import pathlib

import numpy as np
import pytest

from multiworker import run_cluster

# TensorFlow alone: no plug-in, its own strategy on the CPU.
_REFERENCE_PRELUDE = """
import json, os, sys
import numpy as np
import tensorflow as tf
tf.config.set_soft_device_placement(False)
TASK = json.loads(os.environ["TF_CONFIG"])["task"]
strategy = tf.distribute.MultiWorkerMirroredStrategy()
launches = lambda: 0
"""

_KVU_STRATEGY = """
sys.path.insert(0, {tests!r})
from kvu_counters import device_counters
from kavero.distribute import KVUStrategy
strategy = KVUStrategy()
launches = lambda: device_counters(sys.argv[2]).launches
"""

# An embedding fed with int32 ids (its sparse gradient gathers int32 indices on the device), 40
# examples in global batches of 16: the last one is partial, 4 examples on each worker.
_PROGRAM = """
RANK = TASK["index"]
rng = np.random.RandomState(0)
ids = rng.randint(0, 50, (40, 6)).astype(np.int32)
labels = rng.randint(0, 2, (40,)).astype(np.int32)
options = tf.data.Options()
options.experimental_distribute.auto_shard_policy = tf.data.experimental.AutoShardPolicy.DATA
dataset = tf.data.Dataset.from_tensor_slices((ids, labels)).batch(16).with_options(options)
with strategy.scope():
    model = tf.keras.Sequential([
        tf.keras.Input((6,), dtype=tf.int32), tf.keras.layers.Embedding(50, 4),
        tf.keras.layers.GlobalAveragePooling1D(), tf.keras.layers.Dense(2)])
    # From NumPy: the device's random initializers need not draw the CPU's numbers.
    init = np.random.RandomState(7)
    model.set_weights([init.uniform(-0.5, 0.5, w.shape).astype(np.float32)
                       for w in model.get_weights()])
    model.compile(optimizer=tf.keras.optimizers.Adam(0.01), steps_per_execution=2,
                  loss=tf.keras.losses.SparseCategoricalCrossentropy(from_logits=True))
start = launches()
history = model.fit(dataset, epochs=2, verbose=0)
fit_launches = launches() - start

# A replica function's own reductions, integers between floats (TensorFlow's own all-reduce packs
# one call's values together, so each type has a call of its own), and a per-replica int64 summed
# by the strategy.
@tf.function
def reduces():
    def replica():
        ctx = tf.distribute.get_replica_context()
        r = tf.cast(RANK, tf.int64)
        mixed = {"int32": ctx.all_reduce("sum", tf.constant([1, 2, 3]) * (RANK + 1)),
                 "float32": ctx.all_reduce("sum", tf.constant([0.5, 1.5]) * float(RANK + 1)),
                 "int64": ctx.all_reduce("sum", tf.constant([0, 7], tf.int64) + 2 * r)}
        return mixed, r + 10, 3 * r + 1
    mixed, per_replica, other = strategy.run(replica)
    batched = strategy.extended.batch_reduce_to("sum", [(per_replica, per_replica),
                                                        (other, other)])
    batched = [strategy.experimental_local_results(b)[0] for b in batched]
    return mixed, strategy.reduce("sum", per_replica, axis=None), batched

mixed, total, batched = reduces()
print(json.dumps({
    "loss": history.history["loss"], "fit_launches": fit_launches,
    "weights": [w.tolist() for w in model.get_weights()],
    "devices": sorted({v.device for w in model.weights for v in w.values}),
    "mixed": {k: [v.dtype.name, v.numpy().tolist()] for k, v in mixed.items()},
    "mixed_device": mixed["float32"].device,
    "total": [total.dtype.name, int(total)],
    "batched": [[b.dtype.name, b.numpy().tolist()] for b in batched]}))
"""

_WANT_REDUCES = {
    "mixed": {"int32": ["int32", [3, 6, 9]], "float32": ["float32", [1.5, 4.5]],
              "int64": ["int64", [2, 16]]},
    "total": ["int64", 21], "batched": [["int64", 21], ["int64", 5]]}


@pytest.mark.parametrize("clustering", ["on", "off"])
def test_fit_and_integer_reduces_under_kvu_strategy_equal_tensorflows_own(clustering):
  env = {"TF_PLACER_FALLBACK": "0"}
  if clustering == "off":
    env["TF_DISABLE_VORUDE"] = "1"
  want = run_cluster(_PROGRAM, workers=2, env=env, timeout=400,
                     prelude=_REFERENCE_PRELUDE)
  got = run_cluster(_KVU_STRATEGY.format(tests=str(pathlib.Path(__file__).resolve().parent)) +
                    _PROGRAM, workers=2, env=env, timeout=400)
  for task, (kvu, cpu) in enumerate(zip(got, want)):
    assert kvu["devices"] == [f"/job:worker/replica:0/task:{task}/device:KVU:0"], kvu["devices"]
    assert kvu["fit_launches"] > 0
    np.testing.assert_allclose(kvu["loss"], cpu["loss"], rtol=1e-5)
    for k, c in zip(kvu["weights"], cpu["weights"]):
      np.testing.assert_allclose(np.array(k), np.array(c), rtol=1e-5, atol=1e-6)
    assert kvu["mixed_device"].endswith(f"task:{task}/device:KVU:0"), kvu["mixed_device"]
    for result in (kvu, cpu):
      assert {k: result[k] for k in _WANT_REDUCES} == _WANT_REDUCES, result
  # One model: both workers hold the same bits.
  assert got[0]["weights"] == got[1]["weights"]
