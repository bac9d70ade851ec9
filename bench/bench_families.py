"""pivkit beside the open PIV tools on the flow families of bench/flow_families.py.

    bash scripts/peer_venvs.sh families                 # every peer in its own venv, once
    python bench/bench_families.py --quick              # one seed of 16 cases: about 20 s
    python bench/bench_families.py                      # every case, three seeds: about 2 min
        [--cases NAME,...] [--seeds N] [--peers all|none|NAME,...] [--jobs N]
        [--options '{"interpolation": "lanczos"}' ...]  # more pivkit columns (analyze keywords)
        [--markdown FILE] [--json FILE] [--save-pairs DIR]      # the pairs as TIFF files too
        [--recipe disc]                                 # evenly lit discs for particle images
    python bench/bench_families.py --check-positions    # where each tool's vectors sit

Every tool is scored at its own vector positions with the truth evaluated there, over every
finite interior vector it returns (replaced and infilled ones included): positions at
least 15 px inside the frame and in the fluid. RMS is of the vector error (px), bias the
mean error of u and v, outliers the share of vectors off by more than 0.5 px, coverage the
share of the counted positions that hold a finite vector (a NaN inside the fluid is a
vector lost), ms the time of one pair on one core. pivkit runs here (the installed package,
`pivkit.analyze` with its defaults and threads=1, the mask given where the case gives one);
each peer runs in a subprocess of its own venv (bench/peer_runner.py), pinned to one core
with its thread pools at one thread, up to --jobs of them side by side on the next cores
while pivkit runs on the first. A peer that is not installed or fails on a pair is
reported as failed, never stops the run.
"""

import os

for _name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS", "NUMBA_NUM_THREADS",
              "RAYON_NUM_THREADS"):
    os.environ.setdefault(_name, "1")

import argparse
import json
import re
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import replace
from pathlib import Path

import numpy as np
from tqdm import tqdm

from flow_families import CASES, QUICK, SEEDS, make_pair

HERE = Path(__file__).resolve().parent
MARGIN = 15.0           # interior: window centres at least this far inside the frame
OUTLIER = 0.5           # px
NEAR_WALL = 32.0        # px: the rows a boundary layer's wall table reports apart
BEST_COVERAGE = 0.9     # the least coverage of a peer that is the best on a case
ONE_THREAD = {name: "1" for name in ("RAYON_NUM_THREADS", "OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS",
                                     "MKL_NUM_THREADS", "NUMBA_NUM_THREADS", "OPENCV_FOR_THREADS_NUM")}

# (column, venv, adapter module, configuration name in the adapter's CONFIGS)
PEERS = (
    ("PIVTOOLs 32,32,32", "pivtools", "pivtools_peer", "PIVTOOLs 32,32,32"),
    ("PIVTOOLs 64,32,32", "pivtools", "pivtools_peer", "PIVTOOLs 64,32,32"),
    ("PIVTOOLs Lanczos", "pivtools", "pivtools_peer", "PIVTOOLs 64,32,32 Lanczos"),
    ("PIVTOOLs 128,64,32", "pivtools", "pivtools_peer", "PIVTOOLs 128,64,32"),
    ("windef 32,32,32", "openpiv", "openpiv_peers", "windef 32,32,32"),
    ("windef 64,32,32", "openpiv", "openpiv_peers", "windef 64,32,32"),
    ("ESA", "openpiv", "openpiv_peers", "extended_search_area_piv"),
    ("openpiv-rust", "openpiv-rust", "openpiv_rust_peer", "one pass 32"),
    ("fluidimage", "fluidimage", "fluidimage_peer", "fluidimage 64,32"),
    ("dpivsoft", "dpivsoft", "dpivsoft_peer", "dpivsoft 64,32"),
)


# -- scoring ----------------------------------------------------------------------------

def counted_positions(x, y, shape, fluid):
    """The positions a tool is scored at: interior and in the fluid."""
    rows, cols = shape
    inside = (x >= MARGIN) & (x <= cols - 1 - MARGIN) & (y >= MARGIN) & (y <= rows - 1 - MARGIN)
    return inside & np.asarray(fluid(x, y), bool)


