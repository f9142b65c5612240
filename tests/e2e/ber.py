"""A small BER codec for byte-exact end-to-end cases.

Encodes and decodes the LDAP version 2 messages the tests send by hand (RFC 1777 over
X.690 BER, single-octet tags only): TLVs with short and long form lengths, the message
envelope, bind, search with the common filter kinds, the update requests, unbind and
abandon. Also reads one whole LDAP message from a socket and parses results and search
entries. It is deliberately plain: every helper returns bytes, so a test can splice in
faults (wrong tags, odd lengths) where it needs to.
"""

import socket
from dataclasses import dataclass, field

# Universal tags.
BOOLEAN = 0x01
INTEGER = 0x02
OCTET_STRING = 0x04
NULL = 0x05
ENUMERATED = 0x0A
SEQUENCE = 0x30
SET = 0x31

# LDAP application tags (requests and responses).
BIND_REQUEST = 0x60
BIND_RESPONSE = 0x61
UNBIND_REQUEST = 0x42
SEARCH_REQUEST = 0x63
SEARCH_ENTRY = 0x64
SEARCH_DONE = 0x65
MODIFY_REQUEST = 0x66
MODIFY_RESPONSE = 0x67
ADD_REQUEST = 0x68
ADD_RESPONSE = 0x69
DELETE_REQUEST = 0x4A
DELETE_RESPONSE = 0x6B
MODRDN_REQUEST = 0x6C
MODRDN_RESPONSE = 0x6D
COMPARE_REQUEST = 0x6E
COMPARE_RESPONSE = 0x6F
ABANDON_REQUEST = 0x50

AUTH_SIMPLE = 0x80

SCOPE_BASE, SCOPE_ONE, SCOPE_SUB = 0, 1, 2
MOD_ADD, MOD_DELETE, MOD_REPLACE = 0, 1, 2


class BerError(ValueError):
    """Raised for malformed or truncated BER input."""


def _b(value):
    return value.encode("utf-8") if isinstance(value, str) else bytes(value)


# ---------------------------------------------------------------- encoding


