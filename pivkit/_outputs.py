"""What a run shows and leaves besides the store: its progress, the CSV, the PNGs and the
closing summary, read from the store in blocks of pairs.

Every CSV pivkit writes has the data model's columns and number format (CSV_COLUMNS,
CSV_FORMAT of pivkit._field) and units in its header: `pivkit run --csv` adds a pair
column first (csv_header_of).
"""

import os
import sys
import time

import numpy as np

from ._extras import require
from ._field import CSV_COLUMNS, CSV_FORMAT, CSV_VARIABLES, csv_header, csv_text, csv_units
from ._plotting import quiver_plot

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


BLOCK_VALUES_SUMMARY = 1 << 20


def write_csv(out, path, quiet=False):
    """Every finished pair in long format (a pair column, then CSV_COLUMNS, with units in the
    header) in the store's units; returns the pairs written.

    Read from the chunk files in blocks, each pair checked against its digest
    (pivkit._chunks: Damaged for one that does not match), and formatted a block at a
    time, into a hidden file beside PATH renamed over it when complete: a reader never
    meets half a CSV. The caller holds the store's lock or PATH's.
    """
    from ._chunks import StoreReader

    reader = StoreReader(out)
    partial = _hidden_beside(path)
    try:
        _write_csv_blocks(reader, partial, quiet)
        os.replace(partial, path)
    finally:
        if os.path.lexists(partial):
            os.remove(partial)
    return len(reader.positions)


def _hidden_beside(path):
    """A new hidden name in the folder of `path` for a file being written."""
    import uuid

    folder, name = os.path.split(os.path.abspath(path))
    return os.path.join(folder, ".%s.%s.partial" % (name, uuid.uuid4().hex))


def csv_header_of(reader):
    """A run's CSV header: pair, then CSV_COLUMNS with the store's units."""
    return csv_header(("pair",) + CSV_COLUMNS, csv_units(reader.units("x"), reader.units("u")))


def _write_csv_blocks(reader, partial, quiet):
    x, y = (np.ravel(axis) for axis in np.meshgrid(reader.x, reader.y))
    numbers = reader.coords["pair"]
    formats = ["%d"] + CSV_FORMAT
    with open(partial, "w") as handle, progress_bar(len(reader.positions), "csv", quiet) as bar:
        handle.write(csv_header_of(reader) + "\n")
        for start, block in reader.blocks(CSV_VARIABLES):
            count = len(block["u"])
            columns = [np.repeat(numbers[start:start + count], x.size), np.tile(x, count), np.tile(y, count)]
            columns += [block[name].reshape(-1).astype(np.float64) for name in CSV_VARIABLES]
            handle.write(csv_text(np.stack(columns, axis=1), formats))
            bar.update(count)


def write_plots(out, source, quiet=False):
    """PNGs of the mean field over the finished pairs and of the first finished pair; their paths.

    The mean comes from block sums over the vectors that hold a value (valid and
    replaced ones: NaN, where nothing was measured, is left out, and a point with
    no value in any pair has no arrow); `source` gives the first pair's frame A.
    Both are in the store's units (the frame drawn to its scale), read from the
    chunk files a block at a time, and each is written under a hidden name and
    renamed when complete.
    """
    matplotlib = require("matplotlib", "plot", "plots")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    from ._chunks import StoreReader

    reader = StoreReader(out)
    folder = os.path.dirname(reader.path)
    length, velocity = reader.units("x"), reader.units("u")
    totals = {"u": 0.0, "v": 0.0, "valid": 0.0, "measured": 0.0}
    with progress_bar(len(reader.positions), "plots", quiet) as bar:
        for _, block in reader.blocks(("u", "v", "valid"), checked=False):
            measured = np.isfinite(block["u"]) & np.isfinite(block["v"])
            totals["measured"] = totals["measured"] + measured.sum(axis=0)
            for name in ("u", "v"):
                totals[name] = totals[name] + np.where(measured, block[name], 0.0).sum(axis=0)
            totals["valid"] = totals["valid"] + (block["valid"] != 0).sum(axis=0)
            bar.update(len(block["u"]))
    count = len(reader.positions)
    with np.errstate(invalid="ignore", divide="ignore"):
        mean_u, mean_v = (np.where(totals["measured"] > 0, totals[name] / totals["measured"], np.nan)
                          for name in ("u", "v"))
    x, y = np.meshgrid(reader.x, reader.y)
    written = []
    ax = quiver_plot(x, y, mean_u, mean_v, totals["valid"] / count < 0.5,
                     title="mean of %d pairs (red: valid in under half)" % count,
                     length_unit=length, velocity_unit=velocity)
    written.append(_saved(ax.figure, os.path.join(folder, "mean_field.png")))
    plt.close(ax.figure)

    first = reader.read_block(0, 1, ("u", "v", "replaced"), checked=False)
    index = int(reader.coords["pair"][0])
    frame = source.frame(int(reader.coords["frame_a"][0]))
    source.close()
    # In the units of the mean field's plot, the frame drawn to the store's scale.
    ax = quiver_plot(x, y, first["u"][0], first["v"][0], first["replaced"][0] != 0,
                     frame=frame, title="pair %d (red: replaced)" % index, length_unit=length,
                     velocity_unit=velocity, frame_scale=float(reader.attrs.get("scale", 1.0))
                     if length == "m" else 1.0)
    written.append(_saved(ax.figure, os.path.join(folder, "pair_%04d.png" % index)))
    plt.close(ax.figure)
    if not quiet:
        sys.stderr.write("pivkit: plots: wrote %s\n" % ", ".join(written))
    return written


