#!/usr/bin/env python3
"""qobtar trusted with data, tried as a hostile user would: bitflips.

  qobtar_trust_bitflips.py QOBTAR
      single flipped bits in archives of every checked format
      (bench/bitflip.py with a modest number of flips).

Run as qobtar_trust_bitflips on the system's libarchive and as
qobtar_trust_bitflips-libarchive-VERSION on the one qobtar carries. What
every run of qobtar prints is checked (qobtar_support.run); no run has a
terminal. QOBTAR "none" (a build without libarchive) exits 77 (skipped).
"""

import os
import sys

sys.dont_write_bytecode = True

import qobtar_support  # noqa: E402
from qobtar_support import check, main  # noqa: E402


def test_bitflips(top):
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench"))
    import bitflip
    rows = bitflip.measure(qobtar_support.QOBTAR, top, flips=30, seed=16)
    print(bitflip.table(rows))
    for row in rows:
        check(row["missed"] == 0, f"bit flips in {row['format']}: {row['missed']} missed: "
              + "; ".join(row["examples"]))


if __name__ == "__main__":
    sys.exit(main(__doc__, test_bitflips, prefix="qobtar-trust-bitflips."))
