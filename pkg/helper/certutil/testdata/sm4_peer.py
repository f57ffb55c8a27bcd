"""An independent SM4 peer for the envelope tests.

  sm4_peer.py KEY_HEX DATA_HEX  -> hex of the SM4-ECB encryption of DATA
                                   (a multiple of 16 bytes, no padding)
"""
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

key, data = bytes.fromhex(sys.argv[1]), bytes.fromhex(sys.argv[2])
enc = Cipher(algorithms.SM4(key), modes.ECB()).encryptor()
print((enc.update(data) + enc.finalize()).hex())
