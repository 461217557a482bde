#!/usr/bin/env python3
"""Control's side of the control handshake, written from the Noise
framework's definitions with Python's own primitives (hashlib, hmac and the
cryptography package), to check the node's side against an independent
implementation.

Usage: noise_responder.py CONTROL_PRIVATE_HEX EPHEMERAL_PRIVATE_HEX
stdin: the initiation in hex, then optionally one record from the node in hex.
stdout: the response in hex; for a record, its plaintext in hex and two
records sealed for the node, in hex: the plaintext reversed (counter 0) and
doubled (counter 1).
"""
import hashlib
import hmac
import sys

from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat


def blake2s(data):
    return hashlib.blake2s(data).digest()


def hkdf2(ck, ikm):
    temp = hmac.new(ck, ikm, hashlib.blake2s).digest()
    out1 = hmac.new(temp, b"\x01", hashlib.blake2s).digest()
    out2 = hmac.new(temp, out1 + b"\x02", hashlib.blake2s).digest()
    return out1, out2


def public(priv):
    return priv.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)


def main():
    s = X25519PrivateKey.from_private_bytes(bytes.fromhex(sys.argv[1]))
    e = X25519PrivateKey.from_private_bytes(bytes.fromhex(sys.argv[2]))
    lines = sys.stdin.read().split()
    init = bytes.fromhex(lines[0])
    assert len(init) == 101 and init[2] == 1 and init[3:5] == b"\x00\x60"
    version = int.from_bytes(init[0:2], "big")

    h = ck = blake2s(b"Noise_IK_25519_ChaChaPoly_BLAKE2s")
    zero = b"\x00" * 12

    def mix_hash(data):
        nonlocal h
        h = blake2s(h + data)

    def mix_dh(priv, pub):
        nonlocal ck
        ck, k = hkdf2(ck, priv.exchange(X25519PublicKey.from_public_bytes(pub)))
        return ChaCha20Poly1305(k)

    mix_hash(b"Veldrosin Control Protocol v%d" % version)
    mix_hash(public(s))
    ie = init[5:37]
    mix_hash(ie)
    c = mix_dh(s, ie)
    i_static = c.decrypt(zero, init[37:85], h)
    mix_hash(init[37:85])
    c = mix_dh(s, i_static)
    c.decrypt(zero, init[85:101], h)
    mix_hash(init[85:101])

    re = public(e)
    mix_hash(re)
    mix_dh(e, ie)
    c = mix_dh(e, i_static)
    tag = c.encrypt(zero, b"", h)
    mix_hash(tag)
    print((b"\x02\x00\x30" + re + tag).hex())

    k1, k2 = hkdf2(ck, b"")
    if len(lines) > 1:
        rec = bytes.fromhex(lines[1])
        assert rec[0] == 4 and int.from_bytes(rec[1:3], "big") == len(rec) - 3
        plain = ChaCha20Poly1305(k1).decrypt(b"\x00" * 4 + (0).to_bytes(8, "big"), rec[3:], None)
        print(plain.hex())
        for counter, text in ((0, plain[::-1]), (1, plain + plain)):
            # Four zero bytes and a big-endian counter.
            sealed = ChaCha20Poly1305(k2).encrypt(b"\x00" * 4 + counter.to_bytes(8, "big"), text, None)
            print((b"\x04" + len(sealed).to_bytes(2, "big") + sealed).hex())


if __name__ == "__main__":
    main()
