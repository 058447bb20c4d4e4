"""Multi-worker training on KVU devices.

`KVUStrategy` is TensorFlow's `MultiWorkerMirroredStrategy` on each worker's "KVU:0" (the CPU
when the worker has none): variables and their gradient all-reduces live on the device, whose
collective kernels reduce over one world communicator spanning all workers. Once TensorFlow's
collective ops are enabled, the workers first agree on their devices (all with a KVU device, or
all without; a mix is refused on every worker, naming the workers without one), then the
strategy runs the communicator handshake: every worker's device produces its record, the workers gather the records with a CPU collective, and every
device joins the world from them. `initialize_kvu_collectives()` runs only the handshake, for
programs that use the collective ops directly.

Load the plug-in (`tf.load_library(".../kavero_device.so")`) before using either.
"""
import tensorflow as tf
from tensorflow.python.distribute import collective_all_reduce_strategy as _cars
from tensorflow.python.distribute import distribute_lib as _distribute_lib
from tensorflow.python.distribute import values as _values
from tensorflow.python.eager import context as _context
from tensorflow.python.eager import execute as _execute

__all__ = ["KVUStrategy", "initialize_kvu_collectives"]

# Keys of the records' CPU gather; TensorFlow's strategies number their groups from 1 upwards.
_HANDSHAKE_GROUP_KEY = 0x7FFF0001
_HANDSHAKE_INSTANCE_KEY = 0x7FFF0001

# Keys of the gather by which the workers agree on their devices before anything else.
_AGREEMENT_GROUP_KEY = 0x7FFF0002
_AGREEMENT_INSTANCE_KEY = 0x7FFF0002
# How long a worker waits for the others to reach the strategy's set-up; the others start in
# their own time (an import of TensorFlow, a data pipeline), so it is generous, but bounded.
AGREEMENT_TIMEOUT_S = 300.0

_initialized_devices = set()

# The element types the device's all-reduce kernels take; the workers' hosts reduce the others.
_DEVICE_REDUCE_TYPES = (tf.float32, tf.bfloat16)


def _run(op, inputs, device):
  with tf.device(device):
    return _execute.execute(op, 1, inputs=inputs, attrs=(), ctx=_context.context())[0]


def _local_kvu(task_device=""):
  """The full name of KVU:0 of the task `task_device` ("/job:worker/task:1"; empty: any task
  of this process), or None."""
  task = tf.DeviceSpec.from_string(task_device)
  for device in tf.config.list_logical_devices("KVU"):
    spec = tf.DeviceSpec.from_string(device.name)
    if spec.device_index != 0:
      continue
    if task.job is not None and (spec.job, spec.task) != (task.job, task.task):
      continue
    return device.name
  return None


def initialize_kvu_collectives(num_workers=1, task_device=""):
  """Joins this worker's KVU device to the world of `num_workers` workers.

  Every worker must call it with the same `num_workers` once TensorFlow's collective ops are
  enabled (for a single worker no cluster is needed); `task_device` is the worker's task
  ("/job:worker/task:1"), empty for a single worker. Returns the device name, or None when the
  worker has no KVU device.
  """
  kvu = _local_kvu(task_device)
  if kvu is None:
    return None
  if kvu in _initialized_devices:
    return kvu
  record = _run("CollectiveCommHandshakeProducer", [], kvu)
  if num_workers > 1:
    cpu = kvu.rsplit("/device:", 1)[0] + "/device:CPU:0"
    with tf.device(cpu):
      records = tf.raw_ops.CollectiveGatherV2(
          input=tf.identity(record), group_size=num_workers, group_key=_HANDSHAKE_GROUP_KEY,
          instance_key=_HANDSHAKE_INSTANCE_KEY, ordering_token=[], communication_hint="ring")
  else:
    records = record
  _run("CollectiveCommHandshakeConsumer", [records], kvu)
  _initialized_devices.add(kvu)
  return kvu


