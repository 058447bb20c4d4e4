"""The order of a gather's blocks when the job has a chief. TensorFlow orders a collective group's
members by device name: the chief's block comes first, then the workers' by task. The device's
world gives the chief the last rank, and its gathers put the blocks in rank order: with a chief,
every gather came out rotated (Keras `predict` under the strategy returned the chief's rows
last), with no error.

Each task contributes rows of its own to the raw gathers of both generations, to the strategy's
gather of rows whose count differs between the tasks (it gathers the counts, pads and gathers
again) and to a gather of no rows on one task; NumPy's concatenation in TensorFlow's order is the
reference. Clustering on and off, soft placement off."""
import numpy as np
import pytest

from multiworker import run_cluster

PROGRAM = """
from kavero.distribute import KVUStrategy
strategy = KVUStrategy()
N = strategy.num_replicas_in_sync
KVU = strategy.extended.worker_devices[0]
# This task's place in TensorFlow's order of the group: the chief first.
HAS_CHIEF = os.environ["KVU_TEST_CHIEF"] == "1"
PLACE = 0 if TASK["type"] == "chief" else TASK["index"] + int(HAS_CHIEF)

def mine(rows, columns=2):
    return (tf.reshape(tf.range(rows * columns, dtype=tf.float32), [rows, columns]) +
            100.0 * PLACE)

@tf.function
def raw(keys):
    with tf.device(KVU):
        v2 = tf.raw_ops.CollectiveGatherV2(input=mine(2), group_size=N, group_key=1,
                                           instance_key=keys, ordering_token=[])
        v1 = tf.raw_ops.CollectiveGather(input=mine(1, 3), group_size=N, group_key=2,
                                         instance_key=7, shape=[N, 3])
        return {"V2": v2, "V1": v1}

@tf.function
def strategy_gathers():
    def replica():
        ctx = tf.distribute.get_replica_context()
        return {"uneven": ctx.all_gather(mine(PLACE + 1), axis=0),
                "empty on the last": ctx.all_gather(mine(0 if PLACE == N - 1 else 2), axis=0)}
    return strategy.run(replica)

rows = {}
for mode in ("clustered", "unclustered"):
    with run_mode(mode):
        tf.config.set_soft_device_placement(False)
        for name, out in (("raw", raw(tf.constant(3 if mode == "clustered" else 4))),
                          ("strategy", strategy_gathers())):
            for key, value in out.items():
                rows[f"{mode} {name} {key}"] = [value.device, value.numpy().tolist()]
print(json.dumps(rows))
"""


def mine(place, rows, columns=2):
  return np.arange(rows * columns, dtype=np.float32).reshape(rows, columns) + 100.0 * place


@pytest.mark.parametrize("workers,chief", [(2, True), (1, True), (2, False)])
def test_gathers_put_the_blocks_in_tensorflows_order(workers, chief):
  results = run_cluster(PROGRAM, workers=workers, chief=chief, timeout=240,
                        env={"KVU_TEST_CHIEF": "1" if chief else "0"})
  n = workers + int(chief)
  want = {"raw V2": np.concatenate([mine(p, 2) for p in range(n)]),
          "raw V1": np.concatenate([mine(p, 1, 3) for p in range(n)]),
          "strategy uneven": np.concatenate([mine(p, p + 1) for p in range(n)]),
          "strategy empty on the last": np.concatenate(
              [mine(p, 0 if p == n - 1 else 2) for p in range(n)])}
  for task, rows in enumerate(results):
    assert len(rows) == 2 * len(want), sorted(rows)
    for mode in ("clustered", "unclustered"):
      for case, expected in want.items():
        device, got = rows[f"{mode} {case}"]
        assert device.endswith("device:KVU:0"), (task, mode, case, device)
        np.testing.assert_array_equal(np.array(got, np.float32).reshape(expected.shape),
                                      expected, err_msg=f"{task} {mode} {case}")
