"""The README as a new user meets it: its multi-worker example runs as it stands on two workers
(and fails as the text says with soft placement off). test_readme_kernel_table.py checks its
table of what has no KVU kernel."""
import pathlib
import re
import textwrap

import pytest

from conftest import build_dir
from multiworker import run_cluster

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
_TESTS = pathlib.Path(__file__).resolve().parent


def section(title):
  """The text of the README's "## <title>" section, up to the next section."""
  text = README.read_text()
  start = text.index(f"\n## {title}\n")
  end = text.find("\n## ", start + 1)
  return text[start:end if end >= 0 else len(text)]


def code_blocks(text):
  """The indented code blocks of `text`, dedented, in order."""
  blocks, current = [], []
  for line in text.splitlines() + [""]:
    if line.startswith("    ") or (current and not line.strip()):
      current.append(line)
      continue
    if current:
      blocks.append(textwrap.dedent("\n".join(current)).strip() + "\n")
      current = []
  return blocks


def with_the_build(tmp_path):
  """A working directory in which the README's "build/lib/..." paths name this build."""
  (tmp_path / "build").symlink_to(build_dir(), target_is_directory=True)
  return tmp_path


# ---- the multi-worker example ------------------------------------------------------------------

_SOFT_ON = "tf.config.set_soft_device_placement(True)"

# Runs after the example on each worker: what it trained, and where.
_EXAMPLE_RESULT = f"""
sys.path.insert(0, {str(_TESTS)!r})
from kvu_counters import device_counters
import json, os
print(json.dumps({{
    "loss": history.history["loss"],
    "weights": [w.tolist() for w in model.get_weights()],
    "devices": sorted({{v.device for w in model.trainable_weights for v in w.values}}),
    "iterations": model.optimizer.iterations.device,
    "launches": device_counters(sys.argv[2]).launches}}))
"""


def test_the_strategy_example_trains_on_every_worker(tmp_path):
  example = code_blocks(section("Multi-worker training"))[0]
  assert _SOFT_ON in example
  results = run_cluster(example + _EXAMPLE_RESULT, workers=2, prelude="",
                        cwd=with_the_build(tmp_path), timeout=400)
  for result in results:
    assert result["devices"] and all(d.endswith("/device:KVU:0") for d in result["devices"]), (
        result["devices"])
    assert result["iterations"].endswith("/device:CPU:0"), result["iterations"]
    assert result["launches"] > 0
    losses = result["loss"]
    assert len(losses) == 3 and losses[-1] < losses[0] / 2, losses
  # One model: the all-reduced steps leave the same bits on both workers.
  assert results[0]["weights"] == results[1]["weights"]
  assert results[0]["loss"] == results[1]["loss"]


def test_the_strategy_example_fails_as_described_with_soft_placement_off(tmp_path):
  example = code_blocks(section("Multi-worker training"))[0].replace(
      _SOFT_ON, "tf.config.set_soft_device_placement(False)")
  with pytest.raises(AssertionError) as failure:
    run_cluster(example + _EXAMPLE_RESULT, workers=2, prelude="", cwd=with_the_build(tmp_path),
                timeout=400)
  message = re.search(r"^tensorflow\.python\.framework\.errors_impl\.(.*)$", str(failure.value),
                      re.MULTILINE)
  assert message, str(failure.value)[-3000:]
  assert re.fullmatch(
      r"InvalidArgumentError: Could not satisfy device specification "
      r"'/job:worker/replica:0/task:[01]/device:KVU:0'\. enable_soft_placement=0\. Supported "
      r"device types \[CPU\]\. All available devices \[[^]]*\]\. \[Op:VarHandleOp\] name: \S*",
      message.group(1)), message.group(1)
  # The README quotes the same words.
  text = " ".join(section("Multi-worker training").split())
  assert ("\"Could not satisfy device specification '/job:worker/replica:0/task:0/device:KVU:0'. "
          "enable_soft_placement=0. Supported device types [CPU]. ...\" for \"VarHandleOp\""
          in text)

