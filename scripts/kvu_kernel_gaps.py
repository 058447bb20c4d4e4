"""The ops and types TensorFlow's CPU kernels take that no KVU kernel takes, as the README's table
in "What it does not do yet" shows them.

    python scripts/kvu_kernel_gaps.py [--library build/lib/kavero_device.so] [--check README.md]

Without --check it prints the table in markdown. With --check it compares the table in the
README's section with the one it makes, prints the difference and exits with 1 when they differ.

The registry is read in this process once the plug-in is loaded and its KVU device made: the
device's creation registers most KVU kernels, so a registry read before it lacks them. Kernels
registered for DEFAULT serve every device that has none of its own for the op, KVU included, so
they count as KVU kernels here. Kernels with a label serve only nodes that ask for the label, so
they do not count on either side.

What the table covers:
- ops TensorFlow defines (the plug-in's own ops are not compared) that have a CPU kernel and can
  still be added to a graph (an op deprecated at the current graph version cannot);
- of those, the ops a CPU kernel of which computes on numeric or bool tensors: every tensor it
  takes or gives is numeric, bool, a resource handle or a variant, and one at least is numeric or
  bool. String ops and quantized-type ops fall outside; so do the ops on reference variables
  (they run where their variable is, which the README's paragraph on those says) and every op
  OUT_OF_SCOPE names (XLA's ops but "XlaDynamicSlice" and "XlaDynamicUpdateSlice", which graphs
  run without XLA);
- the types in TYPES. An op is compared per combination of types its CPU kernels take at its
  type attributes: a combination no KVU kernel takes is blamed on each attribute whose type no
  KVU kernel of the op takes at all, or, when each is taken alone, on the smallest combinations
  no KVU kernel takes together.
"""
import argparse
import collections
import difflib
import itertools
import pathlib
import re
import sys

REPO = pathlib.Path(__file__).resolve().parents[1]
SECTION = "What it does not do yet"
HEADER = ["| family | ops without a KVU kernel | for |", "|---|---|---|"]

# The table's types in its order. Models compute on the device in the first ones, and the table
# lists, per family, the ops that lack them. Most ops on KVU lack the others, so for each of
# those the table names the ops that take it: the other numeric types, and variant (the values
# of tensor lists and of TensorFlow's other wrapped values, which loops and gradients pass).
BY_FAMILY = ("float32", "bfloat16", "int32", "int64", "bool")
BY_TAKERS = ("float16", "float64", "complex64", "complex128", "int8", "int16", "uint8", "uint16",
             "uint32", "uint64", "variant")
TYPES = BY_FAMILY + BY_TAKERS
NUMERIC = set(TYPES) - {"variant"}
# Tensors an op in scope may take or give beside numeric ones.
HOLDERS = {"resource", "variant"}

# Ops with numeric tensors that are still no device's work, by name: (pattern, why).
OUT_OF_SCOPE = [
    (r"^_", "TensorFlow's internal ops, which its own graph passes insert for the device they "
            "target"),
    (r"Dataset|Iterator", "the input pipeline, which runs on the host"),
    # Two of them stay in scope: TensorFlow runs them outside XLA too (its CPU kernels
    # compile each call on demand), and the model hub's generation loops and T5 call them in
    # graphs no one compiles with XLA, to write and read their padded key/value cache.
    (r"^Xla(?!(DynamicSlice|DynamicUpdateSlice)$)",
     "ops only XLA compiles, and no XLA backend serves KVU"),
    (r"HashTable|^LookupTable|^InitializeTable|^Queue|Accumulator|^Stack|^Barrier|^Reader"
     r"|BoostedTrees|^TensorMap|^Rpc|Summary|^Sdca|SessionHandle|SessionTensor",
     "ops of host data structures (tables, queues, accumulators, stacks, readers, tree "
     "ensembles, maps, summaries, sessions)"),
    (r"^(TestAttr|SleepOp|SleepIdentityOp|KernelLabel.*|Old)$", "TensorFlow's test ops"),
]