def errors(x, y, u, v, pair, shape, su=None, sv=None):
    """(error u, error v, x, y, counted, finite, sigma u, sigma v) over a tool's vectors, all
    flat: the errors, positions and uncertainties (NaN where none) of the finite counted
    vectors, and the numbers of counted and finite ones."""
    x, y, u, v = (np.asarray(t, np.float64).ravel() for t in np.broadcast_arrays(x, y, u, v))
    su, sv = (np.full_like(u, np.nan) if s is None else np.asarray(s, np.float64).ravel() for s in (su, sv))
    counted = counted_positions(x, y, shape, pair.fluid)
    finite = counted & np.isfinite(u) & np.isfinite(v)
    tu, tv = pair.flow(x[finite], y[finite])
    return (u[finite] - tu, v[finite] - tv, x[finite], y[finite], int(counted.sum()), int(finite.sum()),
            su[finite], sv[finite])


def summary(parts, wall=None):
    """The scores over the parts (one per seed) of errors()."""
    eu = np.concatenate([p[0] for p in parts])
    ev = np.concatenate([p[1] for p in parts])
    ys = np.concatenate([p[3] for p in parts])
    counted = sum(p[4] for p in parts)
    finite = sum(p[5] for p in parts)
    size = np.hypot(eu, ev)
    out = dict(rms=float(np.sqrt(np.mean(size ** 2))) if size.size else float("nan"),
               bias_u=float(np.mean(eu)) if size.size else float("nan"),
               bias_v=float(np.mean(ev)) if size.size else float("nan"),
               outliers=float(100.0 * np.mean(size > OUTLIER)) if size.size else float("nan"),
               coverage=float(finite / counted) if counted else float("nan"), vectors=finite)
    sigma = np.concatenate([np.concatenate([p[6], p[7]]) for p in parts])
    components = np.concatenate([np.concatenate([p[0], p[1]]) for p in parts])
    has = np.isfinite(sigma)
    if has.any():
        out["sigma_over_rms"] = float(np.sqrt(np.mean(sigma[has] ** 2) / np.mean(components[has] ** 2)))
        out["within_sigma"] = float(100.0 * np.mean(np.abs(components[has]) <= sigma[has]))
    if wall is not None:
        near = wall.distance(ys) < NEAR_WALL
        out["rms_near_wall"] = float(np.sqrt(np.mean(size[near] ** 2))) if near.any() else float("nan")
        out["rms_far_wall"] = float(np.sqrt(np.mean(size[~near] ** 2))) if (~near).any() else float("nan")
    return out


# -- pairs --------------------------------------------------------------------------------

def pair_file_name(name, seed):
    return "%s__s%d" % (re.sub(r"[^A-Za-z0-9.]+", "_", name), seed)


def make_pairs(names, seeds, folder, recipe="gauss"):
    """{(name, seed): Pair} with particle images of `recipe`, each also saved as
    folder/NAME.npz for the peers."""
    pairs = {}
    files = {pair_file_name(name, 0) for name in names}
    if len(files) != len(set(names)):
        raise ValueError("case names that differ only in punctuation: %s" % ", ".join(names))
    for name in tqdm(names, desc="pairs", leave=False):
        for seed in seeds:
            pair = make_pair(replace(CASES[name], particle=recipe), seed)
            arrays = dict(a=pair.a, b=pair.b)
            if pair.mask is not None:
                arrays["mask"] = pair.mask
            np.savez(os.path.join(folder, pair_file_name(name, seed) + ".npz"), **arrays)
            pairs[name, seed] = pair
    return pairs


def save_tiffs(pairs, folder):
    """Each pair as NAME_a.tif, NAME_b.tif (the frames' own integers, 8 or 16 bits),
    NAME_mask.tif (255 in the solid) where it has a mask, for tools that read files."""
    import tifffile
    os.makedirs(folder, exist_ok=True)
    for key, pair in pairs.items():
        base = os.path.join(folder, pair_file_name(*key))
        tifffile.imwrite(base + "_a.tif", pair.a)
        tifffile.imwrite(base + "_b.tif", pair.b)
        if pair.mask is not None:
            tifffile.imwrite(base + "_mask.tif", pair.mask.astype(np.uint8) * 255)


