"""Collectives across worker processes on 127.0.0.1: the device's kernels against the same ops on
the workers' CPUs, their refusals, the executor road, the graph passes in dumps, and Keras
training under KVUStrategy against one process on the global batch."""
import glob
import os

import numpy as np
import pytest

from multiworker import run_cluster

STRATEGY = """
from kavero.distribute import KVUStrategy
strategy = KVUStrategy()
RANK = TASK["index"]
N = strategy.num_replicas_in_sync
KVU, CPU = "/device:KVU:0", "/device:CPU:0"
from tensorflow.python.eager import context, execute

def run(op, inputs, attrs, device):
    with tf.device(device):
        return execute.execute(op, 1, inputs=inputs, attrs=attrs, ctx=context.context())[0]

def refusal(fn):
    try:
        fn()
    except tf.errors.OpError as e:
        return [type(e).__name__, e.message.split(" [Op:")[0]]
    return None

KEYS = {"instance": 1000}
def next_instance():
    KEYS["instance"] += 1
    return KEYS["instance"]

def data(rank, dtype, n=7):
    x = (np.arange(n, dtype=np.float64) * (rank + 1) - 3 * rank).astype(np.float32)
    return tf.cast(tf.constant(x), dtype)
"""

REDUCE_TABLE = """
rows = []
for dtype in (tf.float32, tf.bfloat16):
    for merge in ("Add", "Min", "Max"):
        for final in ("Id", "Div"):
            x = data(RANK, dtype)
            got = {}
            for device in (KVU, CPU):
                with tf.device(device):
                    v1 = tf.raw_ops.CollectiveReduce(
                        input=x, group_size=N, group_key=7 if device == KVU else 107,
                        instance_key=next_instance(), merge_op=merge, final_op=final,
                        subdiv_offsets=[0])
                    v2 = tf.raw_ops.CollectiveReduceV2(
                        input=x, group_size=N, group_key=8 if device == KVU else 108,
                        instance_key=next_instance(), ordering_token=[], merge_op=merge,
                        final_op=final)
                got[device] = (v1, v2)
            for version, (kvu, cpu) in enumerate(zip(got[KVU], got[CPU]), start=1):
                rows.append({"case": f"V{version} {merge} {final} {dtype.name}",
                             "device": kvu.device,
                             "kvu": tf.cast(kvu, tf.float32).numpy().tolist(),
                             "cpu": tf.cast(cpu, tf.float32).numpy().tolist()})
# The third generation draws its group from a communicator resource; NumPy is the reference.
with tf.device(KVU):
    group = tf.raw_ops.CollectiveInitializeCommunicator(group_key=9, rank=RANK, group_size=N)
for dtype in (tf.float32, tf.bfloat16):
    for reduction, combine in (("Add", np.sum), ("Min", np.min), ("Max", np.max)):
        with tf.device(KVU):
            v3 = tf.raw_ops.CollectiveReduceV3(input=data(RANK, dtype), communicator=group,
                                               group_assignment=tf.zeros([0], tf.int32),
                                               reduction=reduction)
        want = combine([tf.cast(data(r, dtype), tf.float32).numpy() for r in range(N)], axis=0)
        rows.append({"case": f"V3 {reduction} {dtype.name}", "device": v3.device,
                     "kvu": tf.cast(v3, tf.float32).numpy().tolist(),
                     "cpu": tf.cast(tf.cast(want, dtype), tf.float32).numpy().tolist()})
print(json.dumps(rows))
"""


@pytest.mark.parametrize("workers", [2, 3])
def test_reduce_table_matches_the_cpu(workers):
  results = run_cluster(STRATEGY + REDUCE_TABLE, workers=workers)
  for rows in results:
    assert len(rows) == 30
    for row in rows:
      assert "KVU" in row["device"], row
      assert row["kvu"] == row["cpu"], row
  # The same bits on every worker.
  assert [(r["case"], r["kvu"]) for r in results[0]] == [(r["case"], r["kvu"]) for r in results[-1]]