# Which row of the table an op goes into: (family, pattern), the first match wins. An op no
# pattern matches goes into OTHERS, so the table drops none.
FAMILIES = [
    ("optimizers", r"^(Resource)?(Sparse)?Apply"),
    ("variables", r"VariableOp$|^VarHandleOp$|^Resource(StridedSliceAssign|CountUpTo"
                  r"|InitializedOp)$"),
    ("tensor lists and tensor arrays", r"^TensorList|^TensorArray"),
    ("collectives", r"^Collective"),
    ("checks and debugging", r"^CheckNumerics|^Debug|^Print$"),
    ("random numbers", r"Random|^Stateless(?!If$|Case$|While$)|^Stateful|Multinomial|^Rng"
                       r"|CandidateSampler|^Sobol|NonDeterministicInts|TruncatedNormal"
                       r"|SeedGenerator|AccidentalHits"),
    ("segment reductions, bin counts, sets and searches",
     r"Segment|Bincount|CountSparseOutput|Bucketize|HistogramFixedWidth|^(Lower|Upper)Bound$"
     r"|^ListDiff$|^Unique|SetOperation|^SetSize$|^NthElement$|^IsotonicRegression$"
     r"|^NearestNeighbors$|^KMC2ChainInitialization$|^KmeansPlusPlusInitialization$"),
    ("sparse and ragged tensors", r"^Sparse|^Ragged|CSR|Sparse(To|From)TensorsMap"
                                  r"|Serialize.*Sparse|^DeserializeSparse$|^EditDistance$"),
    ("gathers, scatters and one-hot", r"Gather|Scatter|^OneHot$|^Inplace|^DynamicPartition$"
                                      r"|^(Parallel)?DynamicStitch$"),
    ("quantization", r"Quantiz|FakeQuant"),
    ("images", r"^Resize|^Crop|^ImageProjective|^Adjust|^RGBToHSV$|^HSVToRGB$|BoundingBox"
               r"|Glimpse|^ScaleAndTranslate|NonMaxSuppression"),
    ("convolutions, pools and normalizations", r"Conv|Pool|^Dilation2D|^BiasAdd|LRN|BatchNorm"
                                               r"|Patches$"),
    ("activations, softmax and losses", r"Relu|Elu$|EluGrad$|Softplus|Softsign|Softmax|^CTC"
                                        r"|Loss|WithLogits"),
    ("matrix products and linear algebra", r"MatMul|^Einsum$|Matrix|^Cholesky|^Svd$|^Eig$"
                                           r"|SelfAdjointEig|^Qr$|^Lu$|Solve|Diag|^Tridiagonal"
                                           r"|^Cross$"),
    ("Fourier transforms and audio", r"FFT|^Mfcc$|^Audio"),
    ("complex numbers", r"^(Complex|ComplexAbs|Real|Imag|Angle|Conj|ConjugateTranspose)$"),
    ("reductions, scans and top-k", r"^(Sum|Prod|Mean|Max|Min|All|Any|EuclideanNorm|ArgMax"
                                    r"|ArgMin|Cumsum|Cumprod|CumulativeLogsumexp|TopKV2|TopK"
                                    r"|InTopKV2)$"),
    ("shapes, slices, joins and pads", r"Slice|Concat|^Pack$|^Unpack$|^Split|^Tile|Pad|^Reverse"
                                       r"|^Roll$|^Transpose$|^Reshape$|^Squeeze$|^ExpandDims$"
                                       r"|^BroadcastTo$|^Fill$|Like$|^Range$|^LinSpace$"
                                       r"|^SpaceTo|ToSpace|^DepthToSpace$|^Identity|^Snapshot$"
                                       r"|^EnsureShape$|^DeepCopy$|^Empty$|Const$|^Where$"
                                       r"|^Select|^DataFormat|^Bitcast$|^Cast$|^Batch$|^Unbatch"),
    ("elementwise arithmetic, comparisons and bit operations",
     r"^(Add|AddV2|AddN|Sub|Mul|MulNoNan|Div|DivNoNan|RealDiv|FloorDiv|FloorMod|TruncateDiv"
     r"|TruncateMod|Mod|Pow|Maximum|Minimum|SquaredDifference|Xdivy|Xlogy|Xlog1py|Abs|Neg|Sign"
     r"|Round|Rint|Floor|Ceil|Equal|NotEqual|Less|LessEqual|Greater|GreaterEqual|ApproximateEqual"
     r"|Logical.*|Bitwise.*|Invert|LeftShift|RightShift|PopulationCount|ClipByValue|ToBool)$"),
    ("elementwise functions", r"^(Inv|Reciprocal|Square|Sqrt|Rsqrt|Exp|Expm1|Log|Log1p|Sin|Cos"
                              r"|Tan|Asin|Acos|Atan|Atan2|Sinh|Cosh|Tanh|Asinh|Acosh|Atanh"
                              r"|Sigmoid|Erf|Erfc|Erfinv|Ndtri|Lgamma|Digamma|Igamma|Igammac"
                              r"|IgammaGradA|Betainc|Polygamma|Zeta|Bessel.*|Dawsn|Expint"
                              r"|Fresnel.*|Spence|IsNan|IsInf|IsFinite)(Grad)?$"),
]
OTHERS = "other ops"
# The family cell of the rows of BY_TAKERS.
ALL_FAMILIES = "all families"
WHOLE = "every type"
COMBINED = "the types named"


