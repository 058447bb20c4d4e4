"""A step that fails on one worker of several while the step also sums on the workers' hosts,
under KVUStrategy with soft placement and the CPU fallback off.

The step is a loop over a distributed dataset inside a tf.function: at every iteration
TensorFlow sums over the workers, on their CPUs (its own collectives, over gRPC), whether each
still has data, then the replica all-reduces its gradient on the device and updates its weights.
A launch fails on one worker (refused at enqueue or failed on its stream; before the all-reduce
or after it, in the update). The failing worker leaves the loop; a peer may have issued its next
iteration's host sum, which waits for the failing worker's part. That peer waited for good, and
so did the failing worker's next call, whose host sum waited for the peer's: the device's end of
the job's collectives did not reach TensorFlow's host collectives.

What each worker must show, against TensorFlow's own MultiWorkerMirroredStrategy on the CPU:
- the calls before the failing one: the CPU's sums and weights, bit for bit alike everywhere;
- the failing call, and every later call, raise on every worker (or, on a peer whose
  collectives all paired before the failure, the failing call ends whole), within the bound;
- the weights on every worker hold the CPU's weights after a whole number of iterations, and
  stay there after the failing call.
"""
import pathlib

import numpy as np
import pytest

from multiworker import CPU_STRATEGY, FAULTED_CALL, REFERENCE_PRELUDE, run_cluster

# The step of both runs. Every worker takes its share of each global batch of 8 rows (the last
# of 4): eight iterations a call. (tf.while_loop: AutoGraph cannot read the source of a program
# run with -c.)
_STEP = """
RANK = TASK["index"]
X = np.random.RandomState(1).uniform(-1, 1, (60, 5)).astype(np.float32)
options = tf.data.Options()
options.experimental_distribute.auto_shard_policy = tf.data.experimental.AutoShardPolicy.DATA
dataset = strategy.experimental_distribute_dataset(
    tf.data.Dataset.from_tensor_slices(X).batch(8).with_options(options))
with strategy.scope():
    w = tf.Variable(np.arange(10, dtype=np.float32).reshape(5, 2) / 10)

def replica(x):
    g = tf.matmul(x, tf.matmul(x, w), transpose_a=True)
    g = tf.distribute.get_replica_context().all_reduce("sum", g)
    w.assign_sub(0.01 * g)
    return tf.reduce_sum(g)
"""

# TensorFlow's own strategy on the CPU: one iteration per call, the weights after each.
REFERENCE = CPU_STRATEGY + _STEP + """
step = tf.function(lambda x: strategy.run(replica, args=(x,)))
calls = []
for call in range({calls}):
    sums, weights = [], []
    for x in dataset:
        sums.append(float(step(x).numpy()))
        weights.append(w.numpy().tolist())
    calls.append({{"sums": sums, "weights": weights}})
print(json.dumps(calls))
"""

PROGRAM = FAULTED_CALL + """
from kavero.distribute import KVUStrategy
strategy = KVUStrategy()
if {clustering!r} == "off":
    os.environ["TF_DISABLE_VORUDE"] = "1"
""" + _STEP + """
@tf.function
def epoch(d):
    it = iter(d)
    def body(more, total):
        element = it.get_next_as_optional()
        return tf.cond(element.has_value(),
                       lambda: (tf.constant(True),
                                total + strategy.run(replica, args=(element.get_value(),))),
                       lambda: (tf.constant(False), total))
    return tf.while_loop(lambda more, total: more, body, [tf.constant(True), tf.constant(0.0)])[1]

rows = []
for call in range({calls}):
    failing = call == {failing_call} and RANK == {failing_rank}
    rows.append(faulted_call(call, {spec!r} if failing else "", lambda: epoch(dataset), w))
print(json.dumps(rows))
"""

CALLS = 3
FAILING_CALL = 1
_ITERATIONS = 8