BROADCAST_GATHER = """
rows = []
specials = {tf.float32: [0.0, -0.0, float("nan"), 3.5, -1e30],
            tf.bfloat16: [0.0, -0.0, 2.5, -7.0, 1e20],
            tf.int32: [0, -1, 2**31 - 1, -2**31, 5],
            tf.int64: [0, -1, 2**62 + 3, -2**40, 5]}
for dtype, values in specials.items():
    source = tf.constant(values, dtype) if RANK == 0 else tf.zeros([5], dtype)
    for version in (1, 2):
        got = {}
        # TensorFlow's ops take no bfloat16: the device's own ops do, and the sender's bytes are
        # the reference.
        for device in ((KVU,) if dtype == tf.bfloat16 else (KVU, CPU)):
            prefix = "Kvu" if dtype == tf.bfloat16 else ""
            key = 11 if device == KVU else 111
            if version == 1:
                attrs = ("T", dtype.as_datatype_enum, "group_size", N, "group_key", key,
                         "instance_key", next_instance(), "shape", [5])
                if RANK == 0:
                    out = run(prefix + "CollectiveBcastSend", [source], attrs, device)
                else:
                    out = run(prefix + "CollectiveBcastRecv", [], attrs, device)
            else:
                keys = [tf.constant(N), tf.constant(key), tf.constant(next_instance())]
                if RANK == 0:
                    out = run(prefix + "CollectiveBcastSendV2", [source] + keys,
                              ("T", dtype.as_datatype_enum), device)
                else:
                    out = run(prefix + "CollectiveBcastRecvV2", keys + [tf.constant([5])],
                              ("T", dtype.as_datatype_enum, "Tshape", tf.int32.as_datatype_enum),
                              device)
            got[device] = out
        if dtype == tf.bfloat16:
            got[CPU] = tf.constant(values, dtype)
        rows.append({"case": f"bcast V{version} {dtype.name}", "device": got[KVU].device,
                     "kvu": got[KVU].numpy().tobytes().hex(),
                     "cpu": got[CPU].numpy().tobytes().hex()})
    for version in (1, 2):
        # Each rank contributes its own row.
        x = tf.reshape(tf.constant(values, dtype)[RANK % 2 * 2: RANK % 2 * 2 + 2], [1, 2])
        got = {}
        for device in ((KVU,) if dtype == tf.bfloat16 else (KVU, CPU)):
            prefix = "Kvu" if dtype == tf.bfloat16 else ""
            key = 12 if device == KVU else 112
            if version == 1:
                got[device] = run(prefix + "CollectiveGather", [x],
                                  ("T", dtype.as_datatype_enum, "group_size", N, "group_key", key,
                                   "instance_key", next_instance(), "shape", [N, 2]), device)
            else:
                got[device] = run(prefix + "CollectiveGatherV2",
                                  [x, tf.constant(N), tf.constant(key),
                                   tf.constant(next_instance())],
                                  ("T", dtype.as_datatype_enum, "Nordering_token", 0), device)
        if dtype == tf.bfloat16:
            got[CPU] = tf.reshape(tf.constant(values, dtype)[:2 * N], [N, 2])
        rows.append({"case": f"gather V{version} {dtype.name}", "device": got[KVU].device,
                     "kvu": got[KVU].numpy().tobytes().hex(),
                     "cpu": got[CPU].numpy().tobytes().hex()})
print(json.dumps(rows))
"""


def test_broadcast_and_gather_move_bits_unchanged():
  results = run_cluster(STRATEGY + BROADCAST_GATHER, workers=2)
  for rows in results:
    assert len(rows) == 16
    for row in rows:
      assert "KVU" in row["device"], row
      assert row["kvu"] == row["cpu"], row
  assert [(r["case"], r["kvu"]) for r in results[0]] == [(r["case"], r["kvu"]) for r in results[1]]


