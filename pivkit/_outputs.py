"""What a run shows and leaves besides the store: its progress, the CSV, the PNGs and the
closing summary, read from the store in blocks of pairs.

Every CSV pivkit writes has the data model's number format (CSV_FORMAT of
pivkit._field): `pivkit run --csv` adds a pair column first (CSV_HEADER).
"""

import os
import sys
import time

import numpy as np

from ._extras import require
from ._field import CSV_COLUMNS, CSV_FORMAT, CSV_VARIABLES
from ._plotting import quiver_plot
from .units import dataset_units

CSV_HEADER = "pair," + ",".join(CSV_COLUMNS)     # a run's CSV: the fields of its pairs in turn
REPLACED_WARNING = 0.10     # a closing warning above this share of replaced vectors
PAIRING_SUGGESTION = 0.20   # name another --pairing above this share, where the source suggests one
EDGE_SUGGESTION = 0.05      # suggest a wider --search above this share of vectors on its edge
EDGE_MARGIN = 1.0           # px: a vector within this of +-search ended on the search edge


class Progress:
    """tqdm bar of pairs done with vectors per second."""

    def __init__(self, total, initial=0, disable=None):
        from tqdm import tqdm
        self.bar = tqdm(total=total, initial=initial, unit="pair", desc="pivkit", disable=disable,
                        dynamic_ncols=True)
        self.start = time.monotonic()
        self.vectors = 0

    def __call__(self, pairs, vectors):
        self.vectors += vectors
        elapsed = max(time.monotonic() - self.start, 1e-9)
        self.bar.set_postfix_str("%.0f vectors/s" % (self.vectors / elapsed), refresh=False)
        self.bar.update(pairs)

    def close(self):
        """Ends the progress bar."""
        self.bar.close()


def progress_bar(total, label, quiet):
    """A tqdm bar of pairs named pivkit LABEL, none if quiet."""
    from tqdm import tqdm
    return tqdm(total=total, unit="pair", desc="pivkit %s" % label, disable=True if quiet else None,
                dynamic_ncols=True, leave=False)


CSV_BLOCK_VALUES = 1 << 18  # vectors formatted at a time (a table of 16 MB)
BLOCK_VALUES_SUMMARY = 1 << 20


def _blocks(dataset, label, quiet, values=None):
    """(start, loaded block) over the pairs of `dataset`, with a bar of pairs.

    A block is one Dask chunk along pair, else about `values` (default
    stats.BLOCK_VALUES) vectors."""
    from .stats import BLOCK_VALUES

    count = dataset.sizes["pair"]
    size = dataset.chunks["pair"][0] if dataset.chunks else block_size(dataset, values or BLOCK_VALUES)
    with progress_bar(count, label, quiet) as bar:
        for start in range(0, count, size):
            block = dataset.isel(pair=slice(start, start + size)).load()
            yield start, block
            bar.update(block.sizes["pair"])


