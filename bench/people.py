#!/usr/bin/env python3
"""Writes the benchmark directory as LDIF on standard output: o=bench, ou=people and N
person entries uid=user1 .. uid=userN (cn, sn, uid, mail, telephonenumber, description,
userpassword).

    bench/people.py N [--real-hashes]

Every tenth person has the clear-text password secretI (hashed on import). The others
carry a stored {SSHA512} value: by default one of the right length that matches no
password (enough for import timing); with --real-hashes the salted SHA-512 of secretI,
so that every person can bind with secretI.
"""
import base64
import hashlib
import sys


def ssha512(password, i):
    salt = i.to_bytes(8, "big") + b"quarvel!"  # 16 bytes, fixed for a repeatable input
    digest = hashlib.sha512(password.encode() + salt).digest()
    return "{SSHA512}" + base64.b64encode(digest + salt).decode()


def main():
    n = int(sys.argv[1])
    real = "--real-hashes" in sys.argv[2:]
    first = ["Hugo", "Jonas", "Mila", "Ana", "Lars", "Petra", "Omar", "Yuki", "Ines", "Karl"]
    last = ["Meyer", "Novak", "Silva", "Berg", "Kowalski", "Rossi", "Tanaka", "Dubois", "Haas",
            "Lind"]
    out = sys.stdout
    out.write("version: 1\n\n")
    out.write("dn: o=bench\nobjectclass: top\nobjectclass: organization\no: bench\n\n")
    out.write("dn: ou=people, o=bench\nobjectclass: top\nobjectclass: organizationalunit\n"
              "ou: people\n\n")
    for i in range(1, n + 1):
        fn = first[i % 10]
        ln = last[(i // 10) % 10]
        if i % 10 == 0:
            pw = "secret%d" % i
        elif real:
            pw = ssha512("secret%d" % i, i)
        else:
            pw = "{SSHA512}" + ("%064x" % (i * 2654435761)) + "Zm9vYmFyYmF6cXV4cXV1eHh5eno="
        out.write("dn: uid=user%d, ou=people, o=bench\n"
                  "objectclass: top\nobjectclass: person\n"
                  "cn: %s %s %d\nsn: %s\nuid: user%d\n"
                  "mail: %s.%s%d@bench.example.org\n"
                  "telephonenumber: +1 555 %03d %04d\n"
                  "description: Person number %d of the benchmark directory\n"
                  "userpassword: %s\n\n"
                  % (i, fn, ln, i, ln, i, fn.lower(), ln.lower(), i, i % 1000, i % 10000, i,
                     pw))


if __name__ == "__main__":
    main()
