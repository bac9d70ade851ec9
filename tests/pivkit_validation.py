"""Outlier tests and replacement on a vector grid in NumPy, whole grid at once: the oracle the
engine's grid steps (piv/grid.cpp) are compared with, bit for bit."""

import numpy as np

from pivkit import _engine

# The engine's (piv/grid.h), read from it.
MEDIAN_THRESHOLD = _engine.MEDIAN_THRESHOLD   # normalised residual above which a vector is an outlier
MEDIAN_EPSILON = _engine.MEDIAN_EPSILON       # px, the expected noise in the residual's denominator
MEDIAN_BOTH = 35                              # the size code of the 3x3 and 5x5 tests agreeing


def _neighbours(values):
    """The eight 3x3 neighbours of every grid point, shape (8, ny, nx); NaN off the grid."""
    ny, nx = values.shape
    padded = np.full((ny + 2, nx + 2), np.nan)
    padded[1:-1, 1:-1] = values
    return np.stack([padded[1 + dy:1 + dy + ny, 1 + dx:1 + dx + nx]
                     for dy in (-1, 0, 1) for dx in (-1, 0, 1) if dy or dx])


def _extended_neighbours(values):
    """The eight 3x3 neighbours of every grid point, shape (8, ny, nx), the grid extended by one
    point on every side by linear extrapolation (2 edge - next inside; a corner from the
    diagonal): a point on the border sees neighbours all round, and a linear field is
    exactly its own extension. NaN where a source is NaN or the grid is one point thick."""
    ny, nx = values.shape
    padded = np.full((ny + 2, nx + 2), np.nan)
    padded[1:-1, 1:-1] = values
    if ny > 1:
        padded[0, 1:-1] = 2.0 * values[0] - values[1]
        padded[-1, 1:-1] = 2.0 * values[-1] - values[-2]
    if nx > 1:
        padded[1:-1, 0] = 2.0 * values[:, 0] - values[:, 1]
        padded[1:-1, -1] = 2.0 * values[:, -1] - values[:, -2]
    if ny > 1 and nx > 1:
        padded[0, 0] = 2.0 * values[0, 0] - values[1, 1]
        padded[0, -1] = 2.0 * values[0, -1] - values[1, -2]
        padded[-1, 0] = 2.0 * values[-1, 0] - values[-2, 1]
        padded[-1, -1] = 2.0 * values[-1, -1] - values[-2, -2]
    return np.stack([padded[1 + dy:1 + dy + ny, 1 + dx:1 + dx + nx]
                     for dy in (-1, 0, 1) for dx in (-1, 0, 1) if dy or dx])