def block_size(dataset, values):
    """Pairs in a block of about `values` vectors, 1 to 256."""
    return max(1, min(256, values // max(1, dataset.sizes["y"] * dataset.sizes["x"])))


def write_csv(out, path, quiet=False):
    """Every finished pair in long format (CSV_HEADER) in the store's units; returns the pairs written.

    Written a block of pairs at a time into PATH.partial, renamed when complete.
    """
    from .stats import open_vectors

    dataset = open_vectors(out)
    dataset = open_vectors(out, block=block_size(dataset, CSV_BLOCK_VALUES))
    x, y = np.meshgrid(dataset["x"].values, dataset["y"].values)
    partial = path + ".partial"
    try:
        _write_csv_blocks(dataset, x, y, partial, quiet)
    except BaseException:
        os.remove(partial)
        raise
    os.replace(partial, path)
    return dataset.sizes["pair"]


def _write_csv_blocks(dataset, x, y, partial, quiet):
    with open(partial, "w") as handle:
        handle.write(CSV_HEADER + "\n")
        for _, block in _blocks(dataset[list(CSV_VARIABLES)], "csv", quiet):
            count = block.sizes["pair"]
            columns = [np.repeat(block["pair"].values, x.size), np.tile(x.ravel(), count),
                       np.tile(y.ravel(), count)]
            columns += [block[name].values.reshape(count, -1).ravel().astype(np.float64)
                        for name in CSV_VARIABLES]
            np.savetxt(handle, np.stack(columns, axis=1), delimiter=",", fmt=["%d"] + CSV_FORMAT)


def write_plots(out, source, quiet=False):
    """PNGs of the mean field over the finished pairs and of the first finished pair; their paths.

    The mean comes from block sums over the vectors that hold a value (valid and
    replaced ones: NaN, where nothing was measured, is left out, and a point with
    no value in any pair has no arrow); `source` gives the first pair's frame A.
    """
    matplotlib = require("matplotlib", "plot", "plots")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    from .stats import open_vectors, store_path

    folder = os.path.dirname(store_path(out))
    dataset = open_vectors(out)
    length, velocity = dataset_units(dataset)
    totals = {"u": 0.0, "v": 0.0, "valid": 0.0, "measured": 0.0}
    for _, block in _blocks(dataset[["u", "v", "valid"]], "plots", quiet):
        measured = np.isfinite(block["u"].values) & np.isfinite(block["v"].values)
        totals["measured"] = totals["measured"] + measured.sum(axis=0)
        for name in ("u", "v"):
            totals[name] = totals[name] + np.where(measured, block[name].values, 0.0).sum(axis=0)
        totals["valid"] = totals["valid"] + block["valid"].values.sum(axis=0)
    count = dataset.sizes["pair"]
    with np.errstate(invalid="ignore", divide="ignore"):
        mean_u, mean_v = (np.where(totals["measured"] > 0, totals[name] / totals["measured"], np.nan)
                          for name in ("u", "v"))
    x, y = np.meshgrid(dataset["x"].values, dataset["y"].values)
    written = []
    ax = quiver_plot(x, y, mean_u, mean_v, totals["valid"] / count < 0.5,
                     title="mean of %d pairs (red: valid in under half)" % count,
                     length_unit=length, velocity_unit=velocity)
    path = os.path.join(folder, "mean_field.png")
    ax.figure.savefig(path, dpi=110, bbox_inches="tight")
    plt.close(ax.figure)
    written.append(path)

    first = dataset.isel(pair=0).load()
    index = int(first["pair"])
    frame = source.frame(int(first["frame_a"]))
    source.close()
    px = (first["x_px"].values, first["y_px"].values) if "x_px" in first.coords else (x[0], y[:, 0])
    ax = quiver_plot(*np.meshgrid(*px), first["u"].values, first["v"].values, first["replaced"].values,
                     frame=frame, title="pair %d (red: replaced)" % index, velocity_unit=velocity)
    path = os.path.join(folder, "pair_%04d.png" % index)
    ax.figure.savefig(path, dpi=110, bbox_inches="tight")
    plt.close(ax.figure)
    written.append(path)
    if not quiet:
        sys.stderr.write("pivkit: plots: wrote %s\n" % ", ".join(written))
    return written


def summary(out, search, positions=None, dataset=None):
    """Counts over the finished pairs (or those at `positions`): pairs, vectors, valid,
    replaced, masked, no_signal, on the search edge. `dataset`: those pairs as
    open_vectors gives them, read from there (fields it holds in memory are not read again).

    Vectors counts every point of the grid in every pair; a valid vector ended
    on the search edge when |u| or |v| is within EDGE_MARGIN px of `search`
    (in px per pair, whatever the store's units). Replaced vectors are left
    out there: where pairs do not match (noise, no seeding) the failed
    first-pass peaks fall anywhere in the search, its edge included.
    """
    import zarr

    from ._analysis import WIDENING
    from .stats import open_vectors, store_path

    given = dataset is not None
    if not given:
        dataset = open_vectors(out, positions=positions)    # checks the store; read below with zarr
    group = zarr.open_group(store_path(out), mode="r")
    done = (np.flatnonzero(np.asarray(group["done"][:], bool)) if positions is None
            else np.asarray(positions, np.int64))
    names = ("valid", "replaced", "masked", "no_signal", "u_px", "v_px")
    # A given dataset is read in its own blocks of pairs, each once.
    size = dataset.chunks["pair"][0] if given and dataset.chunks else block_size(dataset, BLOCK_VALUES_SUMMARY)
    valid_count = replaced = masked = dark = on_edge = 0
    # The first pass searches windows that fell short again this many times as far.
    reachable = WIDENING * search
    for start in range(0, len(done), size):
        chosen = done[start:start + size]
        # As read by zarr itself: the flags are int8.
        valid, moved, inside, no_signal, u, v = (
            np.asarray(dataset[name].data[start:start + size] if given else group[name].oindex[chosen],
                       dtype)
            for name, dtype in zip(names, (bool, bool, bool, bool, np.float64, np.float64)))
        valid_count += int(np.count_nonzero(valid))
        replaced += int(np.count_nonzero(moved))
        dark += int(np.count_nonzero(no_signal))
        masked += int(np.count_nonzero(inside))
        reach = np.maximum(np.abs(u), np.abs(v))
        on_edge += int(np.count_nonzero((reach > reachable - EDGE_MARGIN) & valid))
    return dict(pairs=len(done), vectors=int(dataset["u"].size), valid=valid_count,
                replaced=replaced, masked=masked, no_signal=dark, on_edge=on_edge, reach=reachable,
                other_pairing=_other_pairing(dataset))


def _other_pairing(dataset):
    """The --pairing that the store's source suggests instead of its own (see other_pairing)."""
    from ._sources import other_pairing

    source, pairing = dataset.attrs.get("source"), dataset.attrs.get("pairing")
    if not source or pairing is None or "frame_b" not in dataset.coords:
        return None
    paths = [source] if isinstance(source, str) else list(source)
    # A movie's frames: as many as its pairs reach (all of them without --frames).
    count = len(paths) if len(paths) > 1 else int(dataset["frame_b"].max()) + 1
    return other_pairing(paths if len(paths) > 1 else [], count, pairing)


def story(counts, search):
    """(closing part, warning lines) from summary(): shares replaced and masked, and advice."""
    vectors = max(counts["vectors"], 1)
    replaced, masked = counts["replaced"] / vectors, counts["masked"] / vectors
    part = "%d vectors, %.1f %% replaced, %.1f %% masked" % (counts["vectors"], 100 * replaced,
                                                            100 * masked)
    if counts.get("no_signal"):
        part += ", %.1f %% with no signal" % (100 * counts["no_signal"] / vectors)
    warnings = []
    if replaced > REPLACED_WARNING:
        advice = "check the seeding, the window size and the mask"
        if replaced > PAIRING_SUGGESTION and counts.get("other_pairing"):
            advice = "if the frames pair otherwise, try --pairing %s; else %s" % (counts["other_pairing"],
                                                                                advice)
        warnings.append("%.1f %% of the vectors were replaced (more than %d %%): %s"
                        % (100 * replaced, 100 * REPLACED_WARNING, advice))
    edge = counts["on_edge"] / max(counts["vectors"] - counts["masked"] - counts.get("no_signal", 0), 1)
    if edge > EDGE_SUGGESTION:
        warnings.append("%.1f %% of the vectors ended on the edge of the search (+-%d px): "
                        "try a wider --search %d" % (100 * edge, counts["reach"], 2 * search))
    return part, warnings