# ---- reading the registry ------------------------------------------------------------------

def read_registry(library):
    """What the comparison reads, after loading the plug-in and making its KVU device:
    "defined" (TensorFlow's op definitions), "CPU" and "KVU" ({op: [kernel constraints]}, each as
    {type attribute: [type names]}), "graph_version"."""
    import tensorflow as tf
    from tensorflow.python.framework import kernels, op_def_registry, versions

    def registered():
        found = collections.defaultdict(dict)
        for k in kernels.get_all_registered_kernels().kernel:
            if k.label:
                continue
            found[k.device_type].setdefault(k.op, []).append(
                {c.name: [tf.dtypes.as_dtype(t).name for t in c.allowed_values.list.type]
                 for c in k.constraint if c.allowed_values.list.type})
        return found

    tensorflow_ops = set(registered()["CPU"])
    tf.load_library(str(library))
    if not tf.config.list_logical_devices("KVU"):
        raise SystemExit(f"{library} made no KVU device")
    found = registered()
    kvu = collections.defaultdict(list)
    for device in ("KVU", "DEFAULT"):
        for op, constraints in found[device].items():
            kvu[op].extend(constraints)
    defined = {op: op_def_registry.get(op) for op in tensorflow_ops}
    return {"defined": {op: d for op, d in defined.items() if d is not None},
            "CPU": found["CPU"], "KVU": dict(kvu), "graph_version": versions.GRAPH_DEF_VERSION}


def type_name(t):
    from tensorflow.python.framework import dtypes
    return dtypes.as_dtype(t).name


# ---- what the table covers -----------------------------------------------------------------

def out_of_scope_reason(op):
    for pattern, why in OUT_OF_SCOPE:
        if re.search(pattern, op):
            return why
    return None


def arguments(op_def):
    return list(op_def.input_arg) + list(op_def.output_arg)


def type_attrs(op_def):
    """{type attribute: the type names its definition allows (every type when it names none)}."""
    return {a.name: [type_name(t) for t in a.allowed_values.list.type] or list(TYPES)
            for a in op_def.attr if a.type == "type"}


def tensor_types(op_def, constraints):
    """The types each tensor of the op may have under a kernel's constraints; None for a list
    of tensors of any types (such lists only pass through)."""
    attrs = type_attrs(op_def)
    list_attrs = {a.name: [type_name(t) for t in a.allowed_values.list.type] or None
                  for a in op_def.attr if a.type == "list(type)"}
    for arg in arguments(op_def):
        if arg.type_list_attr:
            yield list_attrs[arg.type_list_attr]
        elif arg.type_attr:
            yield constraints.get(arg.type_attr) or attrs[arg.type_attr]
        else:
            yield [type_name(arg.type)]


