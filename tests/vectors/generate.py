#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Writes the cross-implementation test vectors in this directory.

The vectors come from python3-cryptography, an implementation independent of
the agent's OpenSSL code, so the C++ tests check the agent against a second
reading of the formats rather than against itself. Every input is fixed
(keys, nonces, instants), so running this again reproduces the same files.
The tests read only the JSON files; Python is not needed to run them.

    python3 tests/vectors/generate.py
"""

import base64
import datetime
import hashlib
import json
import os
import re
import struct

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import dh, dsa, ec, ed448, ed25519, rsa, x448, x25519
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

HERE = os.path.dirname(os.path.abspath(__file__))


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode("ascii")


def fixed_bytes(label: str, size: int) -> bytes:
    """Deterministic pseudo-random bytes named by a label."""
    out = b""
    counter = 0
    while len(out) < size:
        out += hashlib.sha256(f"{label}/{counter}".encode()).digest()
        counter += 1
    return out[:size]


def raw_public(key) -> bytes:
    return key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def write(name: str, document) -> None:
    with open(os.path.join(HERE, name), "w", encoding="utf-8") as out:
        json.dump(document, out, indent=2)
        out.write("\n")


# --- Sealed envelopes -------------------------------------------------------

def seal(recipient_public: bytes, ephemeral: x25519.X25519PrivateKey, nonce: bytes, plaintext: bytes,
         aad: bytes) -> dict:
    shared = ephemeral.exchange(x25519.X25519PublicKey.from_public_bytes(recipient_public))
    ephemeral_public = raw_public(ephemeral)
    key = HKDF(algorithm=hashes.SHA256(), length=32, salt=ephemeral_public + recipient_public,
               info=b"tavrik-attest-v1").derive(shared)
    ciphertext = AESGCM(key).encrypt(nonce, plaintext, aad)
    return {
        "sharedSecretHex": shared.hex(),
        "derivedKeyHex": key.hex(),
        "sealed": {"ephemeralPub": b64(ephemeral_public), "nonce": b64(nonce), "ciphertext": b64(ciphertext)},
    }


def envelope_vectors() -> dict:
    recipient = x25519.X25519PrivateKey.from_private_bytes(fixed_bytes("recipient", 32))
    recipient_public = raw_public(recipient)
    token = (b"eyJhbGciOiJFZERTQSJ9.eyJpYXQiOjE4OTM0NTYwMDAsImV4cCI6MTg5MzQ1OTYwMH0."
             b"c2lnbmF0dXJlLWJ5dGVz")
    cases = [
        {"name": "release", "releaseId": "r1", "aad": "tavrik-release:r1", "plaintext": token},
        {"name": "renewal", "renewalId": "rn-7f3a", "challenge": "chal:0042",
         "aad": "tavrik-renewal:rn-7f3a:chal:0042", "plaintext": token},
        {"name": "empty token", "releaseId": "r1", "aad": "tavrik-release:r1", "plaintext": b""},
    ]
    out = []
    for index, case in enumerate(cases):
        ephemeral = x25519.X25519PrivateKey.from_private_bytes(fixed_bytes(f"ephemeral/{index}", 32))
        nonce = fixed_bytes(f"nonce/{index}", 12)
        sealed = seal(recipient_public, ephemeral, nonce, case["plaintext"], case["aad"].encode())
        entry = {key: value for key, value in case.items() if key != "plaintext"}
        entry.update({
            "ephemeralPrivateHex": ephemeral.private_bytes_raw().hex(),
            "plaintext": case["plaintext"].decode("ascii"),
        })
        entry.update(sealed)
        out.append(entry)
    return {
        "recipientPrivateHex": recipient.private_bytes_raw().hex(),
        "recipientPublicHex": recipient_public.hex(),
        "cases": out,
    }


# --- Response signatures ----------------------------------------------------

RFC3339 = re.compile(r"^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(?:\.(\d{1,9}))?(Z|[+-]\d{2}:\d{2})$")


def canonical_utc(text):
    """RFC 3339 text -> UTC form with trailing fraction zeros dropped."""
    if text is None:
        return ""
    match = RFC3339.match(text)
    assert match, text
    year, month, day, hour, minute, second = (int(match.group(i)) for i in range(1, 7))
    fraction = (match.group(7) or "").rstrip("0")
    zone = match.group(8)
    moment = datetime.datetime(year, month, day, hour, minute, second)
    if zone != "Z":
        sign = 1 if zone[0] == "+" else -1
        moment -= sign * datetime.timedelta(hours=int(zone[1:3]), minutes=int(zone[4:6]))
    if moment == datetime.datetime(1, 1, 1) and not fraction:
        return ""
    return moment.strftime("%Y-%m-%dT%H:%M:%S").rjust(19, "0") + ("." + fraction if fraction else "") + "Z"


def item(data: bytes) -> bytes:
    return struct.pack(">Q", len(data)) + data


def response_vectors() -> dict:
    signer = ed25519.Ed25519PrivateKey.from_private_bytes(fixed_bytes("response signer", 32))
    agent_public = raw_public(x25519.X25519PrivateKey.from_private_bytes(fixed_bytes("agent", 32)))
    sealed = {
        "ephemeralPub": fixed_bytes("sealed/ephemeral", 32),
        "nonce": fixed_bytes("sealed/nonce", 12),
        "ciphertext": fixed_bytes("sealed/ciphertext", 87),
    }
    cases = [
        {"name": "release without renewal", "kind": "release", "id": "rel-001", "challenge": "",
         "renewalId": "", "renewUntil": None},
        {"name": "release with renewal", "kind": "release", "id": "rel-001", "challenge": "",
         "renewalId": "rn-9", "renewUntil": "2030-05-01T12:00:00Z"},
        {"name": "release with renewal, zone offset", "kind": "release", "id": "rel-001", "challenge": "",
         "renewalId": "rn-9", "renewUntil": "2030-05-01T14:00:00+02:00"},
        {"name": "renewal, fractional deadline", "kind": "renewal", "id": "rn-9", "challenge": "c-5e1d",
         "renewalId": "rn-9", "renewUntil": "2030-05-01T12:00:00.250+00:00"},
        {"name": "renewal, nanosecond deadline", "kind": "renewal", "id": "rn-9", "challenge": "c-5e1d",
         "renewalId": "rn-10", "renewUntil": "2030-05-01T12:00:00.000000001Z"},
        {"name": "renewal, zero deadline", "kind": "renewal", "id": "rn-9", "challenge": "c-5e1d",
         "renewalId": "", "renewUntil": "0001-01-01T00:00:00Z"},
    ]
    out = []
    for case in cases:
        deadline = canonical_utc(case["renewUntil"])
        encoded = b"".join(item(part) for part in [
            b"tavrik-attest-response-v1", case["kind"].encode(), case["id"].encode(), agent_public,
            case["challenge"].encode(), sealed["ephemeralPub"], sealed["nonce"], sealed["ciphertext"],
            case["renewalId"].encode(), deadline.encode()])
        digest = hashlib.sha256(encoded).digest()
        entry = dict(case)
        entry.update({
            "renewUntilUTC": deadline,
            "encodedHex": encoded.hex(),
            "digestHex": digest.hex(),
            "signature": b64(signer.sign(digest)),
        })
        out.append(entry)
    return {
        "signerSeedHex": signer.private_bytes_raw().hex(),
        "signerPublicHex": raw_public(signer).hex(),
        "ephemeralPub": b64(agent_public),
        "sealed": {key: b64(value) for key, value in sealed.items()},
        "cases": out,
    }


# --- Sample reports ---------------------------------------------------------

def compact(document) -> bytes:
    return json.dumps(document, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


def sample_vectors() -> dict:
    key = ed25519.Ed25519PrivateKey.from_private_bytes(fixed_bytes("sample key", 32))
    report_nonce = "nonce-1234"
    report_public = raw_public(x25519.X25519PrivateKey.from_private_bytes(fixed_bytes("agent", 32)))
    report_data = hashlib.sha512(report_nonce.encode() + report_public).digest()
    cases = [
        {"name": "filled by signing", "given": {"version": "", "measurement": "a3f1" * 12, "debug": False,
                                                "svn": 0, "issuedAt": 0},
         "clockUnix": 1893456000, "clockNanos": 999999999,
         "report": {"version": "tavrik-sample-v1", "measurement": "a3f1" * 12, "debug": False, "svn": 0,
                    "issuedAt": 1893456000}},
        {"name": "kept as given", "given": {"version": "custom-v2", "measurement": "m", "debug": True,
                                            "svn": 18446744073709551615, "issuedAt": -5},
         "clockUnix": 1893456000, "clockNanos": 0,
         "report": {"version": "custom-v2", "measurement": "m", "debug": True, "svn": 18446744073709551615,
                    "issuedAt": -5}},
    ]
    out = []
    for case in cases:
        report = case["report"]
        payload = compact({
            "version": report["version"], "measurement": report["measurement"], "debug": report["debug"],
            "svn": report["svn"], "reportData": b64(report_data), "issuedAt": report["issuedAt"]})
        signature = key.sign(payload)
        document = compact({"payload": b64(payload), "signature": b64(signature)})
        out.append({
            "name": case["name"],
            "given": case["given"],
            "clockUnix": case["clockUnix"],
            "clockNanos": case["clockNanos"],
            "payload": payload.decode("utf-8"),
            "signedSample": document.decode("utf-8"),
        })
    return {
        "seedHex": key.private_bytes_raw().hex(),
        "publicHex": raw_public(key).hex(),
        "reportDataNonce": report_nonce,
        "reportDataPublicKey": b64(report_public),
        "reportData": b64(report_data),
        "cases": out,
    }


# --- PEM keys ---------------------------------------------------------------

def is_probable_prime(n: int) -> bool:
    if n < 2:
        return False
    small = [2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37]
    for p in small:
        if n % p == 0:
            return n == p
    d, r = n - 1, 0
    while d % 2 == 0:
        d //= 2
        r += 1
    for a in small:
        x = pow(a, d, n)
        if x in (1, n - 1):
            continue
        for _ in range(r - 1):
            x = pow(x, 2, n)
            if x == n - 1:
                break
        else:
            return False
    return True


def prime_from(label: str, bits: int) -> int:
    candidate = int.from_bytes(fixed_bytes(label, bits // 8), "big") | (3 << (bits - 2)) | 1
    while not is_probable_prime(candidate):
        candidate += 2
    return candidate


def fixed_rsa() -> rsa.RSAPrivateKey:
    e = 65537
    p = prime_from("rsa/p", 1024)
    q = prime_from("rsa/q", 1024)
    d = pow(e, -1, (p - 1) * (q - 1))
    public = rsa.RSAPublicNumbers(e, p * q)
    return rsa.RSAPrivateNumbers(p, q, d, d % (p - 1), d % (q - 1), pow(q, -1, p), public).private_key()


def fixed_dsa() -> dsa.DSAPrivateKey:
    q = prime_from("dsa/q", 160)
    k = (int.from_bytes(fixed_bytes("dsa/k", 108), "big") | (1 << 863)) & ~1
    while not (is_probable_prime(q * k + 1) and (q * k + 1).bit_length() == 1024):
        k += 2
    p = q * k + 1
    g = pow(2, (p - 1) // q, p)
    x = int.from_bytes(fixed_bytes("dsa/x", 20), "big") % (q - 1) + 1
    parameters = dsa.DSAParameterNumbers(p, q, g)
    return dsa.DSAPrivateNumbers(x, dsa.DSAPublicNumbers(pow(g, x, p), parameters)).private_key()


MODP_2048 = int(
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F"
    "83655D23DCA3AD961C62F356208552BB9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF6955817183995497CEA956AE515D2261898FA0510"
    "15728E5A8AACAA68FFFFFFFFFFFFFFFF", 16)


def fixed_dh() -> dh.DHPrivateKey:
    parameters = dh.DHParameterNumbers(MODP_2048, 2)
    x = int.from_bytes(fixed_bytes("dh/x", 32), "big")
    return dh.DHPrivateNumbers(x, dh.DHPublicNumbers(pow(2, x, MODP_2048), parameters)).private_key()


def pkcs8(key) -> str:
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption()).decode("ascii")


def spki(key) -> str:
    return key.public_key().public_bytes(serialization.Encoding.PEM,
                                         serialization.PublicFormat.SubjectPublicKeyInfo).decode("ascii")


def traditional(key) -> str:
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL,
                             serialization.NoEncryption()).decode("ascii")


def relabel(pem: str, label: str) -> str:
    lines = pem.strip().split("\n")
    return "\n".join([f"-----BEGIN {label}-----"] + lines[1:-1] + [f"-----END {label}-----"]) + "\n"


def key_vectors() -> dict:
    ed = ed25519.Ed25519PrivateKey.from_private_bytes(fixed_bytes("pem/ed25519", 32))
    ed_raw = ed.private_bytes_raw() + raw_public(ed)
    other_ed = ed25519.Ed25519PrivateKey.from_private_bytes(fixed_bytes("pem/ed25519/other", 32))
    rsa_key = fixed_rsa()
    ec_key = ec.derive_private_key(int.from_bytes(fixed_bytes("pem/p256", 32), "big") % (2**255), ec.SECP256R1())
    others = {
        "RSA": rsa_key,
        "ECDSA": ec_key,
        "X25519": x25519.X25519PrivateKey.from_private_bytes(fixed_bytes("pem/x25519", 32)),
        "X448": x448.X448PrivateKey.from_private_bytes(fixed_bytes("pem/x448", 56)),
        "Ed448": ed448.Ed448PrivateKey.from_private_bytes(fixed_bytes("pem/ed448", 57)),
        "DSA": fixed_dsa(),
        "DH": fixed_dh(),
    }

    private_cases = [
        {"name": "ed25519 PKCS#8", "pem": pkcs8(ed), "rawHex": ed_raw.hex()},
        {"name": "text around, second block ignored",
         "pem": "key for the development service\n\n" + pkcs8(ed) + "trailing words\n" + pkcs8(rsa_key),
         "rawHex": ed_raw.hex()},
        {"name": "label not examined", "pem": relabel(pkcs8(ed), "SOMETHING ELSE"), "rawHex": ed_raw.hex()},
        {"name": "CRLF line ends", "pem": pkcs8(ed).replace("\n", "\r\n"), "rawHex": ed_raw.hex()},
        {"name": "no PEM block", "pem": "not a key at all\n", "error": "attest: no PEM block"},
        {"name": "empty input", "pem": "", "error": "attest: no PEM block"},
        {"name": "END line missing", "pem": pkcs8(ed).rsplit("-----END", 1)[0], "error": "attest: no PEM block"},
        {"name": "PKCS#1 RSA", "pem": traditional(rsa_key), "parserError": True},
        {"name": "SEC 1 EC", "pem": traditional(ec_key), "parserError": True},
        {"name": "public key given", "pem": spki(ed), "parserError": True},
    ]
    public_cases = [
        {"name": "ed25519 SPKI", "pem": spki(ed), "rawHex": raw_public(ed).hex()},
        {"name": "label and headers not examined",
         "pem": "-----BEGIN CERTIFICATE-----\nComment: not a certificate\n\n" +
                "\n".join(spki(ed).strip().split("\n")[1:-1]) + "\n-----END CERTIFICATE-----\n",
         "rawHex": raw_public(ed).hex()},
        {"name": "first of two", "pem": "trusted keys:\n" + spki(ed) + spki(other_ed),
         "rawHex": raw_public(ed).hex()},
        {"name": "no PEM block", "pem": "   \n\t\n", "error": "attest: no PEM block"},
        {"name": "private key given", "pem": pkcs8(ed), "parserError": True},
    ]
    for kind, key in others.items():
        private_cases.append({"name": f"{kind} PKCS#8", "pem": pkcs8(key),
                              "error": f"attest: key is {kind} private key, want ed25519"})
        public_cases.append({"name": f"{kind} SPKI", "pem": spki(key),
                             "error": f"attest: key is {kind} public key, want ed25519"})
    return {"private": private_cases, "public": public_cases}


def main() -> None:
    write("envelope.json", envelope_vectors())
    write("response.json", response_vectors())
    write("sample.json", sample_vectors())
    write("keys.json", key_vectors())


if __name__ == "__main__":
    main()
