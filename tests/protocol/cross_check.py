"""Cross-check of our protocol writers and readers against Python's protobuf.

Our tool writes random records of every message (our bytes plus a JSON form of the record). For
each, this script builds the same record with protobuf from the JSON form, parses our bytes with
protobuf and compares the two field by field; the bytes must be equal too, except where the
encoding may legitimately differ (map entry order, the data packet's value choice that we write
at the place of its lowest number, a float -0.0 that we leave out). It then writes protobuf's own
bytes, which our tool reads back with our readers and compares with the original record.
"""

import argparse
import glob
import os
import subprocess
import sys


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ap.add_argument("--python", required=True, help="folder holding the generated velmora_pb2.py")
    ap.add_argument("--dir", required=True)
    args = ap.parse_args()

    sys.path.insert(0, args.python)
    import velmora_pb2
    from google.protobuf import json_format
    from google.protobuf.descriptor import FieldDescriptor

    os.makedirs(args.dir, exist_ok=True)
    for old in glob.glob(os.path.join(args.dir, "*")):
        os.remove(old)
    subprocess.run([args.tool, "write", args.dir], check=True)

    def may_reorder(msg):
        """True when two valid encodings of msg may differ in byte order or omissions."""
        if msg.DESCRIPTOR.name == "DataPacket" and msg.WhichOneof("value") not in (None, "user", "speaker"):
            return True
        for field, value in msg.ListFields():
            if field.message_type is not None and field.message_type.GetOptions().map_entry:
                return True
            if field.type == FieldDescriptor.TYPE_FLOAT:
                values = value if field.label == FieldDescriptor.LABEL_REPEATED else [value]
                if any(v == 0.0 for v in values):
                    return True
            if field.type == FieldDescriptor.TYPE_MESSAGE:
                values = value if field.label == FieldDescriptor.LABEL_REPEATED else [value]
                if any(may_reorder(v) for v in values):
                    return True
        return False

    failures = 0
    cases = sorted(glob.glob(os.path.join(args.dir, "*.json")))
    for path in cases:
        base = path[: -len(".json")]
        name = os.path.basename(base).split(".")[0]
        cls = getattr(velmora_pb2, name)
        with open(path, encoding="utf-8") as f:
            expected = json_format.Parse(f.read(), cls())
        with open(base + ".bin", "rb") as f:
            ours = f.read()
        parsed = cls.FromString(ours)
        if parsed != expected:
            failures += 1
            print(f"{base}: our bytes parse as\n{parsed}\nexpected\n{expected}", file=sys.stderr)
            continue
        theirs = expected.SerializeToString()
        if theirs != ours and not may_reorder(expected):
            failures += 1
            print(f"{base}: bytes differ\n ours   {ours.hex()}\n theirs {theirs.hex()}", file=sys.stderr)
        with open(base + ".py.bin", "wb") as f:
            f.write(theirs)

    verify = subprocess.run([args.tool, "verify", args.dir])
    if verify.returncode != 0:
        failures += 1
    print(f"{len(cases)} records compared, {failures} failures")
    return 1 if failures or not cases else 0


if __name__ == "__main__":
    sys.exit(main())
