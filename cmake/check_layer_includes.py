#!/usr/bin/env python3
"""Fails when a file of the plug-in includes a header of a higher layer.

Usage: check_layer_includes.py MANIFEST SOURCE_ROOT STAMP

MANIFEST has one line per layer, "layer <name>" from the bottom up, then one line per file,
"<layer> <path relative to SOURCE_ROOT>". A file may include headers of its own layer and of
the layers below it; an include of a listed file of a higher layer is an error. STAMP is
written when every include is in order, so that the build reruns this only on change.
"""
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"(kavero_device/[^"]+)"', re.MULTILINE)


def main(manifest, root, stamp):
    order, layer_of = [], {}
    with open(manifest) as lines:
        for line in lines:
            kind, _, rest = line.strip().partition(" ")
            if kind == "layer":
                order.append(rest)
            elif kind:
                layer_of[rest] = kind
    rank = {name: i for i, name in enumerate(order)}
    errors = []
    for path, layer in sorted(layer_of.items()):
        with open(f"{root}/{path}", encoding="utf-8", errors="replace") as f:
            text = f.read()
        for match in INCLUDE.finditer(text):
            target = match.group(1)
            target_layer = layer_of.get(target)
            if target_layer is not None and rank[target_layer] > rank[layer]:
                line = text.count("\n", 0, match.start()) + 1
                errors.append(f"{path}:{line}: the {layer} layer includes {target} of the "
                              f"{target_layer} layer above it")
    if errors:
        print("\n".join(errors), file=sys.stderr)
        print(f"layer order, bottom up: {' -> '.join(order)}", file=sys.stderr)
        return 1
    with open(stamp, "w") as f:
        f.write("ok\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
