"""A fixed batch of exponential fits for instruction counts under callgrind (one thread):

    valgrind --tool=callgrind --collect-atstart=no \
        "--toggle-collect=sorvane::fit::fit_exponentials_batch*" \
        .venv/bin/python bench/profile_batch.py --k 2 --curves 200

Instructions per fit are the total divided by --curves. Also prints the mean evaluations per fit.
"""

from __future__ import annotations

import argparse

import numpy as np

import sorvane

CASES = {2: (0.5, 3.0), 3: (0.2, 1.0, 5.0)}


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--k", type=int, default=2, help="terms of the data")
    ap.add_argument("--auto", action="store_true", help="choose the number of terms")
    ap.add_argument("--curves", type=int, default=200)
    ap.add_argument("--samples", type=int, default=256)
    ap.add_argument("--seed", type=int, default=12)
    args = ap.parse_args()
    taus = CASES[args.k]
    rng = np.random.default_rng(args.seed)
    t = np.linspace(0.0, 5.0 * max(taus), args.samples)
    amps = rng.uniform(0.5, 1.5, (args.curves, len(taus)))
    y = np.einsum("ck,kn->cn", amps, np.exp(-t[None, :] / np.array(taus)[:, None]))
    y += 0.01 * rng.standard_normal(y.shape)
    kw = {} if args.auto else {"n_components": args.k}
    r = sorvane.fit_exponentials_batch(t, y, threads=1, **kw)  # type: ignore[arg-type]
    print(f"mean evaluations per fit: {np.mean(r.nfev):.2f}; success {np.mean(r.success):.3f}")


if __name__ == "__main__":
    main()