REFUSALS = """
rows = {}
x = data(RANK, tf.float32)
def reduce(group_size):
    with tf.device(KVU):
        return tf.raw_ops.CollectiveReduceV2(input=x, group_size=group_size, group_key=3,
                                             instance_key=next_instance(), ordering_token=[],
                                             merge_op="Add", final_op="Id")
def gather(group_size):
    with tf.device(KVU):
        return tf.raw_ops.CollectiveGatherV2(input=tf.reshape(x, [7, 1]), group_size=group_size,
                                             group_key=3, instance_key=next_instance(),
                                             ordering_token=[])
rows["reduce_1"] = refusal(lambda: reduce(1))
rows["gather_1"] = refusal(lambda: gather(1))
rows["gather_0"] = refusal(lambda: gather(0))
rows["again"] = refusal(lambda: run("CollectiveCommHandshakeProducer", [], (), KVU))
# The worker leader (rank 0) may not receive, the others may not send.
def wrong_side():
    with tf.device(KVU):
        if RANK == 0:
            tf.raw_ops.CollectiveBcastRecvV2(group_size=N, group_key=4,
                                             instance_key=next_instance(), shape=[7],
                                             T=tf.float32)
        else:
            tf.raw_ops.CollectiveBcastSendV2(input=x, group_size=N, group_key=4,
                                             instance_key=next_instance())
rows["wrong_side"] = refusal(wrong_side)
# Still usable afterwards.
rows["after"] = reduce(N).numpy().tolist()
print(json.dumps(rows))
"""


def test_refusals_reach_every_rank_as_op_errors():
  results = run_cluster(STRATEGY + REFUSALS, workers=2)
  whole_world = ("collective groups other than the whole world are not supported: "
                 "group_size 1, world size 2")
  for rank, rows in enumerate(results):
    assert rows["reduce_1"] == ["UnimplementedError", whole_world]
    assert rows["gather_1"] == ["UnimplementedError", whole_world]
    assert rows["gather_0"] == ["InvalidArgumentError",
                                "group_size must be positive integer but got 0"]
    assert rows["again"] == ["FailedPreconditionError", "Communicator already initialized."]
    device = f"/job:worker/replica:0/task:{rank}/device:KVU:0"
    if rank == 0:
      assert rows["wrong_side"] == [
          "FailedPreconditionError",
          f"Broadcast Receive invoked for a worker '{device}' with rank 0, who is a worker "
          "leader. Only non-leader workers may Broadcast Receive."]
    else:
      assert rows["wrong_side"] == [
          "FailedPreconditionError",
          f"Broadcast Send invoked for a worker '{device}' with rank {rank}, who is not a "
          "worker leader. Only a worker leader may Broadcast Send."]
    x = [np.arange(7, dtype=np.float32) * (r + 1) - 3 * r for r in range(2)]
    assert rows["after"] == (x[0] + x[1]).tolist()


EXECUTOR = """
rows = {}
for merge, final in (("Max", "Id"), ("Add", "Div")):
    with tf.device(KVU):
        y = tf.raw_ops.CollectiveReduceV2(input=data(RANK, tf.float32), group_size=N,
                                          group_key=21, instance_key=next_instance(),
                                          ordering_token=[], merge_op=merge, final_op=final)
    rows[merge + final] = [y.device, y.numpy().tolist()]
print(json.dumps(rows))
"""


def test_executor_road_applies_merge_and_final_ops():
  results = run_cluster(STRATEGY + EXECUTOR, workers=2,
                        env={"KAVERO_USE_COLLECTIVE_EXECUTOR": "1"})
  x = [np.arange(7, dtype=np.float32) * (r + 1) - 3 * r for r in range(2)]
  for rows in results:
    assert "KVU" in rows["MaxId"][0]
    assert rows["MaxId"][1] == np.maximum(x[0], x[1]).tolist()
    assert rows["AddDiv"][1] == ((x[0] + x[1]) / 2).tolist()


