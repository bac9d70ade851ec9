"""The pictures of vector fields and their statistics (matplotlib, off-screen)."""

import textwrap

import numpy as np

from ._extras import require

TITLE_WIDTH = 40        # characters per line of a panel's title


def quiver_plot(x, y, u, v, flagged, ax=None, frame=None, scale=None, title=None,
                length_unit="px", velocity_unit="px per pair", frame_scale=1.0):
    """Arrows u, v at x, y over `frame` (or over the speed), the `flagged` ones red.

    x, y are in length_unit, u, v in velocity_unit; a frame is drawn `frame_scale`
    length units per px (its pixel centres at 0, 1, ... px)."""
    matplotlib = require("matplotlib", "plot", "plots")
    if ax is None:
        matplotlib.use("Agg", force=False)
        import matplotlib.pyplot as plt
        _, ax = plt.subplots(figsize=(8, 8 * max(x.shape[0], 1) / max(x.shape[1], 1) + 0.5))
    step = float(x[0, 1] - x[0, 0]) if x.shape[1] > 1 else 16.0 * frame_scale
    half = step / 2
    extent = (x.min() - half, x.max() + half, y.max() + half, y.min() - half)
    if frame is not None:
        extent = tuple(frame_scale * np.array([-0.5, frame.shape[1] - 0.5, frame.shape[0] - 0.5, -0.5]))
        ax.imshow(frame, cmap="gray", interpolation="nearest", extent=extent)
    else:
        speed = np.hypot(u, v)
        image = ax.imshow(speed, cmap="viridis", extent=extent, interpolation="nearest")
        ax.figure.colorbar(image, ax=ax, label="speed, %s" % velocity_unit, shrink=0.8)
    shown = np.isfinite(u) & np.isfinite(v)        # no arrow where there is no measurement
    longest = float(np.max(np.hypot(u, v)[shown])) if shown.any() else 1.0
    if scale is None:
        scale = max(longest, 1e-9) / (0.9 * step)    # the longest arrow spans 0.9 grid steps
    flagged = flagged & shown
    good = ~flagged & shown
    ax.quiver(x[good], y[good], u[good], v[good], color="gold" if frame is not None else "white",
              angles="xy", scale_units="xy", scale=scale, width=0.002)
    if flagged.any():
        ax.quiver(x[flagged], y[flagged], u[flagged], v[flagged], color="red", angles="xy",
                  scale_units="xy", scale=scale, width=0.002)
    ax.set_xlim(extent[0], extent[1])
    ax.set_ylim(extent[2], extent[3])
    ax.set_xlabel("x, %s" % length_unit)
    ax.set_ylabel("y, %s" % length_unit)
    ax.set_aspect("equal")
    if title:
        ax.set_title(title)
    return ax


def plot_statistics(stats, path):
    """One PNG of the mean field, its vorticity, the turbulent kinetic energy and the valid share."""
    matplotlib = require("matplotlib", "plot", "plots")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt


    x, y = np.meshgrid(stats["x"].values, stats["y"].values)
    # Laid out by matplotlib: the lower panels' titles clear the upper ones' axis labels.
    figure, axes = plt.subplots(2, 2, figsize=(12, 11 * max(x.shape[0], 1) / max(x.shape[1], 1) + 1),
                                layout="constrained")
    velocity = stats["mean_u"].attrs.get("units", "")
    length = stats["x"].attrs.get("units", "px")
    quiver_plot(x, y, stats["mean_u"].values, stats["mean_v"].values, stats["valid_share"].values < 0.5,
                ax=axes[0, 0], title="mean field (red: valid in under half)",
                length_unit=length, velocity_unit=velocity)
    panels = [("mean_vorticity", "RdBu_r", axes[0, 1]), ("tke", "magma", axes[1, 0]),
              ("valid_share", "viridis", axes[1, 1])]
    half = (x[0, 1] - x[0, 0]) / 2 if x.shape[1] > 1 else 0.5
    extent = (x.min() - half, x.max() + half, y.max() + half, y.min() - half)
    for name, cmap, ax in panels:
        values = stats[name].values
        limit = np.nanmax(np.abs(values)) if np.isfinite(values).any() else 1.0
        spread = dict(vmin=-limit, vmax=limit) if cmap == "RdBu_r" else {}
        image = ax.imshow(values, cmap=cmap, extent=extent, interpolation="nearest", **spread)
        figure.colorbar(image, ax=ax, shrink=0.8,
                        label="%s, %s" % (name.replace("_", " "), stats[name].attrs.get("units", "")))
        ax.set_xlabel("x, %s" % length)
        ax.set_ylabel("y, %s" % length)
        # Long names wrapped: one line ran over the next panel's title (the TKE's formula).
        ax.set_title(textwrap.fill(stats[name].attrs.get("long_name", name), TITLE_WIDTH))
    figure.savefig(path, dpi=100, bbox_inches="tight")
    plt.close(figure)
    return path
