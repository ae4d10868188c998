"""GDAL as the reference of the DTED mosaic tests (tests/tcl/mosaic.test).

  gdalmosaic.py tiles FOLDER KIND
      Makes one elevation grid over 10 ... 12 E, 40 ... 42 N at 30 seconds
      of arc (KIND values: elevations 0 ... 250, which -nomap shows as they
      are; KIND relief: hills up to 2000 m), cuts it into four 1-degree
      DTED tiles with gdal_translate -of DTED, and builds a VRT of them with
      gdalbuildvrt. Prints the tiles' paths (one line), the VRT's path, its
      size, and the hex of its elevations as GDAL reads them (north first,
      16-bit, host order).
"""
import os
import subprocess
import sys

import numpy as np
from osgeo import gdal, osr


def tiles(folder, kind):
    gdal.UseExceptions()
    step = 30 / 3600.0
    n = 2 * 120 + 1
    y, x = np.mgrid[0:n, 0:n]
    if kind == "values":
        z = ((x * 7 + y * 3) % 251).astype(np.int16)
    else:
        z = (900 * np.sin(x / 13.0) * np.cos(y / 9.0) + 1000 + 2 * x - y).astype(np.int16)
    grid = os.path.join(folder, "grid-%s.tif" % kind)
    ds = gdal.GetDriverByName("GTiff").Create(grid, n, n, 1, gdal.GDT_Int16)
    ds.SetGeoTransform([10 - step / 2, step, 0, 42 + step / 2, 0, -step])
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(4326)
    ds.SetProjection(srs.ExportToWkt())
    ds.GetRasterBand(1).WriteArray(z)
    ds = None
    paths = []
    for lon in (10, 11):
        for lat in (40, 41):
            path = os.path.join(folder, "%s-%d-%d.dt0" % (kind, lon, lat))
            gdal.Translate(path, grid, format="DTED",
                           projWin=[lon - step / 2, lat + 1 + step / 2, lon + 1 + step / 2, lat - step / 2])
            paths.append(path)
    vrt = os.path.join(folder, "%s.vrt" % kind)
    subprocess.run(["gdalbuildvrt", "-q", vrt] + paths, check=True)
    ds = gdal.Open(vrt)
    values = ds.GetRasterBand(1).ReadAsArray().astype(np.int16)
    print(" ".join(paths))
    print(vrt)
    print(ds.RasterXSize, ds.RasterYSize)
    print(values.astype(np.dtype(np.int16).newbyteorder("=")).tobytes().hex())


if __name__ == "__main__":
    if sys.argv[1] == "tiles":
        tiles(sys.argv[2], sys.argv[3])
    else:
        sys.exit("unknown mode " + sys.argv[1])
