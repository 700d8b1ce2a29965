"""The functional tests reach the shared support package (tests/support) as `support`."""
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from support.program import Workdir  # noqa: E402


@pytest.fixture
def wd(tmp_path):
    return Workdir(tmp_path)
