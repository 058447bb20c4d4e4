"""The README's table of what has no KVU kernel is the one scripts/kvu_kernel_gaps.py makes from
the kernel registry of a process that made its KVU device; the check that compares them reports
a table that drifted; and the registry's answer is the placer's: what the table lists fails to
place on KVU with soft placement off, what it leaves out runs there."""
import json

import importlib.util
import sys

from conftest import REPO, run_python, run_python_file

SCRIPT = REPO / "scripts" / "kvu_kernel_gaps.py"


def _load_script():
    # Without a bytecode file next to the script: tests leave nothing in the tree.
    kept, sys.dont_write_bytecode = sys.dont_write_bytecode, True
    try:
        spec = importlib.util.spec_from_file_location("kvu_kernel_gaps", SCRIPT)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        return module
    finally:
        sys.dont_write_bytecode = kept


gaps = _load_script()
README = REPO / "README.md"


def test_the_readme_table_is_the_registrys(plugin, tmp_path):
    out = run_python_file(SCRIPT, "--library", plugin, "--check", README, cwd=tmp_path)
    assert out.returncode == 0, (
        "the README's table is not the registry's (make it with "
        f"`python scripts/kvu_kernel_gaps.py`):\n{out.stdout}\n{out.stderr[-3000:]}")
    assert out.stdout == ""


# The table as made in a child, and the check's answer for each README text of `texts`.
_CHECKS = """
import json, pathlib, sys
sys.dont_write_bytecode = True
sys.path.insert(0, sys.argv[1])
import kvu_kernel_gaps as gaps
registry = gaps.read_registry(sys.argv[2])
made = gaps.markdown(gaps.rows(registry, gaps.gaps(registry)))
texts = json.loads(pathlib.Path(sys.argv[3]).read_text())
print(json.dumps({"made": made,
                  "diffs": {name: gaps.difference(text, made) for name, text in texts.items()}}))
"""


def _drifted(text, table):
    """README texts whose table differs from `table` (its lines) in one way each: {name: (text,
    the sets of lines the difference may show as changed)}."""
    body = "\n".join(table)
    at = next(i for i, line in enumerate(table) if i >= 2 and '", "' in line)
    row, after = table[at], table[at + 1]
    first_op = row.split(" | ")[1].split(", ")[0]
    cut = row.replace(first_op + ", ", "", 1)
    added = row.replace(" | ", ' | "Abs", ', 1)
    swapped = "\n".join(table[:at] + [after, row] + table[at + 2:])
    return {
        "a row dropped": (text.replace(row + "\n", "", 1), [{row}]),
        "an op dropped from a row": (text.replace(row, cut, 1), [{cut, row}]),
        "an op added to a row": (text.replace(row, added, 1), [{added, row}]),
        "two rows swapped": (text.replace(body, swapped, 1), [{row}, {after}]),
        "no table": (text.replace(body, "", 1), [set(table)]),
    }


def _changed(diff):
    return {line[1:] for line in diff.splitlines()
            if line[:1] in "+-" and not line.startswith(("+++", "---"))}


def test_the_check_reports_a_table_that_drifted(plugin, tmp_path):
    readme = README.read_text()
    first = run_python(_CHECKS, SCRIPT.parent, plugin, _write(tmp_path, {}), cwd=tmp_path)
    assert first.returncode == 0, first.stderr[-3000:]
    table = json.loads(first.stdout.strip().splitlines()[-1])["made"]
    # The README with the registry's table in its section, whatever it holds now.
    section = readme.index(f"\n## {gaps.SECTION}\n")
    text = readme[:section] + readme[section:].replace("\n".join(gaps.readme_table(readme)),
                                                       "\n".join(table), 1)
    cases = dict(_drifted(text, table), **{"as made": (text, [set()])})
    assert all(changed != text for name, (changed, _) in cases.items() if name != "as made")
    out = run_python(_CHECKS, SCRIPT.parent, plugin,
                     _write(tmp_path, {name: changed for name, (changed, _) in cases.items()}),
                     cwd=tmp_path)
    assert out.returncode == 0, out.stderr[-3000:]
    diffs = json.loads(out.stdout.strip().splitlines()[-1])["diffs"]
    for name, (_, allowed) in cases.items():
        assert _changed(diffs[name]) in allowed, (name, diffs[name][:3000])


def _write(tmp_path, texts):
    path = tmp_path / "texts.json"
    path.write_text(json.dumps(texts))
    return path