def _agree_on_devices(cluster_resolver, worker_device, num_workers, has_kvu):
  """Every worker learns which workers have a KVU device; a mix of both is refused on every
  worker alike (the devices' handshake would wait for good on the workers without one)."""
  cluster = cluster_resolver.cluster_spec()
  jobs = sorted(cluster.jobs)
  task = tf.DeviceSpec.from_string(worker_device)
  record = [[jobs.index(task.job), task.task, int(has_kvu)]]
  with tf.device(f"{worker_device}/device:CPU:0"):
    records = tf.raw_ops.CollectiveGatherV2(
        input=tf.constant(record, tf.int32), group_size=num_workers,
        group_key=_AGREEMENT_GROUP_KEY, instance_key=_AGREEMENT_INSTANCE_KEY,
        ordering_token=[], communication_hint="ring", timeout_seconds=AGREEMENT_TIMEOUT_S)
  workers = [(jobs[j], t, bool(k)) for j, t, k in records.numpy().tolist()]
  without = [(job, t) for job, t, k in workers if not k]
  if without and len(without) < len(workers):
    names = ", ".join(f"/job:{job}/task:{t} ({cluster.task_address(job, t)})"
                      for job, t in sorted(without))
    raise RuntimeError(
        f"KVUStrategy: {len(without)} of {len(workers)} workers have no KVU device: {names}. "
        "Every worker needs one, or none does (then all train on the CPU).")


def _device_reduces(value):
  """Whether the device's all-reduce takes `value` (a tensor, IndexedSlices or per-replica
  value); a Python number has no type yet and goes to the host."""
  parts = value.values if isinstance(value, _values.DistributedValues) else (value,)
  return all(getattr(part, "dtype", None) in _DEVICE_REDUCE_TYPES for part in parts)


class _KVUExtended(_cars.CollectiveAllReduceExtended):
  """The stock extended strategy with the worker's KVU:0 as its local device.

  All-reduces of other element types than the device's go through the strategy's own host
  collectives (TensorFlow's CPU kernels, worker to worker): the input pipeline's count of the
  replicas that still have data is an int64 sum over the workers whenever a batch may be partial,
  and a user may reduce integers too. Gathers and broadcasts stay on the device, whose kernels
  take every type."""

  def _reduces_on_host(self, value):
    return self._local_device_type == "KVU" and not _device_reduces(value)

  def _reduce_to(self, reduce_op, value, destinations, options):
    # A mirrored value keeps TensorFlow's own handling (returned as it is, or refused).
    if (self._num_workers > 1 and self._reduces_on_host(value) and
        not isinstance(value, _values.Mirrored)):
      if isinstance(value, _values.DistributedValues) and len(self.worker_devices) == 1:
        value = value.values[0]
      return self._host_cross_device_ops.reduce(
          reduce_op, value, destinations=destinations,
          options=self._communication_options.merge(options))
    return super()._reduce_to(reduce_op, value, destinations, options)

  def _batch_reduce_to(self, reduce_op, value_destination_pairs, options):
    # TensorFlow packs one batch into one all-reduce, so a batch holds one element type.
    pairs = list(value_destination_pairs)
    if pairs and self._num_workers > 1 and all(self._reduces_on_host(v) for v, _ in pairs):
      return self._host_cross_device_ops.batch_reduce(
          reduce_op, pairs, options=self._communication_options.merge(options))
    return super()._batch_reduce_to(reduce_op, pairs, options)

  def _replica_ctx_all_reduce(self, reduce_op, value, options=None):
    if tf.executing_eagerly() or not all(self._reduces_on_host(v) for v in tf.nest.flatten(value)):
      return super()._replica_ctx_all_reduce(reduce_op, value, options)
    replica_id = tf.distribute.get_replica_context()._replica_id  # pylint: disable=protected-access
    return self._host_cross_device_ops._all_reduce(  # pylint: disable=protected-access
        reduce_op, value, replica_id,
        options or tf.distribute.experimental.CommunicationOptions())

  def _initialize_local_devices(self, cluster_resolver, worker_device):
    if _local_kvu(worker_device or "") is not None:
      return (f"{worker_device}/device:KVU:0",), "KVU"
    return super()._initialize_local_devices(cluster_resolver, worker_device)

  def _initialize_local(self, cluster_resolver, devices=None):
    super()._initialize_local(cluster_resolver, devices)
    if devices is None and self._local_device_type == "KVU":
      initialize_kvu_collectives(1)

  def _initialize_multi_worker(self, cluster_resolver):
    super()._initialize_multi_worker(cluster_resolver)
    _agree_on_devices(cluster_resolver, self._worker_device, self._num_workers,
                      self._local_device_type == "KVU")
    if self._local_device_type == "KVU":
      initialize_kvu_collectives(self._num_workers, self._worker_device)


class KVUStrategy(tf.distribute.MultiWorkerMirroredStrategy):
  """`MultiWorkerMirroredStrategy` whose replicas are the workers' KVU devices."""

  def __init__(self, cluster_resolver=None, communication_options=None):
    if communication_options is None:
      communication_options = tf.distribute.experimental.CommunicationOptions()
    _distribute_lib.Strategy.__init__(
        self,
        _KVUExtended(self, cluster_resolver=cluster_resolver,
                     communication_options=communication_options))
