"""Wallet keys as the registration wizard makes them (ECDSA P-256, the address derived from the
public key's hex text), and the proof a registration carries: the key's signature of a challenge
of the explorer."""
import hashlib

import requests
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature

_ORDER = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551


class Key:
    """A P-256 key pair: random, or always the same one for a given `seed` (so that a chain
    fixture can pay the address before the account exists)."""

    def __init__(self, seed=None):
        if seed is None:
            self.private = ec.generate_private_key(ec.SECP256R1())
        else:
            digest = hashlib.sha256(("brv-test-key:%s" % seed).encode()).digest()
            self.private = ec.derive_private_key(int.from_bytes(digest, "big") % (_ORDER - 1) + 1,
                                                 ec.SECP256R1())
        self.pub_hex = self.private.public_key().public_bytes(
            serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint).hex()
        self.address = wizard_address(self.pub_hex)

    def sign(self, text):
        """The signature of the UTF-8 of `text` as WebCrypto gives it: r then s, 64 bytes, hex."""
        der = self.private.sign(text.encode(), ec.ECDSA(hashes.SHA256()))
        r, s = decode_dss_signature(der)
        return (r.to_bytes(32, "big") + s.to_bytes(32, "big")).hex()


def wizard_address(pub_hex):
    return "BRV" + hashlib.sha256(pub_hex.encode()).hexdigest()[:32]


def challenge(base, headers=None):
    res = requests.get(base + "/api/auth/challenge", headers=headers or {}, timeout=15)
    res.raise_for_status()
    return res.json()["challenge"]


def proof(base, key, headers=None):
    """The registration fields that prove `key`: its public key and address, a fresh challenge
    of the explorer at `base` and its signature."""
    text = challenge(base, headers)
    return {"address": key.address, "pub_key": key.pub_hex, "challenge": text,
            "signature": key.sign(text)}