def computes_on_numbers(op_def, cpu_kernels):
    for constraints in cpu_kernels:
        kinds = [set(t) for t in tensor_types(op_def, constraints) if t is not None]
        if all(k & (NUMERIC | HOLDERS) for k in kinds) and any(k & NUMERIC for k in kinds):
            return True
    return False


def in_scope(registry):
    ops = []
    for op, op_def in sorted(registry["defined"].items()):
        deprecated = (op_def.HasField("deprecation") and
                      op_def.deprecation.version <= registry["graph_version"])
        on_references = any(arg.is_ref for arg in arguments(op_def))
        if (not deprecated and not on_references and out_of_scope_reason(op) is None and
                computes_on_numbers(op_def, registry["CPU"][op])):
            ops.append(op)
    return ops


# ---- the gaps ------------------------------------------------------------------------------

def takes(constraints, combination):
    return all(a not in constraints or t in constraints[a] for a, t in combination.items())


def cpu_combinations(op_def, cpu_kernels):
    """Every combination of the table's types the op's CPU kernels take at its type attributes
    (an attribute a kernel does not constrain takes every type its definition allows)."""
    attrs = type_attrs(op_def)
    names = sorted(attrs)
    for constraints in cpu_kernels:
        values = [[t for t in constraints.get(a) or attrs[a] if t in TYPES] for a in names]
        for types in itertools.product(*values):
            yield dict(zip(names, types))


def op_gaps(op_def, cpu_kernels, kvu_kernels):
    """The op's gaps: {(attribute, type)} blamed alone, {combination} blamed together (each a
    tuple of (attribute, type))."""
    alone, together = set(), set()
    for combination in cpu_combinations(op_def, cpu_kernels):
        if any(takes(k, combination) for k in kvu_kernels):
            continue
        blamed = {(a, t) for a, t in combination.items()
                  if not any(takes(k, {a: t}) for k in kvu_kernels)}
        if blamed:
            alone |= blamed
            continue
        for size in range(2, len(combination) + 1):
            smallest = {part for part in itertools.combinations(sorted(combination.items()), size)
                        if not any(takes(k, dict(part)) for k in kvu_kernels)}
            if smallest:
                together |= smallest
                break
    return alone, together


def gaps(registry):
    """"whole": the ops without any KVU kernel; "alone" and "together": {op: its gaps};
    "types": {op: the (attribute, type) pairs its CPU kernels take}."""
    whole, alone, together, types = [], {}, {}, {}
    for op in in_scope(registry):
        op_def, cpu_kernels = registry["defined"][op], registry["CPU"][op]
        kvu_kernels = registry["KVU"].get(op)
        types[op] = {pair for c in cpu_combinations(op_def, cpu_kernels) for pair in c.items()}
        if not kvu_kernels:
            whole.append(op)
            continue
        alone[op], together[op] = op_gaps(op_def, cpu_kernels, kvu_kernels)
    return {"whole": whole, "alone": alone, "together": together, "types": types}


# ---- the table -----------------------------------------------------------------------------

def family_of(op):
    for family, pattern in FAMILIES:
        if re.search(pattern, op):
            return family
    return OTHERS


def argument_index(op_def, attr):
    """The position of the first input (else output) whose type the attribute sets."""
    for i, arg in enumerate(arguments(op_def)):
        if arg.type_attr == attr:
            return i
    return len(arguments(op_def))


def argument_of(op_def, attr):
    """That argument's name; the attribute's, in backquotes, when no argument has its type."""
    i = argument_index(op_def, attr)
    return arguments(op_def)[i].name if i < len(arguments(op_def)) else f"`{attr}`"


