"""Prints the folder of the TBBConfig.cmake that the tbb-devel wheel
installed into this interpreter's environment; exits 1 when there is none."""

import importlib.metadata
import pathlib
import sys

try:
    dist = importlib.metadata.distribution("tbb-devel")
except importlib.metadata.PackageNotFoundError:
    sys.exit(1)
for file in dist.files or []:
    if file.name == "TBBConfig.cmake":
        print(pathlib.Path(str(dist.locate_file(file))).resolve().parent.as_posix())
        sys.exit(0)
sys.exit(1)
