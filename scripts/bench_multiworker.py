#!/usr/bin/env python3
"""Keras training under KVUStrategy: two workers against one, in one run.

    python scripts/bench_multiworker.py [--build build] [--steps 30] [--batch 256]

A Keras MLP of about 4M parameters trains with the same per-worker batch (a) as one worker whose
process is pinned to one half of the cores and (b) as two workers on 127.0.0.1, each pinned to
its own half; each worker runs the device's collectives over the stand-in's transport. Printed:
the median step time of each and their ratio (two workers / one), whose goal is at most 1.25.
"""
import json
import os
import socket
import subprocess
import sys

from bench_common import parse_args

WORKER = r"""
import json, os, statistics, sys, time
import numpy as np
import tensorflow as tf
tf.load_library(sys.argv[1])
sys.path.insert(0, os.path.dirname(sys.argv[1]))
from kavero.distribute import KVUStrategy
steps, batch = int(sys.argv[2]), int(sys.argv[3])
strategy = KVUStrategy()
with strategy.scope():
    model = tf.keras.Sequential([tf.keras.layers.Dense(1024, activation="relu",
                                                       input_shape=(1024,)),
                                 tf.keras.layers.Dense(2048, activation="relu"),
                                 tf.keras.layers.Dense(512, activation="relu"),
                                 tf.keras.layers.Dense(10)])
    model.compile(optimizer=tf.keras.optimizers.SGD(0.01),
                  loss=tf.keras.losses.SparseCategoricalCrossentropy(from_logits=True))
n = strategy.num_replicas_in_sync
rng = np.random.default_rng(0)
x = rng.normal(size=(batch * n, 1024)).astype(np.float32)
y = rng.integers(0, 10, size=(batch * n,)).astype(np.int32)
options = tf.data.Options()
options.experimental_distribute.auto_shard_policy = tf.data.experimental.AutoShardPolicy.DATA
data = tf.data.Dataset.from_tensor_slices((x, y)).repeat().batch(batch * n).with_options(options)

class Timer(tf.keras.callbacks.Callback):
    def on_train_batch_begin(self, b, logs=None):
        self.start = time.perf_counter()
    def on_train_batch_end(self, b, logs=None):
        times.append(time.perf_counter() - self.start)
times = []
model.fit(data, steps_per_epoch=steps, epochs=1, verbose=0, callbacks=[Timer()])
print(json.dumps({"params": model.count_params(), "step": statistics.median(times[5:])}))
# The interpreter's shutdown sometimes aborts under the strategy (a thread of its all-reduce pool
# still deleting a graph; see the README): leave without it.
sys.stdout.flush()
os._exit(0)
"""


def free_ports(count):
  sockets = [socket.socket() for _ in range(count)]
  for s in sockets:
    s.bind(("127.0.0.1", 0))
  ports = [s.getsockname()[1] for s in sockets]
  for s in sockets:
    s.close()
  return ports


def run(workers, lib, steps, batch, halves):
  cluster = {"worker": [f"127.0.0.1:{p}" for p in free_ports(workers)]}
  procs = []
  try:
    for i in range(workers):
      env = dict(os.environ, TF_CPP_MIN_LOG_LEVEL="2",
                 TF_CONFIG=json.dumps({"cluster": cluster, "task": {"type": "worker",
                                                                    "index": i}}))
      cmd = ["taskset", "-c", halves[i], sys.executable, "-c", WORKER,
             str(lib / "kavero_device.so"), str(steps), str(batch)]
      procs.append(subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, text=True))
    results = []
    for p in procs:
      out, _ = p.communicate(timeout=1800)
      if p.returncode != 0:
        raise SystemExit(f"worker failed ({p.returncode})")
      results.append(json.loads(out.strip().splitlines()[-1]))
    return results
  finally:
    for p in procs:
      if p.poll() is None:
        p.kill()


def main():
  args, lib = parse_args(__doc__, steps=30, batch=256)
  cores = sorted(os.sched_getaffinity(0))
  half = len(cores) // 2
  halves = [",".join(map(str, cores[:half])), ",".join(map(str, cores[half:2 * half]))]
  one = run(1, lib, args.steps, args.batch, halves)[0]
  two = run(2, lib, args.steps, args.batch, halves)
  step_two = max(r["step"] for r in two)
  print(f"MLP {one['params'] / 1e6:.1f}M parameters, per-worker batch {args.batch}")
  print(f"1 worker   {one['step'] * 1e3:8.1f} ms/step")
  print(f"2 workers  {step_two * 1e3:8.1f} ms/step")
  print(f"ratio      {step_two / one['step']:8.2f}  (goal <= 1.25)")


if __name__ == "__main__":
  main()
