"""Forward Laplace transforms of a few functions beside their exact values."""

import math

import _sorvane as sv

CASES = [
    ("1", lambda t: 1.0, 1.0, lambda s: 1 / s),
    ("exp(-2t)", lambda t: math.exp(-2 * t), 1.0, lambda s: 1 / (s + 2)),
    ("t", lambda t: t, 2.0, lambda s: 1 / s**2),
    ("sin(3t)", lambda t: math.sin(3 * t), 1 + 1j, lambda s: 3 / (s**2 + 9)),
]

print(f"{'f(t)':<10} {'s':>8} {'F(s) computed':>34} {'exact':>34} {'|error|':>9}")
for name, f, s, exact in CASES:
    got = sv.forward(f, s)
    want = exact(complex(s))
    print(f"{name:<10} {str(s):>8} {got:>34.15g} {want:>34.15g} {abs(got - want):9.1e}")