def _saved(figure, path):
    """`figure` as the PNG `path`, written under a hidden name and renamed over it; the path."""
    partial = _hidden_beside(path)
    try:
        figure.savefig(partial, dpi=110, bbox_inches="tight", format="png")
        os.replace(partial, path)
    finally:
        if os.path.lexists(partial):
            os.remove(partial)
    return path


def summary(out, search, positions=None):
    """Counts over the finished pairs (or those at `positions`): pairs, vectors, valid,
    replaced, masked, no_signal, on the search edge.

    Vectors counts every point of the grid in every pair; a valid vector ended
    on the search edge when |u| or |v| is within EDGE_MARGIN px of `search`
    (in px per pair, whatever the store's units). Replaced vectors are left
    out there: where pairs do not match (noise, no seeding) the failed
    first-pass peaks fall anywhere in the search, its edge included.
    """
    from ._analysis import WIDENING
    from ._chunks import StoreReader

    reader = StoreReader(out, positions=positions)
    names = ("valid", "replaced", "masked", "no_signal", "u_px", "v_px")
    valid_count = replaced = masked = dark = on_edge = 0
    # The first pass searches windows that fell short again this many times as far.
    reachable = WIDENING * search
    # Unchecked (the run has just written or checked these pairs; report checks them first).
    for _, block in reader.blocks(names, reader.block_size(BLOCK_VALUES_SUMMARY), checked=False):
        valid, moved, inside, no_signal = (block[name] != 0 for name in names[:4])
        valid_count += int(np.count_nonzero(valid))
        replaced += int(np.count_nonzero(moved))
        dark += int(np.count_nonzero(no_signal))
        masked += int(np.count_nonzero(inside))
        reach = np.maximum(np.abs(block["u_px"]), np.abs(block["v_px"]))
        on_edge += int(np.count_nonzero((reach > reachable - EDGE_MARGIN) & valid))
    return dict(pairs=len(reader.positions), vectors=len(reader.positions) * reader.x.size * reader.y.size,
                valid=valid_count, replaced=replaced, masked=masked, no_signal=dark, on_edge=on_edge,
                reach=reachable, other_pairing=_other_pairing(reader.attrs, reader.coords.get("frame_b")))


def _other_pairing(attrs, frame_b):
    """The --pairing that the store's source suggests instead of its own (see other_pairing)."""
    from ._sources import other_pairing

    source, pairing = attrs.get("source"), attrs.get("pairing")
    if not source or pairing is None or frame_b is None or not len(frame_b):
        return None
    paths = [source] if isinstance(source, str) else list(source)
    # A movie's frames: as many as its pairs reach (all of them without --frames).
    count = len(paths) if len(paths) > 1 else int(np.max(frame_b)) + 1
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
