"""The fixed numpy reference of the four maps, against which make bench times
tandrel.demodulate: plain float32 numpy on one thread, the formulas as written.
"""
import numpy as np

C = 299792458.0


def demodulate(F, frequency):
    """F: float32 (4, H, W) at 0, 90, 180, 270 degrees; the maps by word."""
    k = np.float32(C / (4 * np.pi * frequency))
    I = F[0] - F[2]
    Q = F[3] - F[1]
    amp = np.hypot(I, Q) * np.float32(np.pi / 2)
    ph = np.arctan2(Q, I)
    depth = np.where(ph < 0, ph + np.float32(2 * np.pi), ph) * k
    inten = F.mean(0, dtype=np.float32)
    return {"int": inten, "amp": amp, "phase": ph, "depth": depth}