def encode_length(n, long_form_min=0):
    """Definite length octets: short form below 128, else long form with the fewest octets.

    long_form_min > 0 forces the long form with at least that many length octets (servers
    must accept non-minimal lengths)."""
    if n < 0:
        raise ValueError("negative length")
    if n < 128 and long_form_min == 0:
        return bytes([n])
    body = n.to_bytes(max(1, (n.bit_length() + 7) // 8), "big")
    if len(body) < long_form_min:
        body = bytes(long_form_min - len(body)) + body
    return bytes([0x80 | len(body)]) + body


def tlv(tag, content=b"", long_form_min=0):
    content = _b(content)
    return bytes([tag]) + encode_length(len(content), long_form_min) + content


def integer(value, tag=INTEGER):
    """Two's complement, minimal octets."""
    length = 1
    while not -(1 << (8 * length - 1)) <= value < (1 << (8 * length - 1)):
        length += 1
    return tlv(tag, value.to_bytes(length, "big", signed=True))


def enumerated(value):
    return integer(value, ENUMERATED)


def octet_string(value, tag=OCTET_STRING):
    return tlv(tag, _b(value))


def boolean(value):
    return tlv(BOOLEAN, b"\xff" if value else b"\x00")


def sequence(*parts, tag=SEQUENCE):
    return tlv(tag, b"".join(parts))


def set_of(*parts):
    return tlv(SET, b"".join(parts))


def message(msgid, op):
    """LDAPMessage ::= SEQUENCE { messageID INTEGER, protocolOp }."""
    return sequence(integer(msgid), op)


def bind_request(msgid, dn="", password="", version=2, method=AUTH_SIMPLE, wrap=False):
    """Simple bind. wrap=True puts the fields in one more SEQUENCE (the "version 3.0" form)."""
    body = integer(version) + octet_string(dn) + tlv(method, _b(password))
    if wrap:
        body = sequence(body)
    return message(msgid, tlv(BIND_REQUEST, body))


def unbind_request(msgid):
    return message(msgid, tlv(UNBIND_REQUEST))


def abandon_request(msgid, target_msgid):
    # [APPLICATION 16] MessageID, primitive: the INTEGER contents under the application tag.
    return message(msgid, integer(target_msgid, ABANDON_REQUEST))


def delete_request(msgid, dn):
    return message(msgid, octet_string(dn, DELETE_REQUEST))


def compare_request(msgid, dn, attr, value):
    ava = sequence(octet_string(attr), octet_string(value))
    return message(msgid, sequence(octet_string(dn), ava, tag=COMPARE_REQUEST))


def _attribute(attr, values):
    return sequence(octet_string(attr), set_of(*[octet_string(v) for v in values]))


def add_request(msgid, dn, attributes):
    """attributes: iterable of (type, [values])."""
    attrs = sequence(*[_attribute(a, vs) for a, vs in attributes])
    return message(msgid, sequence(octet_string(dn), attrs, tag=ADD_REQUEST))


def modify_request(msgid, dn, changes):
    """changes: iterable of (MOD_ADD|MOD_DELETE|MOD_REPLACE, type, [values])."""
    items = sequence(*[sequence(enumerated(op), _attribute(a, vs)) for op, a, vs in changes])
    return message(msgid, sequence(octet_string(dn), items, tag=MODIFY_REQUEST))


def modrdn_request(msgid, dn, newrdn, delete_old=True):
    body = octet_string(dn) + octet_string(newrdn) + boolean(delete_old)
    return message(msgid, tlv(MODRDN_REQUEST, body))


# Filters (context tags of the Filter CHOICE).
def f_and(*filters):
    return tlv(0xA0, b"".join(filters))


def f_or(*filters):
    return tlv(0xA1, b"".join(filters))


def f_not(filt):
    return tlv(0xA2, filt)


def _ava(tag, attr, value):
    return tlv(tag, octet_string(attr) + octet_string(value))


def f_eq(attr, value):
    return _ava(0xA3, attr, value)


def f_ge(attr, value):
    return _ava(0xA5, attr, value)


def f_le(attr, value):
    return _ava(0xA6, attr, value)


def f_approx(attr, value):
    return _ava(0xA8, attr, value)


def f_present(attr):
    return octet_string(attr, 0x87)


def f_substrings(attr, initial=None, any_=(), final=None):
    parts = []
    if initial is not None:
        parts.append(octet_string(initial, 0x80))
    parts += [octet_string(a, 0x81) for a in any_]
    if final is not None:
        parts.append(octet_string(final, 0x82))
    return tlv(0xA4, octet_string(attr) + sequence(*parts))


def search_request(msgid, base, scope=SCOPE_SUB, filt=None, attrs=(), deref=0, size_limit=0,
                   time_limit=0, attrs_only=False):
    if filt is None:
        filt = f_present("objectclass")
    body = (octet_string(base) + enumerated(scope) + enumerated(deref) + integer(size_limit) +
            integer(time_limit) + boolean(attrs_only) + filt +
            sequence(*[octet_string(a) for a in attrs]))
    return message(msgid, tlv(SEARCH_REQUEST, body))


# ---------------------------------------------------------------- decoding


def decode_tlv(data, pos=0):
    """Decodes one element at pos. Returns (tag, content bytes, position after it)."""
    if pos >= len(data):
        raise BerError("no tag")
    tag = data[pos]
    if tag & 0x1F == 0x1F:
        raise BerError("multi-octet tags are not supported")
    pos += 1
    if pos >= len(data):
        raise BerError("no length")
    first = data[pos]
    pos += 1
    if first < 0x80:
        length = first
    elif first == 0x80:
        raise BerError("indefinite length")
    else:
        count = first & 0x7F
        if pos + count > len(data):
            raise BerError("truncated length")
        length = int.from_bytes(data[pos:pos + count], "big")
        pos += count
    if pos + length > len(data):
        raise BerError("truncated content: need %d, have %d" % (length, len(data) - pos))
    return tag, bytes(data[pos:pos + length]), pos + length


def decode_all(data):
    """Splits a concatenation of elements into a list of (tag, content)."""
    out, pos = [], 0
    while pos < len(data):
        tag, content, pos = decode_tlv(data, pos)
        out.append((tag, content))
    return out


def decode_int(content):
    return int.from_bytes(content, "big", signed=True) if content else 0


def read_message(sock, timeout=5.0):
    """Reads exactly one whole BER element (an LDAP message) from a socket.

    Returns its bytes, or None when the peer closed before any byte arrived. Raises
    BerError when the peer closed in the middle and socket.timeout on timeout (None
    waits without limit)."""
    sock.settimeout(timeout)

    def take(n, allow_eof=False):
        buf = b""
        while len(buf) < n:
            chunk = sock.recv(n - len(buf))
            if not chunk:
                if allow_eof and not buf:
                    return None
                raise BerError("connection closed inside a message")
            buf += chunk
        return buf

    head = take(2, allow_eof=True)
    if head is None:
        return None
    first = head[1]
    if first < 0x80:
        length, lenbytes = first, b""
    else:
        lenbytes = take(first & 0x7F)
        length = int.from_bytes(lenbytes, "big")
    return head + lenbytes + take(length)


@dataclass
class LdapResult:
    msgid: int
    tag: int
    code: int
    matched: bytes
    text: bytes
    wrapped: bool = False  # the fields sat in one more SEQUENCE ("version 3.0" form)


@dataclass
class SearchEntry:
    msgid: int
    dn: bytes
    attributes: list = field(default_factory=list)  # [(type bytes, [value bytes])]
    wrapped: bool = False

    def get(self, attr):
        """Values of attr (case-insensitive type), or None when absent."""
        for a, vs in self.attributes:
            if a.lower() == _b(attr).lower():
                return vs
        return None


def split_message(data):
    """Returns (msgid, op tag, op content) of one LDAP message."""
    if data is None:  # what read_message gives for a connection the server closed
        raise BerError("the connection was closed before a message came")
    tag, content, end = decode_tlv(data)
    if tag != SEQUENCE or end != len(data):
        raise BerError("not one LDAP message")
    parts = decode_all(content)
    if len(parts) < 2 or parts[0][0] != INTEGER:
        raise BerError("bad envelope")
    return decode_int(parts[0][1]), parts[1][0], parts[1][1]


def _unwrap(content):
    parts = decode_all(content)
    if len(parts) == 1 and parts[0][0] == SEQUENCE:
        return decode_all(parts[0][1]), True
    return parts, False


def parse_result(data):
    """Parses a result message (bind, search done, modify, ...) into LdapResult."""
    msgid, tag, content = split_message(data)
    parts, wrapped = _unwrap(content)
    if len(parts) < 3 or parts[0][0] != ENUMERATED:
        raise BerError("bad LDAPResult in tag 0x%x" % tag)
    return LdapResult(msgid, tag, decode_int(parts[0][1]), parts[1][1], parts[2][1], wrapped)


def parse_entry(data):
    """Parses a search result entry message into SearchEntry."""
    msgid, tag, content = split_message(data)
    if tag != SEARCH_ENTRY:
        raise BerError("not a search entry: 0x%x" % tag)
    parts, wrapped = _unwrap(content)
    if len(parts) != 2 or parts[0][0] != OCTET_STRING or parts[1][0] != SEQUENCE:
        raise BerError("bad search entry")
    attrs = []
    for atag, acontent in decode_all(parts[1][1]):
        (ttag, tval), (stag, sval) = decode_all(acontent)
        if atag != SEQUENCE or ttag != OCTET_STRING or stag != SET:
            raise BerError("bad attribute in entry")
        attrs.append((tval, [v for _, v in decode_all(sval)]))
    return SearchEntry(msgid, parts[0][1], attrs, wrapped)


class RawClient:
    """A socket client speaking hand-made BER: send bytes, read whole messages."""

    def __init__(self, host="127.0.0.1", port=389, timeout=5.0, source=None):
        """source: a local address to connect from (any 127.x.x.x works on loopback)."""
        self.timeout = timeout
        self.sock = socket.create_connection((host, port), timeout=timeout,
                                             source_address=(source, 0) if source else None)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.next_id = 1

    def msgid(self):
        self.next_id += 1
        return self.next_id - 1

    def send(self, data):
        self.sock.sendall(data)

    def recv(self, timeout=None):
        return read_message(self.sock, self.timeout if timeout is None else timeout)

    def bind(self, dn="", password="", **kw):
        self.send(bind_request(self.msgid(), dn, password, **kw))
        return parse_result(self.recv())

    def search(self, base, scope=SCOPE_SUB, filt=None, attrs=(), **kw):
        """Returns ([SearchEntry], LdapResult of the search done)."""
        self.send(search_request(self.msgid(), base, scope, filt, attrs, **kw))
        entries = []
        while True:
            data = self.recv()
            if data is None:
                raise BerError("connection closed during search")
            if split_message(data)[1] == SEARCH_ENTRY:
                entries.append(parse_entry(data))
            else:
                return entries, parse_result(data)

    def request(self, data):
        """Sends one request and returns the parsed result that answers it."""
        self.send(data)
        return parse_result(self.recv())

    def unbind(self):
        self.send(unbind_request(self.msgid()))
        self.close()

    def closed_by_peer(self, timeout=None):
        """True when the server closes the connection (EOF) within the timeout."""
        try:
            self.sock.settimeout(self.timeout if timeout is None else timeout)
            return self.sock.recv(1) == b""
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
