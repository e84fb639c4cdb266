"""The client's resident memory over rounds, against the bundled engine.

Contexts made and closed in a loop, each with four arrays of 50 MB and
2,000 text objects sent, the script dropping them: resident memory after
each round must stay flat.  Then images of 50 MB sent, deleted and dropped
by the script, one after another: resident memory after them must stay
near where it began.  Then 100,000 texts created, sent and deleted, and
400 wipes each followed by a load of 300 objects: the context lets go of
what the engine forgot, so resident memory stays flat over both.  Nothing
calls the collector: what is freed is freed as the script lets go.
"""
import os
import sys
import tempfile

import numpy as np

from kolvek import Context
from kolvek._engine.process import spawn
from kolvek.render.numpy import Numpy

ROUNDS = 5
ARRAYS, ARRAY_MB, TEXTS = 4, 50, 2000
IMAGES, IMAGE_MB = 20, 50
DELETED, DELETED_STEP = 100_000, 20_000
CYCLES, CYCLE_STEP, LOADED = 400, 80, 300


def resident_mib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    raise RuntimeError("no VmRSS in /proc/self/status")


def closed_contexts(address):
    data = np.random.default_rng(1).random(ARRAY_MB << 17)  # 50 MB
    figures = [resident_mib()]
    for _ in range(ROUNDS):
        ctx = Context(address)
        for _ in range(ARRAYS):
            Numpy(ctx.socket).update(data=data)
        for i in range(TEXTS):
            ctx.text(str(i)).update()
        ctx.close()
        del ctx
        figures.append(resident_mib())
    print(f"contexts made and closed ({ARRAYS} arrays of {ARRAY_MB} MB and "
          f"{TEXTS} texts each), resident MiB before and after each round:")
    print("  " + " -> ".join(f"{mib:.0f}" for mib in figures))


def deleted_images(address):
    ctx = Context(address)
    pixels = np.random.default_rng(2).random(IMAGE_MB << 17).reshape(-1, 1024)
    before = resident_mib()
    for _ in range(IMAGES):
        image = ctx.image()
        image.update(data=pixels)
        image.delete()
        del image
    after = resident_mib()
    print(f"{IMAGES} images of {IMAGE_MB} MB sent, deleted and dropped: "
          f"resident {before:.0f} MiB before, {after:.0f} MiB after "
          f"({len(ctx.objects)} objects still listed by the context)")
    ctx.close()


def deleted_texts(address):
    ctx = Context(address)
    figures = [resident_mib()]
    for i in range(DELETED):
        ctx.text(str(i)).update().delete()
        if (i + 1) % DELETED_STEP == 0:
            figures.append(resident_mib())
    print(f"{DELETED:,} texts created, sent and deleted, resident MiB every "
          f"{DELETED_STEP:,} ({len(ctx.objects)} objects listed after):")
    print("  " + " -> ".join(f"{mib:.0f}" for mib in figures))
    ctx.close()


def wipes_and_loads(address, directory):
    from kolvek.save import Save
    ctx = Context(address)
    ctx.wipe_scene()  # what the rounds before left
    panel = ctx.panel("p").update()
    for i in range(LOADED - 1):
        ctx.text(str(i)).send_to(panel).update()
    scene = os.path.join(directory, "scene.klvx")
    Save(ctx.socket, scene)
    figures = [resident_mib()]
    for cycle in range(CYCLES):
        ctx.wipe_scene()
        ctx.load(scene)
        if (cycle + 1) % CYCLE_STEP == 0:
            figures.append(resident_mib())
    print(f"{CYCLES} wipes each followed by a load of {LOADED} objects, "
          f"resident MiB every {CYCLE_STEP} ({len(ctx.objects)} objects "
          "listed after):")
    print("  " + " -> ".join(f"{mib:.0f}" for mib in figures))
    ctx.close()


def main():
    engine = spawn()
    try:
        closed_contexts(engine.address)
        deleted_images(engine.address)
        deleted_texts(engine.address)
        with tempfile.TemporaryDirectory() as directory:
            wipes_and_loads(engine.address, directory)
    finally:
        engine.stop()


if __name__ == "__main__":
    sys.exit(main())
