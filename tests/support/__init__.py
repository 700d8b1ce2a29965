"""What every functional and browser test shares: the chain (genesis, block hash, small chains),
the program's launcher, ports that cannot race and waits on conditions.

The functional tests import it as `support` (tests/ is on their path through conftest.py); the
browser tests reach the same genesis through fixtures/genesis.json and start the program through
launch.py."""