# (the table's type column, an entry, listed there?, the call): a listed gap fails to place on
# KVU, an unlisted one runs there; in the rows that name the ops that take a type, it is the
# other way round.
_PLACEMENTS = [
    ("int64", '"Sub"', True, "tf.raw_ops.Sub(x=i64([3]), y=i64([1]))"),
    # Read before the device exists, the registry would lack Sub's kernels.
    ("every type", '"Sub"', False, "tf.raw_ops.Sub(x=i32([3]), y=i32([1]))"),
    ("bool", '"Fill" (value)', True,
     "tf.raw_ops.Fill(dims=i32([2]), value=tf.constant(True))"),
    ("every type", '"CheckNumerics"', True,
     "tf.raw_ops.CheckNumerics(tensor=tf.constant([1.0]), message='m')"),
    ("float32", '"FloorMod"', True,
     "tf.raw_ops.FloorMod(x=tf.constant([3.0]), y=tf.constant([2.0]))"),
    ("int64", '"OneHot" (indices, on_value)', True,
     "tf.raw_ops.OneHot(indices=i64([1]), depth=3, on_value=1.0, off_value=0.0)"),
    ("int32", '"OneHot" (on_value)', True,
     "tf.raw_ops.OneHot(indices=i32([1]), depth=3, on_value=1, off_value=0)"),
    ("the types named", '"StatelessRandomUniform" (shape int32 with seed int64; shape int64 '
     'with seed int32)', True,
     "tf.raw_ops.StatelessRandomUniform(shape=i32([2]), seed=i64([1, 2]), dtype=tf.float32)"),
    # XLA ops that graphs run without XLA (a generation loop's key/value cache) have kernels.
    ("every type", '"XlaDynamicUpdateSlice"', False,
     "xla.dynamic_update_slice(tf.constant([1.0, 2.0]), tf.constant([3.0]), i32([1]))"),
    ("every type", '"XlaDynamicSlice"', False,
     "xla.dynamic_slice(tf.constant([1.0, 2.0]), i32([1]), i32([1]))"),
    # Taken: TensorFlow's DEFAULT kernel of Switch serves KVU.
    ("float16", '"Switch"', True,
     "tf.raw_ops.Switch(data=tf.constant([1.0], tf.float16), pred=tf.constant(True))[1]"),
    ("float16", '"Reshape" (tensor)', True,
     "tf.raw_ops.Reshape(tensor=tf.constant([1.0, 2.0], tf.float16), shape=i32([2, 1]))"),
    ("float16", '"AddV2"', False,
     "tf.raw_ops.AddV2(x=tf.constant([1.0], tf.float16), y=tf.constant([1.0], tf.float16))"),
]

_PLACE = """
import json, re, sys
sys.dont_write_bytecode = True
sys.path.insert(0, sys.argv[1])
import kvu_kernel_gaps as gaps
import tensorflow as tf
from tensorflow.compiler.tf2xla.python import xla
registry = gaps.read_registry(sys.argv[2])
cells = {}
for _, ops, types in gaps.rows(registry, gaps.gaps(registry)):
    for t in types.split(", "):
        cells.setdefault(t, []).append(ops)
tf.config.set_soft_device_placement(False)
i32 = lambda v: tf.constant(v, tf.int32)
i64 = lambda v: tf.constant(v, tf.int64)
found = {}
for column, entry, call in json.loads(sys.argv[3]):
    listed = any(entry in re.findall(r'"[^"]+"(?: \\([^)]*\\))?', ops)
                 for ops in cells.get(column, []))
    try:
        with tf.device("/device:KVU:0"):
            device = eval(call).device
    except tf.errors.InvalidArgumentError as e:
        device = str(e).splitlines()[0]
    found[f"{column} {entry}"] = [listed, device]
print(json.dumps(found))
"""


def test_the_registry_answers_as_the_placer(plugin, tmp_path):
    cases = [[column, entry, call] for column, entry, _, call in _PLACEMENTS]
    out = run_python(_PLACE, SCRIPT.parent, plugin, json.dumps(cases), cwd=tmp_path)
    assert out.returncode == 0, out.stderr[-3000:]
    found = json.loads(out.stdout.strip().splitlines()[-1])
    refused = ("Could not satisfy device specification '/job:localhost/replica:0/task:0/device:"
               "KVU:0'. enable_soft_placement=0. Supported device types [CPU].")
    for column, entry, listed, _ in _PLACEMENTS:
        got_listed, device = found[f"{column} {entry}"]
        assert got_listed == listed, (column, entry)
        takers = column in ("float16", "float64", "complex64", "complex128", "int8", "int16",
                            "uint8", "uint16", "uint32", "uint64", "variant")
        if listed != takers:
            assert device.startswith(refused), (column, entry, device)
        else:
            assert device.endswith("/device:KVU:0"), (column, entry, device)
