#!/usr/bin/env python3
"""The comparison as a Python user would script it with OpenCV and NumPy: both videos
read in lockstep, |dB|+|dG|+|dR| < tolerance keeps video 1's pixel, the rest is filled,
Motion-JPEG written with OpenCV. Usage: rule_numpy.py VIDEO1 VIDEO2 OUTPUT [TOLERANCE]"""
import sys

import cv2
import numpy as np


def main():
    path1, path2, output = sys.argv[1:4]
    tolerance = int(sys.argv[4]) if len(sys.argv) > 4 else 1
    fill = np.array([0, 0, 255], dtype=np.uint8)
    first = cv2.VideoCapture(path1)
    second = cv2.VideoCapture(path2)
    fps = first.get(cv2.CAP_PROP_FPS)
    writer = None
    differing_frames = 0
    while True:
        ok1, a = first.read()
        ok2, b = second.read()
        if not (ok1 and ok2):
            break
        d = np.abs(a.astype(np.int16) - b.astype(np.int16)).sum(axis=2)
        differ = d >= tolerance
        out = a.copy()
        out[differ] = fill
        differing_frames += bool(differ.any())
        if writer is None:
            height, width = a.shape[:2]
            writer = cv2.VideoWriter(output, cv2.VideoWriter_fourcc(*"MJPG"), fps, (width, height))
        writer.write(out)
    if writer is not None:
        writer.release()
    print(f"{differing_frames} frames differ")
    return 1 if differing_frames else 0


if __name__ == "__main__":
    sys.exit(main())