FIT = """
import tensorflow as tf
tf.keras.utils.set_random_seed(1)
rng = np.random.default_rng(0)
features = rng.normal(size=(66, 8)).astype(np.float32)
labels = rng.normal(size=(66, 1)).astype(np.float32)
init = [rng.normal(size=(8, 16)).astype(np.float32) * 0.3, np.zeros(16, np.float32),
        rng.normal(size=(16, 1)).astype(np.float32) * 0.3, np.zeros(1, np.float32)]

def model():
    m = tf.keras.Sequential([tf.keras.layers.Dense(16, activation="tanh", input_shape=(8,)),
                             tf.keras.layers.Dense(1)])
    m.set_weights(init)
    m.compile(optimizer=tf.keras.optimizers.SGD(0.1), loss="mse")
    return m

# One step per epoch over the whole set: the global batch holds every example, split evenly over
# two or three workers (Keras scales each replica's loss by its own batch).
options = tf.data.Options()
options.experimental_distribute.auto_shard_policy = tf.data.experimental.AutoShardPolicy.DATA
dataset = tf.data.Dataset.from_tensor_slices((features, labels)).batch(66).with_options(options)
with strategy.scope():
    distributed = model()
distributed.fit(dataset, epochs=3, verbose=0)
devices = sorted({v.device for w in distributed.trainable_weights for v in w.values})
with tf.device(CPU):
    single = model()
    single.fit(tf.data.Dataset.from_tensor_slices((features, labels)).batch(66), epochs=3,
               verbose=0)
print(json.dumps({"devices": devices,
                  "weights": [w.tolist() for w in distributed.get_weights()],
                  "single": [w.tolist() for w in single.get_weights()]}))
"""


@pytest.mark.parametrize("chief", [False, True])
def test_keras_fit_under_kvu_strategy_matches_one_process(chief):
  code = STRATEGY + "tf.config.set_soft_device_placement(False)\n" + FIT
  results = run_cluster(code, workers=2, chief=chief, timeout=400)
  for result in results:
    assert result["devices"] and all("KVU" in d for d in result["devices"]), result["devices"]
    for got, want in zip(result["weights"], result["single"]):
      np.testing.assert_allclose(np.array(got), np.array(want), atol=1e-5)
  for result in results[1:]:
    assert result["weights"] == results[0]["weights"]


