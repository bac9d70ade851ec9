"""Runs one peer configuration over saved pairs, inside the peer's own venv.

    <venv>/bin/python bench/peer_runner.py MODULE CONFIG PAIRS.json OUT_DIR

MODULE is an adapter beside this file (openpiv_peers, openpiv_rust_peer, pivtools_peer,
fluidimage_peer, dpivsoft_peer) whose CONFIGS maps CONFIG to a function
f(a, b, mask) -> (x, y, u, v): window centres in pixel-centre coordinates (the centre of
the top-left pixel at 0, 0) and the displacement in px, image coordinates (v down).
PAIRS.json lists .npz files holding a, b and optionally mask (True = solid). For each pair
OUT_DIR gets NAME.npz (x, y, u, v) and NAME.json ({"ms": ..} or {"error": ..}); the first
pair is run once untimed first (compilation, caches and plans are left out of the times).
Imports NumPy and the adapter only, so it runs in any peer's venv.
"""

import importlib
import json
import os
import sys
import time
import traceback

import numpy as np


def load(path):
    with np.load(path) as data:
        return data["a"], data["b"], (data["mask"] if "mask" in data.files else None)


def run_one(call, path, out_dir):
    name = os.path.splitext(os.path.basename(path))[0]
    a, b, mask = load(path)
    try:
        start = time.perf_counter()
        x, y, u, v = call(a, b, mask)
        ms = 1000.0 * (time.perf_counter() - start)
        x, y, u, v = (np.asarray(t, np.float64) for t in np.broadcast_arrays(x, y, u, v))
        np.savez(os.path.join(out_dir, name + ".npz"), x=x, y=y, u=u, v=v)
        report = {"ms": ms}
    except Exception as error:      # a peer that fails on a pair is reported, not fatal
        report = {"error": "%s: %s" % (type(error).__name__, str(error).strip()[:300]),
                  "trace": traceback.format_exc()[-1500:]}
    with open(os.path.join(out_dir, name + ".json"), "w") as f:
        json.dump(report, f)


def main():
    if len(sys.argv) != 5:
        raise SystemExit(__doc__.split("\n\n")[1])
    module, config, pairs_file, out_dir = sys.argv[1:]
    adapter = importlib.import_module(module)
    call = adapter.CONFIGS[config]
    with open(pairs_file) as f:
        pairs = json.load(f)
    os.makedirs(out_dir, exist_ok=True)
    if pairs:
        try:
            call(*load(pairs[0]))
        except Exception:
            pass        # the timed run below reports it
    for path in pairs:
        run_one(call, path, out_dir)
    version = getattr(adapter, "version", lambda: None)()
    print(json.dumps({"version": version}))


if __name__ == "__main__":
    main()