# Linear fields u = 2 + s k (y - 256), v = 1 + s k (x - 256) for s = +1 and -1: a tool whose
# positions sit off by (dy, dx) errs by -s k (dy, dx) plus its bias, so the half-difference of
# the two signs' mean errors parts the offset from the bias.
POSITION_SLOPE = 0.03


def linear_cases():
    from flow_families import FlowCase

    def field(sign):
        def flow(x, y):
            return (2.0 + sign * POSITION_SLOPE * (np.asarray(y, np.float64) - 256.0),
                    1.0 + sign * POSITION_SLOPE * (np.asarray(x, np.float64) - 256.0))
        return flow
    return {("linear plus", 1): make_pair(FlowCase("positions", field(1.0)), 1),
            ("linear minus", 1): make_pair(FlowCase("positions", field(-1.0)), 1)}


def position_offsets(results, pairs):
    """(dy, dx, bias u, bias v): where a tool's vectors sit against the positions it gives."""
    means = {}
    for key, pair in pairs.items():
        eu, ev, *_ = errors(*results[key][:4], pair, pair.a.shape)
        means[key[0]] = (np.mean(eu), np.mean(ev))
    (up, vp), (um, vm) = means["linear plus"], means["linear minus"]
    return ((um - up) / (2 * POSITION_SLOPE), (vm - vp) / (2 * POSITION_SLOPE), (up + um) / 2, (vp + vm) / 2)


def check_positions(peers, folder, core, timeout):
    """Prints every tool's position offset and bias on the linear pairs."""
    pairs = linear_cases()
    for key, pair in pairs.items():
        np.savez(os.path.join(folder, pair_file_name(*key) + ".npz"), a=pair.a, b=pair.b)
    tools = [("pivkit", run_pivkit(pairs, {}, core))]
    tools += [(peer[0], run_peer(peer, pairs, folder, core, timeout)[0]) for peer in peers]
    print("| tool | vectors sit below the position given by (px) | right of it by (px) | bias u | bias v |")
    print("|---|---:|---:|---:|---:|")
    for column, results in tools:
        if isinstance(results, str) or any(isinstance(results[k], str) for k in pairs):
            print("| %s | failed | | | |" % column)
            continue
        dy, dx, bu, bv = position_offsets(results, pairs)
        print("| %s | %+.3f | %+.3f | %+.4f | %+.4f |" % (column, -dy, -dx, bu, bv))


# -- the tools ----------------------------------------------------------------------------

def run_pivkit(pairs, options, core):
    """{(name, seed): (x, y, u, v, ms, sigma u, sigma v) or an error string} of pivkit.analyze
    with `options`, on one core."""
    import pivkit
    previous = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {core})
    results = {}
    try:
        first = next(iter(pairs.values()))
        try:
            pivkit.analyze(first.a, first.b, **dict(dict(threads=1), **options))      # warm-up
        except Exception:
            pass        # reported per pair below
        for key, pair in tqdm(pairs.items(), desc="pivkit %s" % (json.dumps(options) if options else ""),
                              leave=False):
            keywords = dict(dict(mask=pair.mask, threads=1), **options)
            try:
                start = time.perf_counter()
                field = pivkit.analyze(pair.a, pair.b, **keywords)
                ms = 1000.0 * (time.perf_counter() - start)
            except Exception as error:      # a variant's bad keyword: failed cells, not a stop
                results[key] = "%s: %s" % (type(error).__name__, error)
                continue
            results[key] = (field.x, field.y, field.u, field.v, ms,
                            getattr(field, "u_uncertainty", None), getattr(field, "v_uncertainty", None))
    finally:
        os.sched_setaffinity(0, previous)
    return results


