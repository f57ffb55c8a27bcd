#!/usr/bin/env python3
"""Runs the ML-DSA benchmark beside Python's cryptography package on the
same machine and prints both timings with their ratio.

    python3 cmd/lattisign/bench.py build/bin/lattisign_bench

Operations: key generation from a seed, signing a 1 KiB message, and
verifying. cryptography signs with fresh randomness; ours deterministically.
The goal is key generation and signing within 1.5x of cryptography's time.
"""
import json
import subprocess
import sys
import time

SETS = {0: "ML-DSA-44", 1: "ML-DSA-65", 2: "ML-DSA-87"}
MESSAGE = b"m" * 1024


def ours(binary):
    out = subprocess.run(
        [binary, "--benchmark_format=json", "--benchmark_filter=BM_(KeyGen|Sign|Verify)",
         "--benchmark_min_time=0.5"],
        check=True, capture_output=True, text=True).stdout
    times = {}
    for b in json.loads(out)["benchmarks"]:
        op, arg = b["name"].split("/")
        times[(op[3:], SETS[int(arg.split(":")[1])])] = b["real_time"]  # microseconds
    return times


def per_call_us(fn, min_seconds=0.5):
    fn()
    n, start = 0, time.perf_counter()
    while True:
        fn()
        n += 1
        elapsed = time.perf_counter() - start
        if elapsed >= min_seconds:
            return elapsed / n * 1e6


def theirs():
    try:
        from cryptography.hazmat.primitives.asymmetric import mldsa
        import cryptography
    except ImportError:
        sys.exit("python3 with the cryptography package's ML-DSA is not installed")
    classes = {"ML-DSA-44": mldsa.MLDSA44PrivateKey, "ML-DSA-65": mldsa.MLDSA65PrivateKey,
               "ML-DSA-87": mldsa.MLDSA87PrivateKey}
    times = {}
    for name, cls in classes.items():
        seed = bytes(range(32))
        key = cls.from_seed_bytes(seed)
        pub = key.public_key()
        sig = key.sign(MESSAGE)
        times[("KeyGen", name)] = per_call_us(lambda: cls.from_seed_bytes(seed))
        times[("Sign", name)] = per_call_us(lambda: key.sign(MESSAGE))
        times[("Verify", name)] = per_call_us(lambda: pub.verify(sig, MESSAGE))
    return times, cryptography.__version__


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    a = ours(sys.argv[1])
    b, version = theirs()
    print(f"{'operation':<8} {'set':<10} {'lattisign us':>13} {'cryptography ' + version + ' us':>22} {'ratio':>6}")
    for op in ("KeyGen", "Sign", "Verify"):
        for name in SETS.values():
            x, y = a[(op, name)], b[(op, name)]
            print(f"{op:<8} {name:<10} {x:>13.1f} {y:>22.1f} {x / y:>6.2f}")


if __name__ == "__main__":
    main()