@pytest.fixture(scope="module")
def reference():
  """Per worker count: TensorFlow's sums and weights after each iteration of each call."""
  found = {}

  def of(workers):
    if workers not in found:
      results = run_cluster(REFERENCE.format(calls=CALLS), workers=workers, timeout=240,
                            prelude=REFERENCE_PRELUDE)
      # Every worker holds the same weights.
      assert all(r == results[0] for r in results), results
      found[workers] = results[0]
    return found[workers]
  return of


# With clustering off each product is a launch of its own: "AssignSub*#2" is the update of the
# second iteration, after its all-reduce; "MatMul*#3" a product of the second iteration, before
# it. With clustering on "#n" counts the call's cluster launches.
# Not a row: a launch failing on its stream after the iteration's all-reduce when the failing
# worker issues no later device collective ("recipe:AssignSub*#2@async" on rank 1 of 2). Its
# peer has nothing on the device that could fail, and its next host sum waits for the failing
# worker's part until the bound (README).


@pytest.mark.parametrize("clustering,spec,failing_rank,workers", [
    ("off", "recipe:AssignSub*#2", 0, 2),
    ("off", "recipe:MatMul*#3@async", 2, 3),
    ("on", "recipe:*#3@async", 1, 2),
    ("on", "recipe:*#4", 0, 3),
])
def test_a_step_failing_on_one_worker_ends_the_hosts_sums_too(reference, clustering, spec,
                                                               failing_rank, workers):
  want = reference(workers)
  assert [len(c["sums"]) for c in want] == [_ITERATIONS] * CALLS, want
  env = {"TF_CPU_RUNTIME_FALLBACK": "off", "TF_PLACER_FALLBACK": "0",
         "KVUSIM_KVCL_TIMEOUT_S": "60"}
  code = PROGRAM.format(tests=str(pathlib.Path(__file__).parent), calls=CALLS,
                        failing_call=FAILING_CALL, failing_rank=failing_rank, spec=spec,
                        clustering=clustering)
  results = run_cluster(code, workers=workers, env=env, timeout=90)
  # The weights after 0, 1, ... whole iterations of the failing call.
  start = want[FAILING_CALL - 1]["weights"][-1]
  whole = [start] + want[FAILING_CALL]["weights"]
  for rank, rows in enumerate(results):
    assert [r["call"] for r in rows] == list(range(CALLS)), rows
    kept = None  # the weights the failing call left
    for row in rows:
      call, where = row["call"], (rank, row)
      ended_whole = (call == FAILING_CALL and rank != failing_rank and "error" not in row)
      if call < FAILING_CALL or ended_whole:
        # A peer whose collectives all paired before the failure ends the call whole.
        assert row["device"].endswith("KVU:0"), where
        np.testing.assert_allclose(row["sum"], sum(want[call]["sums"]), rtol=1e-5,
                                   err_msg=str(where))
        np.testing.assert_allclose(row["w"], want[call]["weights"][-1], rtol=1e-5, atol=1e-6,
                                   err_msg=str(where))
        if ended_whole:
          kept = row["w"]
        continue
      assert "error" in row, where
      if call == FAILING_CALL:
        held = [k for k, weights in enumerate(whole)
                if np.allclose(row["w"], weights, rtol=1e-5, atol=1e-6)]
        assert held, ("the weights hold no whole iteration's value", where)
        assert held[0] < _ITERATIONS, ("a failed call kept all its updates", where)
        kept = row["w"]
        if rank == failing_rank:
          assert row["error"][0] == "InternalError", where
          if spec.endswith("@async"):
            assert row["failed_items"] > 0, ("the launch meant to fail did not", where)
          else:  # refused at enqueue (crvStatusLaunchFailed)
            assert "failed with crvStatus 9" in row["error"][1], where
      else:
        # The job's collectives, the host's among them, ended: nothing pairs steps anew.
        assert row["error"][0] in ("AbortedError", "UnavailableError"), where
        assert row["w"] == kept, ("the weights moved after the failing call", where)
  # The mirrored weights agree bit for bit while the calls are whole.
  for rows in results[1:]:
    assert ([r["w"] for r in rows[:FAILING_CALL]] ==
            [r["w"] for r in results[0][:FAILING_CALL]])
