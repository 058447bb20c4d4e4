"""A device collective whose tensor is empty on one worker but not on the others (an all-reduce of
per-example values when the last batch leaves a worker without examples, a gather of rows one
worker lacks): TensorFlow's own strategy on the CPU refuses it on every worker ("Shape mismatch in
the collective instance"). The device pairs the workers' collectives by the order in which each
issues them; the empty worker skipped its collective, so the peers' one paired with its next one:
a sum of two different collectives returned as success, and every later collective off by one.

Every worker must refuse the step, naming the collectives that differ: the empty worker too, whose
empty result no consumer reads, and the collective that follows in the step never returns a
value."""
import pytest

from multiworker import run_cluster

PROGRAM = """
from kavero.distribute import KVUStrategy
strategy = KVUStrategy()
RANK = TASK["index"]
N = strategy.num_replicas_in_sync
KVU = "/device:KVU:0"
KIND, EMPTY = os.environ["KVU_TEST_KIND"], int(os.environ["KVU_TEST_EMPTY_RANK"])
FOLLOWED = os.environ["KVU_TEST_FOLLOWED"] == "1"

def first(rows):
    if KIND == "all-reduce":
        return tf.raw_ops.CollectiveReduceV2(input=tf.ones([rows]), group_size=N, group_key=1,
                                             instance_key=1, ordering_token=[], merge_op="Add",
                                             final_op="Id")
    if KIND == "all-gather":
        return tf.raw_ops.CollectiveGatherV2(input=tf.ones([rows, 1]), group_size=N, group_key=1,
                                             instance_key=1, ordering_token=[])
    # The receivers name the shape; the sender's tensor is the one of the empty worker's size.
    if RANK == 0:
        return tf.raw_ops.CollectiveBcastSendV2(input=tf.ones([rows]), group_size=N, group_key=1,
                                                instance_key=1)
    return tf.raw_ops.CollectiveBcastRecvV2(shape=[rows], group_size=N, group_key=1,
                                            instance_key=1, T=tf.float32)

@tf.function
def step(rows, y):
    with tf.device(KVU):
        a = first(rows)
        if not FOLLOWED:
            return a, tf.zeros([1])
        # One element on every worker, as the peers' first collective: paired crosswise, the
        # headers would agree.
        with tf.control_dependencies([a]):
            b = tf.raw_ops.CollectiveReduceV2(input=y, group_size=N, group_key=1, instance_key=2,
                                              ordering_token=[], merge_op="Add", final_op="Id")
        return a, b

row = {}
try:
    a, b = step(tf.constant(0 if RANK == EMPTY else 1), tf.constant([10.0 * (RANK + 1)]))
    row = {"a": a.numpy().tolist(), "b": b.numpy().tolist(), "device": b.device}
except tf.errors.OpError as e:
    # Without the traceback of where TensorFlow's nodes were defined.
    row["error"] = [type(e).__name__, " ".join(
        line.strip() for line in e.message.splitlines() if not line.startswith("    "))[:3000]]
print(json.dumps(row))
"""


# followed: another collective comes after it in the step; else the empty worker's op has no
# result that a consumer reads, and must still report the collective's failure.
@pytest.mark.parametrize("kind,workers,empty_rank,followed,env", [
    ("all-reduce", 2, 1, True, {}),
    ("all-reduce", 3, 0, True, {}),
    ("all-reduce", 2, 0, True, {"TF_DISABLE_VORUDE": "1"}),
    ("all-reduce", 3, 2, False, {}),
    ("all-gather", 2, 1, True, {}),
    ("all-gather", 3, 2, True, {"TF_DISABLE_VORUDE": "1"}),
    ("all-gather", 2, 0, False, {}),
    ("broadcast", 2, 0, True, {}),
    ("broadcast", 3, 1, True, {}),
    ("broadcast", 2, 1, False, {"TF_DISABLE_VORUDE": "1"}),
])
def test_a_collective_empty_on_one_worker_fails_on_every_worker(kind, workers, empty_rank,
                                                                 followed, env):
  env = dict(env, KVU_TEST_KIND=kind, KVU_TEST_EMPTY_RANK=str(empty_rank),
             KVU_TEST_FOLLOWED="1" if followed else "0", KVUSIM_KVCL_TIMEOUT_S="30")
  results = run_cluster(PROGRAM, workers=workers, env=env, timeout=120)
  # The stand-in's names: "all-reduce", "all-gather", "broadcast". The first collective fails
  # on every worker (the one after it only reports that); a worker that met the mismatch says
  # so, one that met only its end sees the peer leave the collective.
  mismatches = []
  for rank, row in enumerate(results):
    assert "error" in row, (rank, row)
    name, message = row["error"]
    assert name == "InternalError", (rank, row)
    assert f"failed on the device: rank {rank} of {workers}: {kind} failed (" in message, (rank,
                                                                                           row)
    if "ranks run different collectives" in message:
      mismatches.append(message)
  assert mismatches, results
  for message in mismatches:
    assert f"runs {kind} of 0 elements" in message and f"runs {kind} of 1 elements" in message, (
        message)
