"""model_figures_test.py -- the model's counter lists against the totals the agent emits.

The agent's figure table decides which totals exist at the server, site and category
levels; the model and agent.FIELDS restate them in Python. A total the model does not know
or a counter the agent does not emit at that level fails here, not in a run against a
real server.
"""

import json
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "e2e"))

import agent  # noqa: E402
import model  # noqa: E402


def _sample():
    """One server, site and category with every figure set (tests/agent/stats_sample.cc)."""
    out = subprocess.run([os.environ["VOSTREL_STATS_SAMPLE"]], capture_output=True, text=True,
                         check=True).stdout
    server = json.loads(out)["stats"]["servers"][0]
    site = server["sites"][0]
    return {"server": server, "site": site, "category": site["categories"][0]}


class ModelFiguresTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.levels = _sample()

    def test_every_total_is_stated_or_named_unmodelled(self):
        for level, counters, extension in (("server", model.COUNTERS, ()),
                                           ("site", model.COUNTERS, ()),
                                           ("category", model.CATEGORY_COUNTERS,
                                            agent.CATEGORY_EXTENSION)):
            with self.subTest(level=level):
                keys = set(self.levels[level]["totals"])
                # The classes a category's records lack come from the extension segment.
                self.assertEqual(keys & set(extension), set(extension))
                keys -= set(extension)
                stated = {agent.FIELDS[k] for k in keys if k in agent.FIELDS}
                self.assertEqual(stated, set(counters) | {model.TIMED})
                self.assertEqual(keys - set(agent.FIELDS), set(agent.UNMODELLED))

    def test_every_field_is_a_key_the_agent_emits(self):
        keys = set(self.levels["server"]["totals"])
        self.assertEqual(set(agent.FIELDS) - keys, set())
        self.assertEqual(len(set(agent.FIELDS.values())), len(agent.FIELDS), "one key per counter")

    def test_figures_read_back_under_the_model_names(self):
        # agent.Totals as the end-to-end tests read `vostrel show --json`.
        totals = agent.Totals(self.levels["server"])
        self.assertEqual(set(totals.server), set(model.COUNTERS) | {model.TIMED})
        site = self.levels["site"]["site"]
        category = self.levels["category"]["category"]
        self.assertEqual(set(totals.categories[(site, category)]),
                         set(model.CATEGORY_COUNTERS) | {model.TIMED})


if __name__ == "__main__":
    unittest.main()