def _nan_median(stack):
    """Median along axis 0 ignoring NaNs; NaN where every entry is NaN."""
    ordered = np.sort(stack, axis=0)            # NaNs sort last
    count = np.sum(~np.isnan(stack), axis=0)
    low = np.take_along_axis(ordered, np.maximum((count - 1) // 2, 0)[None], axis=0)[0]
    high = np.take_along_axis(ordered, np.maximum(count // 2, 0)[None], axis=0)[0]
    return np.where(count > 0, 0.5 * (low + high), np.nan)


def _ring5():
    """(dy, dx) of the 24 neighbours of the 5x5, row after row, the centre left out."""
    return [(dy, dx) for dy in range(-2, 3) for dx in range(-2, 3) if dy or dx]


def _extended2(values):
    """The 24 5x5 neighbours of every grid point, shape (24, ny, nx), the grid extended by two
    points on every side by linear extrapolation ((d + 1) edge - d next at distance d), first
    the rows above and below, then along every row; NaN along an axis one point thick."""
    ny, nx = values.shape
    p = np.full((ny + 4, nx + 4), np.nan)
    p[2:-2, 2:-2] = values
    for d in (1, 2):
        if ny > 1:
            p[2 - d, 2:-2] = (d + 1.0) * p[2, 2:-2] - float(d) * p[3, 2:-2]
            p[ny + 1 + d, 2:-2] = (d + 1.0) * p[ny + 1, 2:-2] - float(d) * p[ny, 2:-2]
    for d in (1, 2):
        if nx > 1:
            p[:, 2 - d] = (d + 1.0) * p[:, 2] - float(d) * p[:, 3]
            p[:, nx + 1 + d] = (d + 1.0) * p[:, nx + 1] - float(d) * p[:, nx]
    return np.stack([p[2 + dy:2 + dy + ny, 2 + dx:2 + dx + nx] for dy, dx in _ring5()])


def _quadratic_centre(stack):
    """The centre value of the least-squares quadratic a + b x + c y + d x^2 + e xy + f y^2
    through the 24 neighbours (stack of 24) and the median of their absolute residuals, in
    the engine's order of operations: moments summed neighbour by neighbour, a, d and f from
    the 3x3 normal equations of the symmetric 5x5 in closed form."""
    ring = _ring5()
    s0 = sx = sy = sxx = sxy = syy = 0.0
    for (y, x), value in zip(ring, stack):
        x, y = float(x), float(y)
        s0 = s0 + value
        sx = sx + x * value
        sy = sy + y * value
        sxx = sxx + (x * x) * value
        sxy = sxy + (x * y) * value
        syy = syy + (y * y) * value
    q = sxx + syy
    a = (27.0 * s0 - 5.0 * q) / 148.0
    total, difference = (24.0 * q - 100.0 * s0) / 1480.0, (sxx - syy) / 70.0
    d, f = 0.5 * (total + difference), 0.5 * (total - difference)
    b, c, e = sx / 50.0, sy / 50.0, sxy / 100.0
    residual = np.stack([np.abs(value - (((((a + b * x) + c * y) + d * (x * x)) + e * (x * y)) + f * (y * y)))
                         for (y, x), value in zip(((float(y), float(x)) for y, x in ring), stack)])
    return a, _nan_median(residual)


def median_outliers(u, v, usable, threshold=MEDIAN_THRESHOLD, epsilon=MEDIAN_EPSILON, size=3,
                    fit_threshold=0.0):
    """Normalised median test (Westerweel & Scarano 2005) on each component.

    For every vector the residual |u - um| / (rm + epsilon) is formed, um being
    the median of its usable 3x3 neighbours and rm the median of their
    absolute deviations from um; the vector is an outlier when the residual of
    u or of v exceeds `threshold`. Vectors that are not `usable` (masked,
    failed fits, low peak ratio) neither take part as neighbours nor are
    tested. Returns a bool grid of outliers.

    On the grid's border the neighbourhood is completed by linear
    extrapolation from inside: five one-sided neighbours under a gradient
    have a median one step away and a spread of 0, which flagged every
    border vector of a gradient above 2 epsilon / step. A linear field is
    never flagged anywhere.

    `size` 5: the 24 neighbours of the 5x5 (the grid extended by two points by
    linear extrapolation); `size` 35 (MEDIAN_BOTH): outliers of both the 3x3
    and the 5x5 test. With `fit_threshold` above 0, a vector whose 24 5x5
    neighbours are all there also fails where its residual against their
    least-squares quadratic, over the median of their absolute residuals from
    it + epsilon, exceeds `fit_threshold`: a peak on a grid row is structure.
    """
    if size == 3:
        failed = _median_test(u, v, usable, threshold, epsilon, _extended_neighbours)
    else:
        failed = _median_test(u, v, usable, threshold, epsilon, _extended2)
    if size == MEDIAN_BOTH:
        failed &= _median_test(u, v, usable, threshold, epsilon, _extended_neighbours)
    if fit_threshold > 0:
        for component in (u, v):
            stack = _extended2(np.where(usable, component, np.nan))
            whole = ~np.isnan(stack).any(axis=0)
            with np.errstate(invalid="ignore"):
                fitted, fit_spread = _quadratic_centre(np.where(whole[None], stack, 0.0))
                failed |= usable & whole & (np.abs(component - fitted) / (fit_spread + epsilon) > fit_threshold)
    return failed


def extended_into_inactive(u, v, usable, inactive):
    """(u, v, usable) with each inactive point next to usable ones given the linear extrapolation
    of the usable side, as the grid's border is: per axis direction (up, down, left, right) whose
    next two points are usable the estimate 2 a - b, their sum from 0.0 in that order over their
    count. Under a gradient normal to a wall five one-sided neighbours have a median a step away
    and a spread near 0: without this every vector along a mask failed."""
    ny, nx = u.shape
    u, v, usable = u.astype(np.float64).copy(), v.astype(np.float64).copy(), usable.copy()
    source_u, source_v, source_usable = u.copy(), v.copy(), usable.copy()
    total_u, total_v, count = np.zeros((ny, nx)), np.zeros((ny, nx)), np.zeros((ny, nx), np.int64)
    for sy, sx in ((-1, 0), (1, 0), (0, -1), (0, 1)):
        y, x = np.mgrid[:ny, :nx]
        y1, x1, y2, x2 = y + sy, x + sx, y + 2 * sy, x + 2 * sx
        inside = (y2 >= 0) & (y2 < ny) & (x2 >= 0) & (x2 < nx)
        a = (np.clip(y1, 0, ny - 1), np.clip(x1, 0, nx - 1))
        b = (np.clip(y2, 0, ny - 1), np.clip(x2, 0, nx - 1))
        take = inactive & inside & source_usable[a] & source_usable[b]
        total_u = np.where(take, total_u + (2.0 * source_u[a] - source_u[b]), total_u)
        total_v = np.where(take, total_v + (2.0 * source_v[a] - source_v[b]), total_v)
        count += take
    filled = count > 0
    u[filled], v[filled] = total_u[filled] / count[filled], total_v[filled] / count[filled]
    usable[filled] = True
    return u, v, usable


def _median_test(u, v, usable, threshold, epsilon, neighbourhood):
    """The normalised median test over the neighbours `neighbourhood` gives, either component."""
    outlier = np.zeros(u.shape, bool)
    for component in (u, v):
        stack = neighbourhood(np.where(usable, component, np.nan))
        centre = _nan_median(stack)
        spread = _nan_median(np.abs(stack - centre[None]))
        with np.errstate(invalid="ignore"):
            residual = np.abs(component - centre) / (spread + epsilon)
        outlier |= usable & (residual > threshold)      # NaN residual: no neighbours, no test
    return outlier


FIT_NEIGHBOURS = 12     # a replaced vector takes the local quadratic of at least this many
FIT_PIVOT = 1e-6        # the normal equations' pivots must stay above this


def _quadratic_at_centre(points):
    """The centre value of the least-squares quadratic through points (x, y, value), or None:
    the normal equations of x, y, x^2, xy, y^2, 1 summed point by point and eliminated in order
    without pivoting, in plain floats (the engine's operations one by one)."""
    m = [[0.0] * 6 for _ in range(6)]
    r = [0.0] * 6
    for x, y, value in points:
        terms = (x, y, x * x, x * y, y * y, 1.0)
        for i in range(6):
            for j in range(6):
                m[i][j] = m[i][j] + terms[i] * terms[j]
            r[i] = r[i] + terms[i] * value
    for p in range(6):
        if not m[p][p] > FIT_PIVOT:
            return None
        for i in range(p + 1, 6):
            factor = m[i][p] / m[p][p]
            for j in range(p + 1, 6):
                m[i][j] = m[i][j] - factor * m[p][j]
            r[i] = r[i] - factor * r[p]
    return r[5] / m[5][5]


def fit_replaced(values, known, replace):
    """Points to `replace` take the centre value of the least-squares quadratic through their
    known, not NaN 5x5 neighbours on the grid where those are at least FIT_NEIGHBOURS, include
    one on each side among the 3x3 ring and determine a quadratic; the others keep theirs."""
    ny, nx = values.shape
    out = values.copy()
    for y, x in zip(*np.nonzero(replace)):
        points, sides = [], set()
        for dy, dx in _ring5():
            yy, xx = y + dy, x + dx
            if not (0 <= yy < ny and 0 <= xx < nx) or not known[yy, xx] or np.isnan(values[yy, xx]):
                continue
            points.append((float(dx), float(dy), float(values[yy, xx])))
            if abs(dx) <= 1 and abs(dy) <= 1:
                sides.update(side for side, near in (("left", dx < 0), ("right", dx > 0), ("up", dy < 0),
                                                     ("down", dy > 0)) if near)
        if len(points) >= FIT_NEIGHBOURS and len(sides) == 4:
            centre = _quadratic_at_centre(points)
            if centre is not None:
                out[y, x] = centre
    return out


def smooth_active(values, inactive):
    """The 3x3 mean over the active points alone; inactive points keep their values."""
    return np.where(inactive, values, smooth3x3(np.where(inactive, np.nan, values)))


def fill_from_neighbours(values, known):
    """Values at unknown points replaced by the mean of their known 3x3 neighbours.

    Holes are filled from their rims inwards, one ring per sweep; a grid with no
    known point at all becomes zero, and so do points no known finite value
    reaches (known points that are all NaN).
    """
    values = np.where(known, values, np.nan).astype(np.float64)
    known = known.copy()
    if not known.any():
        return np.zeros_like(values)
    while not known.all():
        stack = _neighbours(values)
        count = np.sum(~np.isnan(stack), axis=0)
        with np.errstate(invalid="ignore"):
            mean = np.nansum(stack, axis=0) / count
        fill = ~known & (count > 0)
        if not fill.any():          # the rest borders only NaN: no sweep reaches it
            values[~known] = 0.0
            break
        values[fill] = mean[fill]
        known |= fill
    return values


def smooth3x3(values):
    """3x3 mean of a grid, the edges averaged over the points that exist."""
    stack = _neighbours(values)
    total = np.nansum(stack, axis=0) + values
    count = np.sum(~np.isnan(stack), axis=0) + 1
    return total / count
