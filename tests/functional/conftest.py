"""The functional tests reach the shared support package (tests/support) as `support`."""
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from support.program import Workdir  # noqa: E402


@pytest.fixture
def wd(tmp_path):
    return Workdir(tmp_path)


def pytest_addoption(parser):
    parser.addoption("--share", default=None, metavar="K/N",
                     help="run only the K-th of N shares of the collected tests, so that a long "
                          "file runs as N processes side by side")


def pytest_collection_modifyitems(config, items):
    share = config.getoption("--share")
    if not share:
        return
    k, n = (int(x) for x in share.split("/"))
    assert 1 <= k <= n, share
    # Tests that share a module-wide fixture (an explorer, a site) see one another's changes
    # and run in order: they stay together, in one share. The groups are dealt out largest
    # first, each to the share with the fewest tests so far.
    owner = {}

    def find(key):
        while owner.setdefault(key, key) != key:
            key = owner[key]
        return key

    for item in items:
        key = find(("test", item.module.__name__, item.originalname))
        defs = item._fixtureinfo.name2fixturedefs
        for name in item.fixturenames:
            fixture = defs.get(name, [None])[-1]
            if fixture is not None and fixture.baseid and fixture.scope != "function":
                owner[find(("fixture", fixture.baseid, name))] = key
    groups = {}
    for item in items:
        groups.setdefault(find(("test", item.module.__name__, item.originalname)), []).append(item)
    sizes = [0] * n
    keep = set()
    for key, members in sorted(groups.items(), key=lambda g: -len(g[1])):
        least = sizes.index(min(sizes))
        sizes[least] += len(members)
        if least == k - 1:
            keep.add(key)
    chosen = [item for item in items
              if find(("test", item.module.__name__, item.originalname)) in keep]
    config.hook.pytest_deselected(items=[item for item in items if item not in chosen])
    items[:] = chosen
