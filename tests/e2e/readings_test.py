"""readings_test.py -- the Prometheus test's readings without a server: a counter's exact
increase and resets over raw samples, and cells read back from a `vostrel show` table."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "e2e"))

import show_columns  # noqa: E402
from prometheus import increase_of, resets_of  # noqa: E402

# A table as `vostrel show` prints it: cells with a space inside, "-" where a level lacks one.
TABLE = """server apache2-event:127.0.0.1:48289  pid 3290  apache2-event  alive  segment 13041678  config version 1
                                 REQUESTS    REQ/S         IN        OUT    3XX    4XX    5XX    ERR  ABORT   OPEN   PEND   MEAN RT       P50       P95       P99
(all)                                  53      2.3    3.0 KiB   30.4 KiB      2      6      2      8      0      0      0   32.3 ms    0.1 ms  356.2 ms  471.2 ms
  www.alpha.test                       53      2.3    3.0 KiB   30.4 KiB      2      6      2      8      0      0      0   32.3 ms    0.1 ms  356.2 ms   1.25 s
    fast                               40      1.9          -   27.4 KiB      0      6      0      6      0      -      0    0.2 ms         -    0.4 ms    0.5 ms
    slow                                4      0.2          -      745 B      0      0      0      0      0      -      0  306.0 ms  375.0 ms  487.5 ms  497.5 ms

server nginx:*:44825  pid 7700  nginx  alive  segment 13041679  config version 1
"""


class Readings(unittest.TestCase):
    def test_increase_and_resets(self):
        cases = [
            ([], 0, 0),
            ([5], 0, 0),
            ([5, 5, 9], 4, 0),
            # A restarted server's counter starts again from 0: what it counted since is added.
            ([10, 12, 3, 7], 2 + 3 + 4, 1),
            ([10, 0, 0, 4], 4, 1),
            ([4, 1, 6, 2], 1 + 5 + 2, 2),
            ([0.5, 0.75, 1.5], 1.0, 0),
        ]
        for values, increase, resets in cases:
            samples = [[100 + i, str(v)] for i, v in enumerate(values)]
            with self.subTest(values=values):
                self.assertEqual(increase_of(samples), increase)
                self.assertEqual(resets_of(samples), resets)

    def test_show_columns(self):
        rows = show_columns.columns(TABLE, ("P50", "P95", "P99", "MEAN RT", "IN"))
        self.assertEqual(sorted(rows), ["(all)", "fast", "slow", "www.alpha.test"])
        self.assertEqual(rows["slow"], {"P50": "375.0 ms", "P95": "487.5 ms", "P99": "497.5 ms",
                                        "MEAN RT": "306.0 ms", "IN": "-"})
        self.assertEqual(rows["www.alpha.test"]["P99"], "1.25 s")
        self.assertEqual(rows["fast"]["P50"], "-")
        self.assertEqual(rows["(all)"]["IN"], "3.0 KiB")
        # A head the table lacks: no table matches.
        self.assertEqual(show_columns.columns(TABLE, ("P50", "P999")), {})

    def test_seconds(self):
        cases = [("375.0 ms", 0.375), ("1.25 s", 1.25), ("80 µs", 80e-6), ("0.1 ms", 0.0001),
                 ("-", None), ("12 KiB", None), ("", None)]
        for cell, want in cases:
            with self.subTest(cell=cell):
                got = show_columns.seconds(cell)
                if want is None:
                    self.assertIsNone(got)
                else:
                    self.assertAlmostEqual(got, want, places=12)


if __name__ == "__main__":
    unittest.main(verbosity=2)
