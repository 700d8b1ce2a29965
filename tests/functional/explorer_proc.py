"""Former home of the explorer launcher, kept while branches still import it: new tests use
`support.program`."""
from support.ports import free_port  # noqa: F401
from support.program import BIN, ExplorerProcess  # noqa: F401
