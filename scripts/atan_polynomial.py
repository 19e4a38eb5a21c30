#!/usr/bin/python3
"""The polynomial of the demodulation's arctangent (src/demod/compute_maps.cpp).

atan(t) = t + t * s * P(s), s = t^2, on |t| <= 0.4147 (just above tan(pi/8)):
P of degree 9, fitted by least squares on 400 Chebyshev nodes of s against
numpy's long double arctan, then refined on the residual. Prints the
coefficients from s^0 up and the largest relative error of the double
evaluation (Horner, no fused multiply-add, as the C++ does) on two million
points, against long double.
"""
import numpy as np

S = 0.1720  # 0.41473^2
DEGREE = 9


def g(s):
    """(atan(t) / t - 1) / s, in long double."""
    s = np.asarray(s, dtype=np.longdouble)
    t = np.sqrt(s)
    return (np.arctan(t) / t - 1) / s


def fit():
    k = np.arange(400)
    nodes = (np.cos((2 * k + 1) * np.pi / 800) + 1) / 2 * S
    u = nodes / S
    vander = np.vander(u, DEGREE + 1, increasing=True)
    c = np.zeros(DEGREE + 1)
    for _ in range(4):
        residual = g(nodes) - np.polynomial.polynomial.polyval(u.astype(np.longdouble),
                                                               c.astype(np.longdouble))
        c = c + np.linalg.lstsq(vander, residual.astype(np.float64), rcond=None)[0]
    return c / S ** np.arange(DEGREE + 1)


def main():
    coefficients = fit()
    t = np.linspace(-0.4147, 0.4147, 2000001)
    s = t * t
    p = np.full_like(t, coefficients[-1])
    for c in coefficients[-2::-1]:
        p = p * s + c
    approx = t + (t * s) * p
    exact = np.arctan(t.astype(np.longdouble))
    nonzero = exact != 0
    error = np.abs((approx[nonzero].astype(np.longdouble) - exact[nonzero]) / exact[nonzero])
    for c in coefficients:
        print("%.17g" % c)
    print("largest relative error %.3g (%.2f units of 2^-53)" % (error.max(), error.max() / 2**-53))


if __name__ == "__main__":
    main()
