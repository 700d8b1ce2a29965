"""Former home of the explorer launcher, kept while branches and benchmarks still import it: new
tests use `support.program`."""
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from support.ports import free_port  # noqa: F401,E402
from support.program import BIN, ExplorerProcess  # noqa: F401,E402
