"""Collective kernels in one process: the refusals that need no peer. Every refusal is an op
error with the exact class and text, and the process goes on working afterwards."""
import json
import textwrap

import pytest

from conftest import run_python

CHILD = """
import json, sys
import tensorflow as tf
from tensorflow.python.eager import context, execute
tf.load_library(sys.argv[1])
tf.config.set_soft_device_placement(False)
KVU = "/device:KVU:0"

def run(op, inputs, attrs=()):
    with tf.device(KVU):
        return execute.execute(op, 1, inputs=inputs, attrs=attrs, ctx=context.context())[0]

def refusal(fn):
    try:
        fn()
    except tf.errors.OpError as e:
        return [type(e).__name__, e.message.split(" [Op:")[0]]
    return None

def alive():
    with tf.device(KVU):
        y = tf.constant([1.0, 2.0]) * 2.0
    return "KVU" in y.device and y.numpy().tolist() == [2.0, 4.0]

rows = {}
CASE
rows["alive"] = alive()
print(json.dumps(rows))
"""

NOT_READY = ("Unable to acquire KVU communicator for group_key=0. Initialize the communicator "
             "prior to using KVU collective operations.")


def run_child(case, plugin, tmp_path, env=None):
  out = run_python(CHILD.replace("CASE", textwrap.dedent(case)), plugin, env=env, cwd=tmp_path,
                   timeout=300)
  assert out.returncode == 0, out.stderr[-4000:]
  return json.loads(out.stdout.strip().splitlines()[-1])


def test_collectives_before_the_handshake_fail_with_the_lookup_text(plugin, tmp_path):
  rows = run_child("""
      x = tf.constant([1.0, 2.0])
      def reduce_v2():
          with tf.device(KVU):
              tf.raw_ops.CollectiveReduceV2(input=x, group_size=1, group_key=1, instance_key=1,
                                            ordering_token=[], merge_op="Add", final_op="Id")
      def bcast_recv_v2():
          with tf.device(KVU):
              tf.raw_ops.CollectiveBcastRecvV2(group_size=2, group_key=1, instance_key=2,
                                               shape=[2], T=tf.float32)
      def gather_v1():
          with tf.device(KVU):
              tf.raw_ops.CollectiveGather(input=x, group_size=1, group_key=1, instance_key=3,
                                          shape=[2])
      rows["reduce_v2"] = refusal(reduce_v2)
      rows["bcast_recv_v2"] = refusal(bcast_recv_v2)
      rows["gather_v1"] = refusal(gather_v1)
      """, plugin, tmp_path)
  for name in ("reduce_v2", "bcast_recv_v2", "gather_v1"):
    assert rows[name] == ["FailedPreconditionError", NOT_READY], name
  assert rows["alive"] is True


def test_bad_handshake_records_are_refused(plugin, tmp_path):
  rows = run_child("""
      for name, shape in [("empty", [0]), ("short", [323]), ("matrix", [2, 324]),
                          ("scalar", [])]:
          rows[name] = refusal(lambda: run("CollectiveCommHandshakeConsumer",
                                           [tf.zeros(shape, tf.int32)]))
      # Whole records, but none carries the collective library's id.
      rows["no_id"] = refusal(lambda: run("CollectiveCommHandshakeConsumer",
                                          [tf.zeros([648], tf.int32)]))
      rows["group_init"] = refusal(lambda: run(
          "CollectiveGroupInit", [],
          ("rank", 0, "group_size", 1, "group_key", 1, "group_ranks", [0])))
      record = run("CollectiveCommHandshakeProducer", [])
      # The producer has no CPU kernel: with soft placement off it can only have run on KVU.
      rows["record"] = [list(record.shape), record.dtype.name]
      raw = record.numpy().tobytes()
      rows["has_id"] = raw[260]
      rows["id_set"] = any(raw[264:])
      """, plugin, tmp_path)
  for name in ("empty", "short", "matrix", "scalar"):
    assert rows[name] == ["InternalError", "Invalid communication handshake"], name
  assert rows["no_id"] == [
      "InvalidArgumentError",
      "Unable to establish communication: None of the workers exchanged kvclUniqueId_t during "
      "handshake."]
  assert rows["group_init"] == ["UnimplementedError", "CollectiveGroupInit is not supported."]
  # The one worker of a local job has order 0: its record carries the id.
  assert rows["record"] == [[324], "int32"]
  assert rows["has_id"] == 1 and rows["id_set"] is True
  assert rows["alive"] is True


# A world of one: the worker's own record joins it.
ONE_WORKER = """
import ctypes
runtime = ctypes.CDLL(sys.argv[2])
record = run("CollectiveCommHandshakeProducer", [])
run("CollectiveCommHandshakeConsumer", [record])
x = tf.constant([1.5, -2.0, 3.0])
def reduce(group_size, merge="Max", final="Id"):
    with tf.device(KVU):
        return tf.raw_ops.CollectiveReduceV2(input=x, group_size=group_size, group_key=1,
                                             instance_key=1, ordering_token=[], merge_op=merge,
                                             final_op=final)
y = reduce(1)
rows["reduce_1"] = [y.device, y.numpy().tolist()]
rows["mean_1"] = reduce(1, "Add", "Div").numpy().tolist()
rows["reduce_2"] = refusal(lambda: reduce(2))
rows["again"] = refusal(lambda: run("CollectiveCommHandshakeConsumer", [record]))
runtime.kvusim_set_fault(b"kvcl", b"kvclAllReduce")
rows["library_refuses"] = refusal(lambda: reduce(1))
runtime.kvusim_set_fault(b"kvcl", None)
rows["after"] = reduce(1, "Add").numpy().tolist()
"""


def test_a_world_of_one_worker(plugin, tmp_path):
  from conftest import runtime_path
  out = run_python(CHILD.replace("CASE", textwrap.dedent(ONE_WORKER)), plugin, runtime_path(),
                   cwd=tmp_path, timeout=300)
  assert out.returncode == 0, out.stderr[-4000:]
  rows = json.loads(out.stdout.strip().splitlines()[-1])
  assert "KVU" in rows["reduce_1"][0]
  assert rows["reduce_1"][1] == [1.5, -2.0, 3.0]
  assert rows["mean_1"] == [1.5, -2.0, 3.0]
  assert rows["reduce_2"] == [
      "UnimplementedError",
      "collective groups other than the whole world are not supported: group_size 2, world "
      "size 1"]
  assert rows["again"] == ["FailedPreconditionError", "Communicator already initialized."]
  assert rows["library_refuses"] == ["InternalError", "All-Reduce failed: a call to KVCL failed"]
  assert rows["after"] == [1.5, -2.0, 3.0]
  assert rows["alive"] is True


def test_a_failed_staging_copy_stops_the_handshake(plugin, tmp_path):
  from conftest import runtime_path
  code = CHILD.replace("CASE", textwrap.dedent("""
      import ctypes
      record = run("CollectiveCommHandshakeProducer", [])
      ctypes.CDLL(sys.argv[2]).kvusim_set_fault(b"copy", b"h2d")
      run("CollectiveCommHandshakeConsumer", [record])
      """))
  out = run_python(code, plugin, runtime_path(), cwd=tmp_path, timeout=300)
  # Rank and leader would come from garbage: the process stops instead of creating a world.
  assert out.returncode != 0
  assert "Staging copy to the device failed" in out.stderr, out.stderr[-3000:]
