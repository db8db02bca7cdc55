#!/usr/bin/env python3
"""One side of an NKpsk0 session, played by an independent Noise
implementation (Debian's python3-dissononce), replayed from a script.

Reads JSON on stdin:
  {"role": "initiator" | "responder", "suite": "ChaChaPoly_BLAKE2s" | "AESGCM_SHA256",
   "prologue": hex, "psk": hex, "s": hex (responder's private key),
   "rs": hex (initiator: responder's public key), "e": hex (our ephemeral
   private key, fixed so that a rerun rebuilds the same session),
   "steps": [["write", payload hex] | ["read", message hex], ...]}
Handshake messages come first, transport messages after. Prints one hex line
per step: the message written, or the payload read.
"""
import json
import sys

from dissononce.cipher.aesgcm import AESGCMCipher
from dissononce.cipher.chachapoly import ChaChaPolyCipher
from dissononce.dh.private import PrivateKey
from dissononce.dh.x25519.x25519 import X25519DH
from dissononce.extras.dh.dangerous.dh_nogen import NoGenDH
from dissononce.hash.blake2s import Blake2sHash
from dissononce.hash.sha256 import SHA256Hash
from dissononce.processing.handshakepatterns.interactive.NK import NKHandshakePattern
from dissononce.processing.impl.cipherstate import CipherState
from dissononce.processing.impl.handshakestate import HandshakeState
from dissononce.processing.impl.symmetricstate import SymmetricState
from dissononce.processing.modifiers.psk import PSKPatternModifier


def main():
    spec = json.load(sys.stdin)
    cipher, hash_ = {
        "ChaChaPoly_BLAKE2s": (ChaChaPolyCipher(), Blake2sHash()),
        "AESGCM_SHA256": (AESGCMCipher(), SHA256Hash()),
    }[spec["suite"]]
    dh = NoGenDH(X25519DH(), PrivateKey(bytes.fromhex(spec["e"])))
    hs = HandshakeState(SymmetricState(CipherState(cipher), hash_), dh)
    initiator = spec["role"] == "initiator"
    pattern = PSKPatternModifier(0).modify(NKHandshakePattern())
    kwargs = {"psks": (bytes.fromhex(spec["psk"]),)}
    if initiator:
        kwargs["rs"] = X25519DH().create_public(bytes.fromhex(spec["rs"]))
    else:
        kwargs["s"] = X25519DH().generate_keypair(PrivateKey(bytes.fromhex(spec["s"])))
    hs.initialize(pattern, initiator, bytes.fromhex(spec["prologue"]), **kwargs)

    send = recv = None
    for op, data in spec["steps"]:
        data = bytes.fromhex(data)
        if send is None:
            buf = bytearray()
            if op == "write":
                result = hs.write_message(data, buf)
                print(bytes(buf).hex())
            else:
                result = hs.read_message(data, buf)
                print(bytes(buf).hex())
            if result is not None:
                c1, c2 = result
                send, recv = (c1, c2) if initiator else (c2, c1)
        elif op == "write":
            print(send.encrypt_with_ad(b"", data).hex())
        else:
            print(recv.decrypt_with_ad(b"", data).hex())


if __name__ == "__main__":
    main()
