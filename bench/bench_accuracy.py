"""pivkit's accuracy beside OpenPIV's on the pairs of synthetic_pairs.py (truth known everywhere).

    python bench/bench_accuracy.py [--cases NAME,...] [--seeds N] [--skip-peers] [-- analyze options]
    bash scripts/peer_venvs.sh openpiv      # the peer, in bench/.venv-openpiv

Three passes, windows 32, step 16, defaults otherwise, against OpenPIV's
`windef` (windows 32, overlap 16, three passes, symmetric deformation,
Gaussian fit); one pass against `extended_search_area_piv` (windows 32,
overlap 16, search area 32) on the noisy and background pairs. Each row: RMS
of the vector error over every grid point (px) and the mean error of u (bias),
over the seeds' pairs. The truth is evaluated at each method's window centres
in pixel-centre coordinates (OpenPIV's x, y less 0.5 px). Peers run in their
own venvs, in a subprocess of this file with --peer.
"""

import os

for name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(name, "1")

import argparse
import json
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

from openpiv_peers import openpiv_windef
from synthetic_pairs import CASES, SEEDS, make_pair

HERE = Path(__file__).resolve().parent
ONE_PASS_CASES = ("noise 5 %", "background 20 %", "zero shift", "uniform 0.5")


def openpiv_one_pass(a, b):
    from openpiv import pyprocess
    u, v, _ = pyprocess.extended_search_area_piv(a.astype(np.int32), b.astype(np.int32), window_size=32,
                                                 overlap=16, search_area_size=32,
                                                 sig2noise_method="peak2peak")
    x, y = pyprocess.get_coordinates(a.shape, search_area_size=32, overlap=16)
    return x - 0.5, y - 0.5, u, v        # image coordinates: v positive down


PEERS = {"windef": openpiv_windef, "one pass": openpiv_one_pass}


def errors(x, y, u, v, flow):
    tu, tv = flow(x, y)
    eu, ev = np.asarray(u, float) - tu, np.asarray(v, float) - tv
    return eu.ravel(), ev.ravel()


def summary(parts):
    eu = np.concatenate([p[0] for p in parts])
    ev = np.concatenate([p[1] for p in parts])
    bad = ~(np.isfinite(eu) & np.isfinite(ev))
    eu, ev = np.where(bad, 10.0, eu), np.where(bad, 10.0, ev)
    return dict(rms=float(np.sqrt(np.mean(eu ** 2 + ev ** 2))), bias_u=float(np.mean(eu)),
                bias_v=float(np.mean(ev)), outliers=float(np.mean(np.hypot(eu, ev) > 1.0)))


def run_peer(peer, names, seeds):
    """In the peer's venv: {case: summary} of PEERS[peer] over the seeds."""
    results = {}
    for name in names:
        parts = []
        for seed in seeds:
            a, b, flow = make_pair(CASES[name], seed)
            parts.append(errors(*PEERS[peer](a, b), flow))
        results[name] = summary(parts)
    return results


def peer_results(peer, names, seeds):
    python = HERE / ".venv-openpiv" / "bin" / "python"
    if not python.exists():
        print("(no %s: bash scripts/peer_venvs.sh openpiv makes it)" % python, file=sys.stderr)
        return {}
    with tempfile.TemporaryDirectory() as folder:
        out = Path(folder) / "out.json"
        subprocess.run([str(python), __file__, "--peer", peer, "--out", str(out), "--cases", ",".join(names),
                        "--seeds", str(len(seeds))], check=True)
        return json.loads(out.read_text())


def pivkit_results(names, seeds, **options):
    import pivkit
    results = {}
    for name in names:
        parts = []
        for seed in seeds:
            a, b, flow = make_pair(CASES[name], seed)
            field = pivkit.analyze(a, b, window=32, step=16, threads=1, **options)
            parts.append(errors(field.x, field.y, field.u, field.v, flow))
        results[name] = summary(parts)
    return results


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cases", help="comma-separated case names (default: all)")
    parser.add_argument("--seeds", type=int, default=len(SEEDS))
    parser.add_argument("--skip-peers", action="store_true")
    parser.add_argument("--options", default="{}", help="analyze() keyword arguments as JSON")
    parser.add_argument("--peer", help=argparse.SUPPRESS)
    parser.add_argument("--out", help=argparse.SUPPRESS)
    args = parser.parse_args()
    names = args.cases.split(",") if args.cases else list(CASES)
    seeds = SEEDS[:args.seeds]
    if args.peer:
        Path(args.out).write_text(json.dumps(run_peer(args.peer, names, seeds)))
        return
    options = json.loads(args.options)
    three = pivkit_results(names, seeds, **options)
    one_names = [n for n in names if n in ONE_PASS_CASES]
    one = pivkit_results(one_names, seeds, passes=1, **options)
    windef = {} if args.skip_peers else peer_results("windef", names, seeds)
    single = {} if args.skip_peers else peer_results("one pass", one_names, seeds)

    def cell(result, key="rms"):
        return "%.4f" % result[key] if result else "-"

    def ratio(mine, theirs):
        if not theirs:
            return "-"
        return "%.2f" % (mine["rms"] / theirs["rms"]) if theirs["rms"] > 1e-6 else "(0)"

    print("| flow | pivkit 3 passes RMS | bias u | OpenPIV windef RMS | ratio | pivkit 1 pass | OpenPIV 1 pass | ratio |")
    print("|---|---|---|---|---|---|---|---|")
    for name in names:
        mine, peer = three[name], windef.get(name)
        row = [name, cell(mine), "%+.4f" % mine["bias_u"], cell(peer), ratio(mine, peer)]
        if name in one:
            theirs = single.get(name)
            row += [cell(one[name]), cell(theirs), ratio(one[name], theirs)]
        else:
            row += ["", "", ""]
        print("| " + " | ".join(row) + " |")


if __name__ == "__main__":
    main()