def peer_python(venv):
    """The venv's interpreter, made by scripts/peer_venvs.sh when missing; (None, reason)
    when it cannot be had."""
    python = HERE / (".venv-" + venv) / "bin" / "python"
    if python.exists():
        return python, None
    made = subprocess.run(["bash", str(HERE.parent / "scripts" / "peer_venvs.sh"), venv],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if made.returncode != 0 or not python.exists():
        lines = made.stdout.strip().splitlines()
        return None, "not installed (scripts/peer_venvs.sh %s: %s)" % (venv, lines[-1] if lines else "?")
    return python, None


def run_peer(peer, pairs, folder, core, timeout):
    """{(name, seed): (x, y, u, v, ms) or an error string}, or one error string for all."""
    column, venv, module, config = peer
    python, why = peer_python(venv)
    if python is None:
        return why, None
    out_dir = os.path.join(folder, "out_" + pair_file_name(column, 0))
    listing = os.path.join(folder, "pairs_" + pair_file_name(column, 0) + ".json")
    with open(listing, "w") as f:
        json.dump([os.path.join(folder, pair_file_name(*key) + ".npz") for key in pairs], f)
    version, ended = None, "no result"
    try:
        run = subprocess.run([str(python), str(HERE / "peer_runner.py"), module, config, listing, out_dir],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=timeout,
                             env=dict(os.environ, **ONE_THREAD), cwd=folder,
                             preexec_fn=lambda: os.sched_setaffinity(0, {core}))
        if run.returncode == 0:
            try:
                version = json.loads(run.stdout.strip().splitlines()[-1]).get("version")
            except (IndexError, ValueError, AttributeError):
                version = None      # the peer printed something else last: no version, same results
        else:
            ended = "failed: %s" % (run.stderr.strip().splitlines() or ["exit %d" % run.returncode])[-1][:200]
    except subprocess.TimeoutExpired:
        ended = "timed out after %d s" % timeout
    # The pairs done before a crash or a time-out keep their results; the rest say why not.
    results = {}
    for key in pairs:
        base = os.path.join(out_dir, pair_file_name(*key))
        try:
            with open(base + ".json") as f:
                report = json.load(f)
        except (OSError, ValueError):
            results[key] = ended
            continue
        if "error" in report:
            results[key] = report["error"]
            continue
        with np.load(base + ".npz") as out:
            results[key] = (out["x"], out["y"], out["u"], out["v"], report["ms"])
    if all(isinstance(r, str) for r in results.values()) and ended != "no result":
        return ended, None
    return results, version


def score_tool(results, pairs, names, seeds):
    """{case: summary or {"error": ...}} of one tool's results."""
    scores = {}
    for name in names:
        keys = [(name, seed) for seed in seeds]
        failed = [results[k] for k in keys if isinstance(results[k], str)]
        if failed:
            scores[name] = {"error": failed[0][:160]}
            continue
        case = CASES[name]
        parts = [errors(*results[k][:4], pairs[k], case.shape, *results[k][5:7]) for k in keys]
        scores[name] = summary(parts, case.wall)
        scores[name]["ms"] = float(np.median([results[k][4] for k in keys]))
    return scores


# -- tables -------------------------------------------------------------------------------

def cell(score):
    if score is None:
        return "-"
    if "error" in score:
        return "failed"
    return "%.4f (%.1f)" % (score["rms"], score["outliers"]) if score["outliers"] else "%.4f" % score["rms"]


def best_peer(scores, peers, name):
    """(column, score) of the peer with the smallest RMS error on a case among those that
    return a finite vector at BEST_COVERAGE of the counted positions at least (a tool that
    gives NaN where it is unsure must not win by it)."""
    found = [(scores[p][name]["rms"], p) for p in peers
             if p in scores and "rms" in scores[p][name] and np.isfinite(scores[p][name]["rms"])
             and scores[p][name]["coverage"] >= BEST_COVERAGE]
    if not found:
        return None, None
    rms, column = min(found)
    return column, scores[column][name]


def tables(scores, names, pivkit_columns, peer_columns):
    lines = []
    main = pivkit_columns[0]
    lines.append("| case | %s RMS | bias u | bias v | outliers %% | coverage | best peer | its RMS "
                 "| its outliers %% | %s / best |" % (main, main))
    lines.append("|---|---:|---:|---:|---:|---:|---|---:|---:|---:|")
    worse = []
    for name in names:
        s = scores[main][name]
        column, best = best_peer(scores, peer_columns, name)
        ratio = s["rms"] / best["rms"] if best and best["rms"] > 0 else float("nan")
        if np.isfinite(ratio) and ratio > 0.8:
            worse.append((name, ratio, column))
        lines.append("| %s | %.4f | %+.4f | %+.4f | %.2f | %.3f | %s | %s | %s | %s |" % (
            name, s["rms"], s["bias_u"], s["bias_v"], s["outliers"], s["coverage"], column or "-",
            "%.4f" % best["rms"] if best else "-", "%.2f" % best["outliers"] if best else "-",
            "%.2f" % ratio if np.isfinite(ratio) else "-"))
    lines.append("")
    columns = pivkit_columns + peer_columns
    lines.append("RMS error in px (outliers > 0.5 px in %, where any) of every tool:")
    lines.append("")
    lines.append("| case | " + " | ".join(columns) + " |")
    lines.append("|---|" + "---:|" * len(columns))
    for name in names:
        lines.append("| %s | " % name + " | ".join(cell(scores[c].get(name)) for c in columns) + " |")
    lines.append("")
    lines.append("Coverage (finite share of the counted positions) and ms per pair on one core (median):")
    lines.append("")
    lines.append("| tool | coverage, least | ms 512x512 | ms 1024x1024 | cases failed |")
    lines.append("|---|---:|---:|---:|---:|")
    for c in columns:
        ok = [scores[c][n] for n in names if "rms" in scores[c][n]]
        small = [s["ms"] for n, s in zip(names, (scores[c][n] for n in names))
                 if "rms" in s and CASES[n].shape == (512, 512)]
        large = [s["ms"] for n, s in zip(names, (scores[c][n] for n in names))
                 if "rms" in s and CASES[n].shape == (1024, 1024)]
        lines.append("| %s | %s | %s | %s | %d |" % (
            c, "%.3f" % min(s["coverage"] for s in ok) if ok else "-",
            "%.0f" % np.median(small) if small else "-", "%.0f" % np.median(large) if large else "-",
            len(names) - len(ok)))
    sigma_columns = [c for c in pivkit_columns if any("sigma_over_rms" in scores[c][n] for n in names)]
    if sigma_columns:
        lines.append("")
        lines.append("Uncertainty: RMS sigma / RMS error of the components, and their share within one "
                     "sigma (%):")
        lines.append("")
        lines.append("| case | " + " | ".join(sigma_columns) + " |")
        lines.append("|---|" + "---:|" * len(sigma_columns))
        for n in names:
            lines.append("| %s | " % n + " | ".join(
                "%.2f, %.0f" % (scores[c][n]["sigma_over_rms"], scores[c][n]["within_sigma"])
                if "sigma_over_rms" in scores[c][n] else "-" for c in sigma_columns) + " |")
    failures = sorted({(c, scores[c][n]["error"]) for c in columns for n in names if "error" in scores[c][n]})
    if failures:
        lines.append("")
        lines.append("Failed:")
        lines.append("")
        for c, error in failures:
            lines.append("- %s: %s" % (c, error))
    walls = [n for n in names if CASES[n].wall is not None]
    if walls:
        for key, where in (("rms_near_wall", "within %d px of" % NEAR_WALL),
                           ("rms_far_wall", "%d px or more from" % NEAR_WALL)):
            lines.append("")
            lines.append("Boundary layers: RMS error (px) of the vectors %s the wall:" % where)
            lines.append("")
            lines.append("| case | " + " | ".join(columns) + " |")
            lines.append("|---|" + "---:|" * len(columns))
            for n in walls:
                lines.append("| %s | " % n + " | ".join(
                    "%.4f" % scores[c][n][key] if key in scores[c][n] else "failed" for c in columns) + " |")
    return "\n".join(lines), worse


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--quick", action="store_true", help="one seed of the QUICK cases")
    p.add_argument("--cases", help="comma-separated case names (see flow_families.CASES)")
    p.add_argument("--seeds", type=int, help="number of seeds a case (default 2, 1 with --quick)")
    p.add_argument("--peers", default="all", help="all, none, or comma-separated columns")
    p.add_argument("--options", action="append", default=[],
                   help="JSON of pivkit.analyze keywords: one more pivkit column each")
    p.add_argument("--jobs", type=int, help="peers run side by side, each on its own core")
    p.add_argument("--timeout", type=float, default=1800.0, help="seconds a peer may take in all")
    p.add_argument("--markdown", help="write the tables to this file too")
    p.add_argument("--json", help="write every score to this file")
    p.add_argument("--save-pairs", metavar="DIR", help="also write the pairs as TIFF files to DIR")
    p.add_argument("--recipe", choices=("gauss", "disc"), default="gauss",
                   help="particle images: Gaussian spots (default) or evenly lit discs, the second recipe")
    p.add_argument("--check-positions", action="store_true",
                   help="only measure where each tool's vectors sit against the positions it gives")
    args = p.parse_args()

    names = list(QUICK) if args.quick else list(CASES)
    if args.cases:
        names = [n.strip() for n in args.cases.split(",")]
        unknown = [n for n in names if n not in CASES]
        if unknown:
            p.error("unknown cases: %s" % ", ".join(unknown))
    seeds = SEEDS[:args.seeds or (1 if args.quick else len(SEEDS))]
    if args.peers == "all":
        peers = list(PEERS)
    elif args.peers == "none":
        peers = []
    else:
        wanted = [c.strip() for c in args.peers.split(",")]
        peers = [peer for peer in PEERS if peer[0] in wanted]
        if len(peers) != len(wanted):
            p.error("unknown peers; the columns are: %s" % ", ".join(peer[0] for peer in PEERS))
    variants = [{}]
    for text in args.options:
        try:
            options = json.loads(text)
        except ValueError as error:
            p.error("--options %r: %s" % (text, error))
        if not isinstance(options, dict):
            p.error("--options %r: not a JSON object" % text)
        variants.append(options)

    # pivkit on the first core while the peers run on the next ones, side by side: the
    # times of one run then share the machine's load (it is shared; ratios, not figures).
    cores = sorted(os.sched_getaffinity(0))
    peer_cores = cores[1:] or cores
    jobs = max(1, min(args.jobs or min(4, len(peer_cores)), len(peer_cores), max(1, len(peers))))
    scores, versions = {}, {}
    pivkit_columns = ["pivkit" if not options else "pivkit " + json.dumps(options, sort_keys=True)
                      for options in variants]
    if args.check_positions:
        with tempfile.TemporaryDirectory(prefix="bench_families_") as folder:
            check_positions(peers, folder, cores[0], args.timeout)
        return
    with tempfile.TemporaryDirectory(prefix="bench_families_") as folder:
        pairs = make_pairs(names, seeds, folder, args.recipe)
        if args.save_pairs:
            save_tiffs(pairs, args.save_pairs)

        def pivkit_variants():
            for column, options in zip(pivkit_columns, variants):
                scores[column] = score_tool(run_pivkit(pairs, options, cores[0]), pairs, names, seeds)

        def one(i_peer):
            i, peer = i_peer
            return peer, run_peer(peer, pairs, folder, peer_cores[i % jobs], args.timeout)

        with ThreadPoolExecutor(1) as own, ThreadPoolExecutor(jobs) as pool:
            ours = own.submit(pivkit_variants)
            for peer, (results, version) in tqdm(pool.map(one, enumerate(peers)), total=len(peers),
                                                 desc="peers", leave=False):
                if isinstance(results, str):
                    scores[peer[0]] = {n: {"error": results} for n in names}
                    print("(%s: %s)" % (peer[0], results), file=sys.stderr)
                else:
                    scores[peer[0]] = score_tool(results, pairs, names, seeds)
                    versions[peer[0]] = version
            ours.result()
    import pivkit
    versions["pivkit"] = getattr(pivkit, "__version__", None)
    if args.json:
        Path(args.json).write_text(json.dumps({"versions": versions, "scores": scores}, indent=1))
    text, worse = tables(scores, names, pivkit_columns, [peer[0] for peer in peers])
    header = "%d cases x %d seeds, %s particle images; peers: %s" % (len(names), len(seeds), args.recipe, ", ".join(
        "%s (%s)" % (c, v) for c, v in versions.items()))
    tail = "\n".join(["", "pivkit worse than 0.8x the best peer's RMS on %d of %d cases:" % (len(worse), len(names))]
                     + ["  %s: %.2fx %s" % w for w in worse])
    print(header)
    print()
    print(text)
    print(tail)
    if args.markdown:
        Path(args.markdown).write_text(header + "\n\n" + text + "\n" + tail + "\n")


if __name__ == "__main__":
    main()