def entry(op, op_def, attrs):
    """ "Op", followed by the arguments of the attributes named, in the op's order of arguments,
    when the op has several type attributes."""
    if len(type_attrs(op_def)) < 2:
        return f'"{op}"'
    names = [argument_of(op_def, a) for a in sorted(attrs, key=lambda a: (
        argument_index(op_def, a), a))]
    return f'"{op}" ({", ".join(names)})'


def combination_entry(op, op_def, combinations):
    parts = [" with ".join(f"{argument_of(op_def, a)} {t}" for a, t in c)
             for c in sorted(combinations)]
    return f'"{op}" ({"; ".join(parts)})'


def rows(registry, found):
    """The table's rows as (family, ops cell, for cell), in the table's order. Within a family,
    types whose ops are the same share a row."""
    defined = registry["defined"]
    cells = collections.defaultdict(lambda: collections.defaultdict(list))
    lacking = collections.defaultdict(set)  # type -> the ops with KVU kernels that lack it
    for op in found["whole"]:
        cells[family_of(op)][WHOLE].append(f'"{op}"')
    for op, blamed in found["alone"].items():
        by_type = collections.defaultdict(set)
        for a, t in blamed:
            by_type[t].add(a)
            lacking[t].add(op)
        for t, attrs in by_type.items():
            if t in BY_FAMILY:
                cells[family_of(op)][t].append(entry(op, defined[op], attrs))
    for op, combinations in found["together"].items():
        if combinations:
            cells[family_of(op)][COMBINED].append(combination_entry(op, defined[op],
                                                                     combinations))
        for c in combinations:
            for _, t in c:
                lacking[t].add(op)

    table = []
    for family in [f for f, _ in FAMILIES] + [OTHERS]:
        merged = {}
        for column in (WHOLE,) + BY_FAMILY + (COMBINED,):
            if cells[family].get(column):
                merged.setdefault(", ".join(sorted(cells[family][column])), []).append(column)
        table += [(family, ops, ", ".join(types)) for ops, types in merged.items()]
    merged = {}
    for t in BY_TAKERS:
        takers = []
        for op, pairs in sorted(found["types"].items()):
            attrs = {a for a, taken in pairs if taken == t}
            if attrs and op not in found["whole"] and op not in lacking[t]:
                takers.append(entry(op, defined[op], attrs))
        merged.setdefault(", ".join(takers), []).append(t)
    table += [(ALL_FAMILIES, f"every op except {ops}" if ops else "every op", ", ".join(types))
              for ops, types in merged.items()]
    return table


def markdown(table):
    return HEADER + [f"| {family} | {ops} | {types} |" for family, ops, types in table]


# ---- the README ----------------------------------------------------------------------------

def readme_table(text):
    """The lines of the table in the README's section; [] when it has none."""
    start = text.find(f"\n## {SECTION}\n")
    if start < 0:
        return []
    end = text.find("\n## ", start + 1)
    lines = text[start:end if end >= 0 else len(text)].splitlines()
    if HEADER[0] not in lines:
        return []
    table = []
    for line in lines[lines.index(HEADER[0]):]:
        if not line.startswith("|"):
            break
        table.append(line)
    return table


def difference(readme_text, made, name="README.md"):
    """The unified difference from the README's table to the one made; "" when they agree."""
    have = readme_table(readme_text)
    if have == made:
        return ""
    return "".join(difflib.unified_diff([line + "\n" for line in have],
                                        [line + "\n" for line in made],
                                        f"{name}, {SECTION}", "the kernel registry"))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--library", default=str(REPO / "build" / "lib" / "kavero_device.so"))
    parser.add_argument("--check", metavar="README", help="compare the README's table with it")
    args = parser.parse_args(argv)
    registry = read_registry(args.library)
    made = markdown(rows(registry, gaps(registry)))
    if not args.check:
        print("\n".join(made))
        return 0
    diff = difference(pathlib.Path(args.check).read_text(), made, args.check)
    sys.stdout.write(diff)
    return 1 if diff else 0


if __name__ == "__main__":
    sys.exit(main())
