#!/usr/bin/env python3
"""The workspace of each training step's recipes, planned by liveness, against the peak of its
live bytes (the lower bound of any plan) and the layout without reuse; and the step time on KVU
against TensorFlow's CPU, in one run.

    python scripts/bench_workspace.py [--build build] [--steps 5] [--rounds 3]
    KVU_BENCH_MODELS=MLP,Stack100M python scripts/bench_workspace.py   (a subset)

Models: those of scripts/bench_training.py (one `tf.function` SGD step, soft placement on, as
there) and Stack100M, the transformer stack of about 100 M parameters with a tied embedding and
Adam (tests/python/transformer_stack.py; soft placement off, TF_CPU_RUNTIME_FALLBACK=off).
Each model's figures come from a child process that compiles its step with KVUSIM_TRACE on (the
stand-in's compiler writes one line per recipe: its workspace, peak of live bytes and the sum
of its slots); its times from this process, without the trace. Columns:
  recipes       recipes compiled for the step
  before MB     the largest recipe's workspace with a slot per tensor (the old layout)
  after MB      the largest recipe's workspace as planned now
  peak MB       that recipe's peak of live bytes
  worst ratio   the largest workspace / peak-live ratio over the model's recipes (the peak
                counts each buffer 128-byte aligned, as it is placed)
  KVU/CPU ms    median step time, and their ratio (median over rounds of the round's medians)
The last line gives the largest ratio over all models.
"""
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

from bench_common import REPO, parse_args

MODELS = ("MLP", "CNN", "LSTM", "LSTM40", "Transformer", "WideDeep", "MobileNetV2", "Stack100M")
_LINE = re.compile(r"api workspace_of_recipe\((\S+) peak_live=(\d+) without_reuse=(\d+)\) -> (\d+)")


def _prepare(kind, device, tf, np):
    """A callable running one training step of `kind` on `device` (its first step run)."""
    sys.path.insert(0, str(REPO / "tests" / "python"))
    if kind == "Stack100M":
        import transformer_stack as stack
        run, _ = stack.make_step(tf, device, stack.initial_weights())
        tokens, labels = stack.batch()
        run(tokens, labels)
        return lambda: run(tokens, labels)
    import bench_training
    model, x, classes = bench_training._build(kind, tf, np.random.RandomState(0))
    weights = model.get_weights()
    y = np.random.RandomState(1).randint(0, classes, len(x[0]) if isinstance(x, list) else len(x))
    step, inputs, labels = bench_training.make_keras_step(tf, kind, device, weights, x, y)

    def run():
        with tf.device(device):
            return float(step(inputs, labels))

    run()
    return run


def _import_tf(lib, soft):
    import numpy as np
    import tensorflow as tf
    tf.load_library(str(lib / "kavero_device.so"))
    tf.config.set_soft_device_placement(soft)
    return tf, np


def _figures(kind, lib):
    """Child side: compiles the model's step on KVU with the trace on; prints its recipes."""
    tf, np = _import_tf(lib, kind != "Stack100M")
    _prepare(kind, "/device:KVU:0", tf, np)
    recipes = []
    with open(os.environ["KVUSIM_TRACE"]) as f:
        for line in f:
            m = _LINE.search(line)
            if m:
                recipes.append([m.group(1)] + [int(v) for v in m.groups()[1:]])
    print(json.dumps(recipes))


def _env(kind, trace=None):
    env = dict(os.environ)
    env.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")
    # No disk cache: every recipe is compiled (and reported) in the child.
    env.pop("TF_RECIPE_CACHE_PATH", None)
    if kind == "Stack100M":
        env["TF_CPU_RUNTIME_FALLBACK"] = "off"
    if trace is not None:
        env["KVUSIM_TRACE"] = trace
    return env


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--figures":
        _figures(sys.argv[2], __import__("pathlib").Path(sys.argv[3]))
        return 0
    args, lib = parse_args(__doc__, steps=5, rounds=3)
    wanted = os.environ.get("KVU_BENCH_MODELS", ",".join(MODELS)).split(",")
    print(f"{'model':12s} {'recipes':>7s} {'before MB':>10s} {'after MB':>9s} {'peak MB':>8s} "
          f"{'worst ratio':>11s} {'KVU ms':>8s} {'CPU ms':>8s} {'ratio':>6s}")
    worst_overall = (0.0, "", "")
    for kind in [m for m in MODELS if m in wanted]:
        with tempfile.TemporaryDirectory() as tmp:
            trace = os.path.join(tmp, "trace.txt")
            child = subprocess.run(
                [sys.executable, __file__, "--figures", kind, str(lib)], env=_env(kind, trace),
                capture_output=True, text=True, cwd=tmp, timeout=1800)
        if child.returncode != 0:
            tail = (child.stderr.strip().splitlines() or ["?"])[-1]
            print(f"{kind:12s} failed: {tail[:200]}")
            continue
        recipes = json.loads(child.stdout.strip().splitlines()[-1])
        if not recipes:
            print(f"{kind:12s} compiled no recipe")
            continue
        largest = max(recipes, key=lambda r: r[3])
        ratios = [(r[3] / r[1], r[0]) for r in recipes if r[1] > 0]
        worst = max(ratios) if ratios else (1.0, "-")
        if worst[0] > worst_overall[0]:
            worst_overall = (worst[0], kind, worst[1])
        # Times in a child of their own per model: the stack's settings differ from the others',
        # and each model's memory goes with it.
        timing = subprocess.run(
            [sys.executable, "-c", _TIMING, kind, str(lib), str(args.steps), str(args.rounds),
             str(REPO / "scripts")], env=_env(kind), capture_output=True, text=True, timeout=3600)
        if timing.returncode != 0:
            tail = (timing.stderr.strip().splitlines() or ["?"])[-1]
            times = f"timing failed: {tail[:120]}"
        else:
            kvu_ms, cpu_ms, ratio = json.loads(timing.stdout.strip().splitlines()[-1])
            times = f"{kvu_ms:8.2f} {cpu_ms:8.2f} {ratio:6.2f}"
        mb = 1 << 20
        print(f"{kind:12s} {len(recipes):7d} {largest[2] / mb:10.1f} {largest[3] / mb:9.1f} "
              f"{largest[1] / mb:8.1f} {worst[0]:11.3f} {times}", flush=True)
    print(f"largest workspace/lower-bound ratio: {worst_overall[0]:.3f} "
          f"({worst_overall[1]} {worst_overall[2]})")
    return 0


# Child side of the times: interleaved rounds of `steps` steps on each device.
_TIMING = r"""
import json, statistics, sys, time
kind, lib, steps, rounds, scripts = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
sys.path.insert(0, scripts)
import pathlib
import bench_workspace as bw
tf, np = bw._import_tf(pathlib.Path(lib), kind != "Stack100M")
runs = {d: bw._prepare(kind, d, tf, np) for d in ("/device:CPU:0", "/device:KVU:0")}
times = {d: [] for d in runs}
ratios = []
for r in range(rounds):
    block = {}
    for d in (list(runs) if r % 2 == 0 else list(runs)[::-1]):
        block[d] = []
        for _ in range(steps):
            start = time.perf_counter()
            runs[d]()
            block[d].append(time.perf_counter() - start)
        times[d] += block[d]
    ratios.append(statistics.median(block["/device:KVU:0"]) / statistics.median(block["/device:CPU:0"]))
print(json.dumps([statistics.median(times["/device:KVU:0"]) * 1e3,
                  statistics.median(times["/device:CPU:0"]) * 1e3, statistics.median(ratios)]))
"""


if __name__ == "__main__":
    sys.exit(main())
