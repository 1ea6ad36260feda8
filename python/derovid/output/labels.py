"""Where node labels go, in the picture and on the page: each label beside
its node on one of eight sides, the first side in order of preference that
covers no node and no label placed before it. Preferred are the sides that
point away from the middle of the nodes, so labels fall outside the network;
crowded nodes choose first. When every side is covered, the label moves out
by a line's height at a time, a few times at most, and then takes the place
that covers least."""
from __future__ import annotations

import numpy as np

# The eight sides, counter-clockwise from the right (x right, y up).
SIDES = np.array([(1, 0), (1, 1), (0, 1), (-1, 1), (-1, 0), (-1, -1), (0, -1), (1, -1)], dtype=float)
# Average advance of a character of a sans-serif face and the line height,
# in units of the font size: labels are placed before any text is drawn.
CHARACTER_WIDTH = 0.62
LINE_HEIGHT = 1.25
# How many steps of a line's height a label may move away from its node.
STEPS_OUT = 4


def text_sizes(texts: list[str], font_size: float) -> np.ndarray:
    """Approximate width and height of each one-line text, in the unit of `font_size`."""
    widths = np.array([len(t) for t in texts], dtype=float) * CHARACTER_WIDTH * font_size
    return np.column_stack([widths, np.full(len(texts), LINE_HEIGHT * font_size)])


def label_offsets(anchors: np.ndarray, sizes: np.ndarray, radius: float, gap: float = 2.0,
                  bounds: tuple[float, float, float, float] | None = None) -> np.ndarray:
    """Each label's centre relative to its node (n × 2).

    `anchors`: the nodes' positions and `sizes`: the labels' widths and
    heights, in one display unit (points, pixels) with y pointing up;
    `radius`: the node markers' radius in that unit. A label touches its
    node's marker with `gap` between them, unless that place is taken.
    Within `bounds` (x0, y0, x1, y1), if given, where the labels can be
    seen: a label's part outside counts as covered."""
    anchors = np.asarray(anchors, dtype=float).reshape(-1, 2)
    sizes = np.asarray(sizes, dtype=float).reshape(-1, 2)
    n = len(anchors)
    offsets = np.zeros((n, 2))
    if n == 0:
        return offsets
    outward = anchors - anchors.mean(axis=0)
    distance = np.linalg.norm(anchors[:, None] - anchors[None], axis=2)
    np.fill_diagonal(distance, np.inf)
    node_boxes = np.column_stack([anchors - radius, anchors + radius])
    placed: list[np.ndarray] = []
    for i in np.argsort(distance.min(axis=1), kind="stable"):
        half = sizes[i] / 2
        direction = outward[i] if np.any(outward[i]) else np.array([1.0, 1.0])
        preference = np.argsort(-(SIDES / np.linalg.norm(SIDES, axis=1, keepdims=True)) @ direction,
                                kind="stable")
        candidates = np.concatenate([SIDES[preference] * (half + radius + gap + step * (sizes[i, 1] + gap))
                                     for step in range(STEPS_OUT + 1)])
        best, best_cover = candidates[0], np.inf
        for candidate in candidates:
            centre = anchors[i] + candidate
            box = np.concatenate([centre - half, centre + half])
            cover = _overlap(box, node_boxes).sum() + sum(_overlap(box, other) for other in placed)
            if bounds is not None:
                area = np.prod(half * 2)
                outside = area - _overlap(box, np.asarray(bounds, dtype=float)).sum()
                # Rounding leaves a trace of area outside a box that is inside.
                cover += outside if outside > 1e-9 * area else 0.0
            if cover < best_cover:
                best, best_cover = candidate, cover
            if cover == 0:
                break
        offsets[i] = best
        placed.append(np.concatenate([anchors[i] + offsets[i] - half, anchors[i] + offsets[i] + half]))
    return offsets


def _overlap(box: np.ndarray, boxes: np.ndarray) -> np.ndarray:
    """Overlap area of `box` (x0, y0, x1, y1) with each of `boxes`."""
    boxes = np.atleast_2d(boxes)
    width = np.minimum(box[2], boxes[:, 2]) - np.maximum(box[0], boxes[:, 0])
    height = np.minimum(box[3], boxes[:, 3]) - np.maximum(box[1], boxes[:, 1])
    return np.clip(width, 0, None) * np.clip(height, 0, None)
