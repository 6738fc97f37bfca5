#!/usr/bin/env python3
"""qobtar trusted with data, tried as a hostile user would: one of the
qobtar_trust_* tests, each run on the system's libarchive and on the one
qobtar carries (qobtar_trust_bitflips-libarchive-VERSION).

  qobtar_trust_bitflips.py QOBTAR
      single flipped bits in archives of every checked format
      (bench/bitflip.py with a modest number of flips).

Every run of qobtar is checked on the way: what it prints (stdout and
stderr) is UTF-8 with no control byte but the line feed, and stderr has
no blank line. Runs have no terminal, so no display is shown.

QOBTAR "none" (a build without libarchive) exits 77 (skipped).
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
