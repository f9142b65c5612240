"""End-to-end tests of a stop by signal in console mode: SIGTERM (a stop request) and
SIGQUIT (Ctrl-Break) end the server as Ctrl-C (SIGINT) does, with the stop line, the
shutdown log lines and status 0, and an add acknowledged before the signal is found
again after a restart on the same database.
"""

import re
import signal

import ldap3
import pytest

import qharness

ROOT_PW = "secret"
KEPT_DN = "cn=kept,o=test"

# The shutdown sequence's lines, in their order (the number of request threads still
# running when the signal comes is not fixed).
SHUTDOWN_LINES = (
    r"quarvel got shutdown signal\n",
    r"quarvel shutting down - waiting for \d+ threads to terminate\n",
    r"quarvel stopping\n",
)


@pytest.mark.parametrize("signo", [signal.SIGTERM, signal.SIGQUIT], ids=lambda s: s.name)
def test_signal_stops_cleanly_and_keeps_an_acknowledged_add(instance_factory, signo):
    server = instance_factory(qharness.TEST_CONF, ldif=qharness.TEST_LDIF)
    conn = server.ldap(qharness.TEST_ROOT_DN, ROOT_PW)
    assert conn.result["result"] == 0, conn.result
    assert conn.add(KEPT_DN, attributes={"objectclass": ["top", "person"], "cn": "kept",
                                         "sn": "s"}), conn.result

    server.proc.send_signal(signo)
    assert server.wait_exit() == 0, server.stderr_tail()
    server.check_clean()
    conn.strategy.close()  # the server has closed its end: no unbind to send
    assert server.stdout.endswith(qharness.STOP_LINE), server.stdout
    assert server.stdout.count(qharness.STOP_LINE) == 1, server.stdout
    # Each line of the diagnostic log carries a time stamp before a tab; the closing of
    # the client's connection may come between the lines.
    pattern = "".join(r"(?:.*\n)*?[^\t\n]*\t" + line for line in SHUTDOWN_LINES) + r"\Z"
    assert re.match(pattern, server.stderr), server.stderr_tail()

    server.start()
    again = server.ldap(qharness.TEST_ROOT_DN, ROOT_PW)
    assert again.search(KEPT_DN, "(objectclass=*)", ldap3.BASE, attributes=["sn"]), again.result
    assert [(e.entry_dn, e.sn.values) for e in again.entries] == [(KEPT_DN, ["s"])]
    again.unbind()
