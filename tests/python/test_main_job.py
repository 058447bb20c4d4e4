"""The main job (examples/main_job.py, what scripts/main.sh runs) against this build: it reports
no failure, and its Keras training on "/device:KVU:0", started from the same weights as the one
on the CPU, gives the CPU's losses. The stand-in's trace shows that the training's matrix
products and gradients ran on the device.
"""
import ast
import re
import subprocess
import sys

import numpy as np

from conftest import REPO, build_dir, child_env


def _losses(output, device):
    match = re.search(rf"losses on {device}: (\[.*\])", output)
    assert match, output
    return ast.literal_eval(match.group(1))


def test_main_job_reports_no_failure_and_the_cpu_losses(plugin, tmp_path):
    trace = tmp_path / "trace.txt"
    out = subprocess.run(
        [sys.executable, str(REPO / "examples" / "main_job.py")],
        capture_output=True, text=True, cwd=tmp_path, timeout=600, check=False,
        env=child_env({"KVU_BUILD_DIR": str(build_dir()), "KVUSIM_TRACE": str(trace)}))
    assert out.returncode == 0, out.stderr[-4000:]
    output = out.stdout + out.stderr
    assert "False" not in output, output
    assert "equal to the CPU: True" in out.stdout
    assert "the device draws its own random numbers" in out.stdout
    assert re.search(r"variables on \S*/device:KVU:0", out.stdout), out.stdout

    kvu, cpu = _losses(out.stdout, "KVU"), _losses(out.stdout, "CPU")
    assert len(kvu) == len(cpu) == 3
    # Float32 training of the same model from the same weights; the sums may run in another
    # order, nothing more.
    np.testing.assert_allclose(kvu, cpu, rtol=1e-4, atol=1e-6)
    assert kvu[-1] < kvu[0]  # it trained

    nodes = set(re.findall(r"crvNodeCreateWithId\(([^)]*)\)", trace.read_text()))
    assert {"gemm", "relu_fwd_f32", "relu_bwd_f32"} <= nodes, sorted(nodes)
