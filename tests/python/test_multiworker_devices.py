"""Workers of one KVUStrategy job whose hosts differ in their devices: a job where some hosts
have no KVU device ends on every worker, soon and with an error naming the hosts without one,
instead of waiting for good on the devices' handshake; a job where no host has one trains on the
CPU. The hosts without a device are played by KVUSIM_DEVICE_COUNT=0."""
import pytest

from multiworker import PRELUDE, run_cluster

_WITHOUT_DEVICE = """
import json, os
if json.loads(os.environ["TF_CONFIG"])["task"]["index"] in {without}:
    os.environ["KVUSIM_DEVICE_COUNT"] = "0"
"""

_BODY = """
import time
from kavero.distribute import KVUStrategy
tf.config.set_soft_device_placement(True)
started = time.monotonic()
try:
    strategy = KVUStrategy()
except RuntimeError as error:
    print(json.dumps({"error": str(error), "seconds": time.monotonic() - started}))
else:
    with strategy.scope():
        w = tf.Variable([1.0, 2.0, 3.0])
    @tf.function
    def step():
        def replica():
            ctx = tf.distribute.get_replica_context()
            return ctx.all_reduce("sum", w * float(TASK["index"] + 1))
        return strategy.run(replica)
    total = strategy.experimental_local_results(step())[0]
    print(json.dumps({"devices": list(strategy.extended.worker_devices),
                      "w": w.device, "total": total.numpy().tolist()}))
"""


@pytest.mark.parametrize("without", [[1], [0], [1, 2]], ids=["worker1", "worker0", "two_of_three"])
def test_a_job_with_hosts_without_a_device_ends_on_every_worker(without):
    workers = 3 if len(without) > 1 else 2
    results = run_cluster(_BODY, workers=workers, timeout=240,
                          prelude=_WITHOUT_DEVICE.format(without=set(without)) + PRELUDE)
    for result in results:
        assert "error" in result, result
        message = result["error"]
        assert message.startswith(f"KVUStrategy: {len(without)} of {workers} workers have no KVU "
                                  "device: "), message
        for task in range(workers):
            named = f"/job:worker/task:{task} (127.0.0.1:" in message
            assert named == (task in without), (task, message)
        assert message.endswith("Every worker needs one, or none does (then all train on the "
                                "CPU)."), message
        # Refused at once, not after the agreement's timeout.
        assert result["seconds"] < 60, result


def test_a_job_without_any_device_trains_on_the_cpu():
    results = run_cluster(_BODY, workers=2, timeout=240,
                          prelude=_WITHOUT_DEVICE.format(without={0, 1}) + PRELUDE)
    for task, result in enumerate(results):
        assert "error" not in result, result
        assert result["devices"] == [f"/job:worker/replica:0/task:{task}/device:CPU:0"], result
        assert result["w"].endswith(f"/job:worker/replica:0/task:{task}/device:CPU:0"), result
        # Worker 0 adds w * 1, worker 1 w * 2.
        assert result["total"] == [3.0, 6.0, 9.0], result


# ---- a collective that fails on the device says why --------------------------------------------

_DIFFERENT_MODELS = """
from kavero.distribute import KVUStrategy
tf.config.set_soft_device_placement(True)
strategy = KVUStrategy()
size = 128 if TASK["index"] == 0 else 256
try:
    with strategy.scope():
        w = tf.Variable(tf.zeros([size]))
    w.numpy()
    print(json.dumps({"ok": True}))
except tf.errors.OpError as error:
    print(json.dumps({"error": type(error).__name__, "message": error.message}))
"""


def test_a_collective_that_fails_on_the_device_names_its_cause_to_the_caller():
    # Worker 1 has another model: the variables' first broadcast differs in size.
    results = run_cluster(_DIFFERENT_MODELS, workers=2, timeout=240,
                          env={"KVUSIM_KVCL_TIMEOUT_S": "20"})
    for task, result in enumerate(results):
        assert "error" in result, result
        message = result["message"]
        assert "kvclBcast failed on the device: rank " in message, message
        assert "ranks run different collectives: rank " in message, message
        assert "broadcast of 128 elements" in message and "256" in message, message
