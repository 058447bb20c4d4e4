"""The memory usage monitor of the plug-in, switched on by TF_MEMORY_MONITORING at load time.

Each case loads the plug-in in a child process (the monitor is process-wide and starts while the
library loads) inside its own working directory, where the monitor writes its CSV file.
"""
import os
import re

import pytest

from conftest import run_python

HEADER = ("TimeStamp (ms),CPU Resident memory - VmRSS (KB),"
          "CPU  Peak resident memory - VmHWM (KB),CPU Virtual memory - VmSize (KB),"
          "CPU Swapped memory - VmSwap (KB),Device CPU mapped memory (KB),"
          "KVU memory in use (KB),Peak KVU memory in use (KB),")


def load_plugin(plugin, cwd, **env):
    # The child outlives the monitor's first period (a second), so at least one line is due.
    code = "import sys, time, tensorflow as tf; tf.load_library(sys.argv[1]); time.sleep(2.5)"
    result = run_python(code, plugin, env=env, cwd=cwd, timeout=300)
    assert result.returncode == 0, result.stderr
    return result


@pytest.mark.parametrize("env, prefix", [
    ({"TF_MEMORY_MONITORING": "1"}, ""),
    ({"TF_MEMORY_MONITORING": "true", "KVUSIM_RANK": "3"}, "3_"),
])
def test_monitoring_writes_its_csv_with_the_header(plugin, tmp_path, env, prefix):
    load_plugin(plugin, tmp_path, **env)
    files = os.listdir(tmp_path)
    assert len(files) == 1, files
    assert re.fullmatch(
        re.escape(prefix) + r"memory_usage_\d{4}-\d\d-\d\dT\d\d_\d\d_\d\d\.csv", files[0])
    lines = (tmp_path / files[0]).read_text().split("\n")
    assert lines[0] == HEADER
    # Every line holds a time and the four host values, and no device cells before a device
    # exists.
    assert len(lines) >= 3, lines
    for line in lines[1:-1]:
        assert re.fullmatch(r"\d+,([1-9]\d*,){3}\d+,,,", line), line
    assert lines[-1] == ""


@pytest.mark.parametrize("value", [None, "0", "false"])
def test_monitoring_off_writes_nothing(plugin, tmp_path, value):
    env = {} if value is None else {"TF_MEMORY_MONITORING": value}
    load_plugin(plugin, tmp_path, **env)
    assert os.listdir(tmp_path) == []