# Inside tf.function, with auto-clustering on and off: the device's collectives against the same
# functions on the workers' CPUs, a gradient computed on the device and averaged over the workers
# among them. Each category has a function of its own.
IN_FUNCTIONS = """
import itertools
from tensorflow.python.eager import context as eager

def reduces(device, keys):
    @tf.function
    def f(x, w):
        with tf.device(device):
            with tf.GradientTape() as tape:
                tape.watch(w)
                loss = tf.reduce_sum(tf.tanh(x * w) ** 2)
            out = {"grad mean": tf.raw_ops.CollectiveReduceV2(
                input=tape.gradient(loss, w), group_size=N, group_key=next(keys),
                instance_key=next(keys), ordering_token=[], merge_op="Add", final_op="Div")}
            for dtype in (tf.float32, tf.bfloat16):
                for merge, final in (("Add", "Id"), ("Max", "Id"), ("Min", "Div"), ("Add", "Div")):
                    xd = tf.cast(x, dtype)
                    out[f"V1 {merge} {final} {dtype.name}"] = tf.raw_ops.CollectiveReduce(
                        input=xd, group_size=N, group_key=next(keys), instance_key=next(keys),
                        merge_op=merge, final_op=final, subdiv_offsets=[0])
                    out[f"V2 {merge} {final} {dtype.name}"] = tf.raw_ops.CollectiveReduceV2(
                        input=xd, group_size=N, group_key=next(keys), instance_key=next(keys),
                        ordering_token=[], merge_op=merge, final_op=final)
        return out
    return f

# Four gathers of one size: nothing orders them but the device's passes, and each worker's
# executor would otherwise run them in an order of its own (pairing one gather's rows with
# another's).
def gathers(device, keys):
    @tf.function
    def f(x, w):
        with tf.device(device):
            return {f"gather V2 #{k}": tf.raw_ops.CollectiveGatherV2(
                input=tf.reshape(x * w + k, [7, 1]), group_size=N, group_key=next(keys),
                instance_key=next(keys), ordering_token=[]) for k in range(4)}
    return f

# The sender's input is a temporary of the function: TensorFlow forwards it to the output.
def broadcasts(device, keys):
    @tf.function
    def f(x, w):
        with tf.device(device):
            v1 = dict(group_size=N, group_key=next(keys), instance_key=next(keys), shape=[7])
            v2 = dict(group_size=N, group_key=next(keys), instance_key=next(keys))
            if RANK == 0:
                return {"bcast V1": tf.raw_ops.CollectiveBcastSend(input=x * w, **v1),
                        "bcast V2": tf.raw_ops.CollectiveBcastSendV2(input=x - w, **v2)}
            return {"bcast V1": tf.raw_ops.CollectiveBcastRecv(T=tf.float32, **v1),
                    "bcast V2": tf.raw_ops.CollectiveBcastRecvV2(shape=[7], T=tf.float32, **v2)}
    return f

x = data(RANK, tf.float32)
# Small weights keep tanh off its flat ends, where 1 - tanh^2 would magnify an ulp of tanh.
w = tf.constant(np.linspace(-0.1, 0.12, 7, dtype=np.float32))
# Group and instance keys: fresh ones for every collective of every function (TensorFlow's CPU
# collectives keep an instance key's type for the life of the process), the same on every worker.
keys = itertools.count(5000)
rows = {}
for mode in ("clustered", "unclustered"):
    if mode == "unclustered":
        os.environ["TF_DISABLE_VORUDE"] = "1"
    try:
        for make in (reduces, gathers, broadcasts):
            got = {}
            for device in (KVU, CPU):
                eager.context().enable_run_metadata()
                try:
                    out = make(device, keys)(x, w)
                    graphs = eager.context().export_run_metadata().partition_graphs
                finally:
                    eager.context().disable_run_metadata()
                got[device] = (out, {n.op for g in graphs for n in g.node})
            for case in got[KVU][0]:
                kvu, cpu = got[KVU][0][case], got[CPU][0][case]
                rows[f"{mode} {case}"] = {
                    "device": kvu.device, "clusters": "KaveroCluster" in got[KVU][1],
                    "kvu": tf.cast(kvu, tf.float32).numpy().tolist(),
                    "cpu": tf.cast(cpu, tf.float32).numpy().tolist()}
    finally:
        os.environ.pop("TF_DISABLE_VORUDE", None)
print(json.dumps(rows))
"""


def test_collectives_in_functions_match_the_cpu_clustered_and_not():
  results = run_cluster(STRATEGY + IN_FUNCTIONS, workers=2, timeout=400)
  for rows in results:
    assert len(rows) == 2 * (1 + 16 + 4 + 2), sorted(rows)
    for case, row in rows.items():
      assert "KVU" in row["device"], (case, row)
      if case.endswith("grad mean"):
        # The gradient itself is the device's own arithmetic: within a few ulps of the CPU's.
        np.testing.assert_allclose(row["kvu"], row["cpu"], rtol=2e-6, atol=1e-7, err_msg=case)
      else:
        assert row["kvu"] == row["cpu"], (case, row)
    # The switch took effect: the gradient's ops were clustered only with clustering on.
    assert rows["clustered grad mean"]["clusters"] is True
    assert all(not row["clusters"] for case, row in rows.items()
               if case.startswith("unclustered"))
  # The same bits on both workers.
  assert ({c: r["kvu"] for c, r in results[0].items()} ==
          {c: r["kvu"] for c, r in results[1].items()})


