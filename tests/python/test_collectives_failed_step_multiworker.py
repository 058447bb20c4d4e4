"""A training step that fails on one worker of several, under KVUStrategy with soft placement and
the CPU fallback off: a product of the step fails on the device (on its stream, or refused at
enqueue) on that worker only, before the gradient's all-reduce, in a step of one iteration or in
the n-th iteration of a loop of them; or a check of the gradient on the host fails there.

The workers pair their collectives by the order in which they issue them. When the failing
worker's step ended before it issued its all-reduce, its next step's all-reduce paired with the
peers' still pending one: the peers' failed step returned success with a sum of two different
steps, and every later step on every worker summed the wrong steps. TensorFlow's own strategy on
the CPU leaves the peers waiting for good in this case (measured: past 200 s), so it gives no
values to compare with; the sums and weights of the steps before the failure come from NumPy.

What each worker must show:
- the steps before the failing one: NumPy's sums on the device, the same weights everywhere;
- the failing step raises on every worker (never success), within the harness's bound;
- every later step raises too (the world's collectives ended; none pairs steps anew);
- the weights on every worker stay as the last whole step left them.
"""
import pathlib

import numpy as np
import pytest

from multiworker import FAULTED_CALL, run_cluster

PROGRAM = FAULTED_CALL + """
from kavero.distribute import KVUStrategy
strategy = KVUStrategy()
RANK = TASK["index"]

with strategy.scope():
    w = tf.Variable(np.arange(6, dtype=np.float32).reshape(3, 2) / 10)

def replica(x, scale):
    g = tf.matmul(x, tf.matmul(x, w), transpose_a=True)
    if {spec!r} == "host":  # a check on the host fails the step: the device sees no failure
        with tf.device("/device:CPU:0"):
            g = tf.debugging.check_numerics(g * scale, "the gradient")
    g = tf.distribute.get_replica_context().all_reduce("sum", g)
    with tf.control_dependencies([w.assign_sub(0.01 * g)]):
        return tf.reduce_sum(g)

@tf.function
def step(x, scale):
    # The loop runs around strategy.run, as Keras' loop of steps does.
    # (tf.while_loop: AutoGraph cannot read the source of a program run with -c.)
    return tf.while_loop(lambda i, total: i < {iterations},
                         lambda i, total: (i + 1, total + strategy.run(replica, args=(x, scale))),
                         [tf.constant(0), tf.constant(0.0)])[1]

rows = []
for call in range({calls}):
    failing = call == {failing_call} and RANK == {failing_rank}
    x = tf.constant(np.random.RandomState(10 * RANK + call).uniform(-1, 1, (4, 3)), tf.float32)
    scale = tf.constant(np.inf if failing else 1.0, tf.float32)
    rows.append(faulted_call(call, {spec!r} if failing and {spec!r} != "host" else "",
                             lambda: step(x, scale), w))
print(json.dumps(rows))
"""

CALLS = 5
FAILING_CALL = 2


def numpy_steps(workers, iterations):
  """Each step's sum and the weights after every whole iteration, as NumPy computes them: after
  step k, weights[(k + 1) * iterations]."""
  weights = [np.arange(6, dtype=np.float32).reshape(3, 2) / 10]
  sums = []
  for call in range(CALLS):
    total = 0.0
    for _ in range(iterations):
      g = np.zeros((3, 2), np.float32)
      for rank in range(workers):
        x = np.random.RandomState(10 * rank + call).uniform(-1, 1, (4, 3)).astype(np.float32)
        g += x.T @ (x @ weights[-1])
      total += float(g.sum())
      weights.append(weights[-1] - 0.01 * g)
    sums.append(total)
  return sums, weights


