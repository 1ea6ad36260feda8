"""A small KOVA run: accumulate a coded conversation, sum per unit, rotate."""
import numpy as np

import _derovid

CODES = ["Data", "Technical", "Planning", "Social"]
# One row per line of talk: speaker, then a 0/1 value per code.
LINES = [
    ("ana", [1, 0, 0, 0]),
    ("ben", [1, 1, 0, 0]),
    ("ana", [0, 1, 1, 0]),
    ("cy", [0, 0, 1, 1]),
    ("ben", [1, 0, 1, 0]),
    ("cy", [0, 1, 0, 1]),
    ("ana", [1, 1, 0, 1]),
    ("ben", [0, 0, 1, 1]),
]


def main() -> None:
    speakers = [speaker for speaker, _ in LINES]
    codes = np.array([values for _, values in LINES], dtype=float)

    line_weights = _derovid.accumulate_stanza(codes, window_back=3)
    from_, to = _derovid.undirected_connection_key(len(CODES))
    labels = [f"{CODES[a]} & {CODES[b]}" for a, b in zip(from_, to)]

    units = sorted(set(speakers))
    unit_weights = np.array([line_weights[[s == u for s in speakers]].sum(axis=0) for u in units])
    norms = np.linalg.norm(unit_weights, axis=1, keepdims=True)
    points = unit_weights / np.where(norms > 0, norms, 1.0)
    points -= points.mean(axis=0)

    result = _derovid.kova_svd(points)
    coords = points @ result["rotation"]
    variance = result["eigenvalues"] / result["eigenvalues"].sum()

    print(f"{len(LINES)} lines, {len(units)} units, {len(labels)} connections, window of 3 lines\n")
    print("unit weights per connection:")
    print("  " + "  ".join(f"{label:>20}" for label in labels))
    for unit, row in zip(units, unit_weights):
        print(f"{unit:>4} " + "  ".join(f"{v:>20.0f}" for v in row))
    print("\nvariance explained: " + ", ".join(
        f"{name} {share:.1%}" for name, share in zip(result["column_names"], variance)))
    print("\nunit positions on the first two axes:")
    for unit, (x, y) in zip(units, coords[:, :2]):
        print(f"  {unit:>4}  SVD1 {x:+.3f}  SVD2 {y:+.3f}")


if __name__ == "__main__":
    main()
