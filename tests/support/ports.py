"""Ports on 127.0.0.1. The program takes a port number, not a socket, so a port found free can be
taken by someone else before the program binds it: launchers retry on such a conflict
(`retry_on_conflict`), and test servers written in Python bind port 0 themselves."""
import socket


def free_port():
    """A port that was free a moment ago."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def closed_port():
    """A port nothing listens on."""
    return free_port()


class PortConflict(Exception):
    """The program could not listen on the port it was given."""


def retry_on_conflict(start, attempts=5):
    """Calls `start(port)` with fresh ports until it does not raise PortConflict."""
    for attempt in range(attempts):
        try:
            return start(free_port())
        except PortConflict:
            if attempt == attempts - 1:
                raise