# Each product of the step is a launch of its own with clustering off: "#3" is the first product of
# the second iteration. With clustering on, "#n" counts the step's cluster launches.
@pytest.mark.parametrize("clustering,spec,failing_rank,workers,iterations", [
    ("off", "recipe:MatMul*#1@async", 1, 2, 1),
    ("off", "recipe:MatMul*#1", 0, 2, 1),
    ("off", "recipe:MatMul*#2@async", 2, 3, 1),
    ("on", "recipe:*#1@async", 1, 2, 1),
    ("on", "recipe:*#1", 0, 3, 1),
    ("off", "recipe:MatMul*#3@async", 1, 2, 3),
    ("off", "recipe:MatMul*#6", 0, 3, 3),
    ("on", "recipe:*#2@async", 1, 2, 3),
    ("on", "recipe:*#3", 2, 3, 3),
    ("off", "host", 1, 2, 1),
    ("on", "host", 0, 3, 3),
])
def test_a_step_failing_on_one_worker_fails_on_every_worker(clustering, spec, failing_rank,
                                                             workers, iterations):
  env = {"TF_CPU_RUNTIME_FALLBACK": "off", "KVUSIM_KVCL_TIMEOUT_S": "60"}
  if clustering == "off":
    env["TF_DISABLE_VORUDE"] = "1"
  code = PROGRAM.format(tests=str(pathlib.Path(__file__).parent), calls=CALLS,
                        failing_call=FAILING_CALL, failing_rank=failing_rank, spec=spec,
                        iterations=iterations)
  results = run_cluster(code, workers=workers, env=env, timeout=300)
  sums, weights = numpy_steps(workers, iterations)
  for rank, rows in enumerate(results):
    kept = None  # which whole iteration's weights the failing step left
    for row in rows:
      call = row["call"]
      where = (rank, row)
      whole = call < FAILING_CALL
      if call == FAILING_CALL and rank != failing_rank and "error" not in row:
        # A peer whose all-reduce got the failing worker's contribution before the failure
        # (a launch after it failed) ends the step as a whole one.
        whole = True
        kept = (call + 1) * iterations
      if whole:
        assert row["device"].endswith("KVU:0"), where
        np.testing.assert_allclose(row["sum"], sums[call], rtol=1e-5, err_msg=str(where))
        np.testing.assert_allclose(row["w"], weights[(call + 1) * iterations], rtol=1e-5,
                                   atol=1e-6, err_msg=str(where))
        continue
      # The failing step (on the failing worker, and on a peer that did not end it) and every
      # one after it: an error, the weights as the last whole iteration left them (with the
      # fallback off a failed step is not undone as a whole: the iterations whose all-reduce
      # ended on every worker keep their updates), the same after every later step.
      assert "error" in row, where
      first = FAILING_CALL * iterations
      held = [k for k in range(first, first + iterations + 1)
              if np.allclose(row["w"], weights[k], rtol=1e-5, atol=1e-6)]
      assert held, ("the weights hold no whole iteration's value", where)
      assert kept in (None, held[-1]), ("the weights moved after the failing step", where)
      if call == FAILING_CALL:
        assert held[0] < first + iterations, ("a failed step kept all its updates", where)
      kept = held[-1]
      if call == FAILING_CALL and rank == failing_rank and spec == "host":
        assert row["error"][0] == "InvalidArgumentError", where
        assert "the gradient : Tensor had Inf values" in row["error"][1], where
      elif call == FAILING_CALL and rank == failing_rank:
        assert row["error"][0] == "InternalError", where
        if spec.endswith("@async"):
          assert row["failed_items"] > 0, ("the product meant to fail did not", where)
        else:  # refused at enqueue (crvStatusLaunchFailed)
          assert "failed with crvStatus 9" in row["error"][1], where
      if call > FAILING_CALL and rank == failing_rank:
        assert row["error"][0] == "AbortedError", where
        assert "ended when an op of a step on this worker failed" in row["error"][1], where
  # The mirrored weights agree bit for bit while the steps are whole.
  for rows in results[1:]:
    assert ([r["w"] for r in rows[:FAILING_CALL]] ==
            [r["w"] for r in results[0][:FAILING_CALL]])