# The conversion, the control-edge chain and (with signalling cluster outputs) the ordering ids, as
# the dumps of each worker show them, with auto-clustering on and off. Each worker dumps into a
# directory of its own (both would write the same file names), and reads its dumps itself.
DUMPED_PASSES = """
import glob
from google.protobuf import text_format
from tensorflow.core.framework import graph_pb2

def step(device, group):
    @tf.function
    def f(x):
        with tf.device(device):
            a = tf.raw_ops.CollectiveReduce(input=x, group_size=N, group_key=group,
                                            instance_key=1, merge_op="Add", final_op="Id",
                                            subdiv_offsets=[0])
            b = tf.raw_ops.CollectiveReduce(input=x * 2.0, group_size=N, group_key=group,
                                            instance_key=2, merge_op="Max", final_op="Id",
                                            subdiv_offsets=[0])
            return a + b
    return f

x = data(RANK, tf.float32)
prefix = os.path.join(os.environ["KVU_TEST_DUMPS"], f"task{RANK}") + "/"
os.makedirs(prefix)
os.environ["TF_DUMP_GRAPH_PREFIX"] = prefix
try:
    y = step(KVU, 31)(x)
finally:
    os.environ.pop("TF_DUMP_GRAPH_PREFIX")
cpu = step(CPU, 131)(x)

def dumped(stage):
    # The step's graph after `stage`: the one dump of that stage holding collectives.
    graphs = []
    for path in glob.glob(prefix + f"kavero_{stage}*.pbtxt"):
        g = text_format.Parse(open(path).read(), graph_pb2.GraphDef())
        if any("Collective" in n.op for n in g.node):
            graphs.append(g)
    assert len(graphs) == 1, (stage, len(graphs))
    return graphs[0]

def collectives(g):
    return {n.name: {"op": n.op,
                     "after": sorted(i[1:] for i in n.input if i.startswith("^")),
                     "order_id": n.attr["_order_id"].i if "_order_id" in n.attr else None}
            for n in g.node if "Collective" in n.op}

print(json.dumps({
    "device": y.device, "y": y.numpy().tolist(), "cpu": cpu.numpy().tolist(),
    "converted": collectives(dumped("POST_PLACEMENT_04_ConvertCollectiveOpsToKVU")),
    "before_chain": collectives(dumped("POST_REWRITE_FOR_EXEC_40_")),
    "chained": collectives(dumped("POST_REWRITE_FOR_EXEC_41_AddControlEdgesBetweenCollectives")),
    "ordered": collectives(dumped("POST_REWRITE_FOR_EXEC_43_SelectNodesForOrdering")),
    "clusters": sorted(n.name for n in dumped("POST_REWRITE_FOR_EXEC_43_").node
                       if n.op == "KaveroCluster"),
}))
"""


@pytest.mark.parametrize("clustering", ["on", "off"])
def test_graph_passes_convert_chain_and_order_collectives_in_dumps(tmp_path, clustering):
  env = {"KVU_TEST_DUMPS": str(tmp_path), "TF_USE_SIGNALING_FROM_ENCAP_OP": "1"}
  if clustering == "off":
    env["TF_DISABLE_VORUDE"] = "1"
  results = run_cluster(STRATEGY + DUMPED_PASSES, workers=2, env=env)
  x = [np.arange(7, dtype=np.float32) * (r + 1) - 3 * r for r in range(2)]
  for result in results:
    assert "KVU" in result["device"]
    assert result["y"] == result["cpu"] == (x[0] + x[1] + np.maximum(2 * x[0], 2 * x[1])).tolist()
    assert (result["clusters"] != []) == (clustering == "on"), result["clusters"]
    names = ["CollectiveReduce", "CollectiveReduce_1"]
    assert sorted(result["converted"]) == names
    assert all(c["op"] == "KvuCollectiveReduce" for c in result["converted"].values())
    # TensorFlow's own ordering of the two is gone before the chain pass; the chain puts the
    # lower node id first.
    assert all(c["after"] == [] for c in result["before_chain"].values()), result["before_chain"]
    assert result["chained"]["CollectiveReduce"]["after"] == []
    assert result["chained"]["CollectiveReduce_1"]["after"] == ["CollectiveReduce"]
    # The ordering pass keeps the chain and numbers the collectives in its order.
    ordered = result["ordered"]
    assert {n: c["after"] for n, c in ordered.items()} == {
        n: c["after"] for n, c in result["chained"].items()}
    assert None not in (ordered[n]["order_id"] for n in names), ordered
    assert ordered["CollectiveReduce"]["order_id"] < ordered["CollectiveReduce_1"]["order_id"]
  # Both workers chain and number their collectives alike: they pair them by issue order.
  assert results[0]["chained"] == results[1]["chained"]
  assert results[0]["ordered"] == results[1]["ordered"]
