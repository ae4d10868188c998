"""The references of the colour tests (tests/unit/colours_test.cpp):
gdaldem color-relief and matplotlib, run by Debian's /usr/bin/python3.

  colours_ref.py maps NAME...
      for each map a line of 768 numbers: red, green and blue of
      cmap(range(256), bytes=True)
  colours_ref.py relief VALUES TYPE NODATA TABLE OUT [GDALDEM OPTIONS...]
      VALUES holds doubles in the host's order, made into one row of a
      GeoTIFF of TYPE (Byte, UInt16, Int16, Float32) with nodata NODATA
      ("none" for no nodata); gdaldem color-relief colours it by the table
      file TABLE; OUT gets its pixels, bands interleaved. Prints the band
      count, then GDAL's statistics minimum and maximum of the grid.
  colours_ref.py tile TILE TABLE OUT POSTS [GDALDEM OPTIONS...]
      the same for a DTED tile as GDAL reads it: OUT gets the pixels, POSTS
      the elevations (16-bit, host order), north first. Prints the band
      count, GDAL's statistics minimum and maximum, the width, the height
      and the nodata value.

Nothing is written beside the inputs (GDAL_PAM_ENABLED=NO: no .aux.xml next
to a tile); gdaldem's files go to a folder of their own, removed after.
A message of gdaldem's on standard error fails the run.
"""
import os
import shutil
import subprocess
import sys
import tempfile

os.environ["GDAL_PAM_ENABLED"] = "NO"


def maps(names):
    import matplotlib
    for name in names:
        rgba = matplotlib.colormaps[name](range(256), bytes=True)
        print(" ".join(str(int(c)) for i in range(256) for c in rgba[i][:3]))


def gdaldem(source, table, options, work):
    out = os.path.join(work, "relief.tif")
    r = subprocess.run(["gdaldem", "color-relief", "-q", source, table, out] + options,
                       capture_output=True, text=True)
    # gdaldem 3.6 exits 0 after "ERROR 1: Unknown color": its words count,
    # but for the line it prints, even with -q, before the statistics of
    # percentages.
    said = [line for line in r.stderr.splitlines() if line != "Computing source raster statistics..."]
    if r.returncode != 0 or said or not os.path.exists(out):
        sys.exit("gdaldem failed (%d): %s" % (r.returncode, r.stderr.strip()))
    from osgeo import gdal
    ds = gdal.Open(out)
    pixels = ds.ReadAsArray()
    bands = ds.RasterCount
    ds = None
    return bands, pixels.reshape(bands, -1).T.copy()


def relief(args):
    import numpy
    from osgeo import gdal
    gdal.UseExceptions()
    values, kind, nodata, table, out = args[:5]
    types = {"Byte": (gdal.GDT_Byte, numpy.uint8), "UInt16": (gdal.GDT_UInt16, numpy.uint16),
             "Int16": (gdal.GDT_Int16, numpy.int16), "Float32": (gdal.GDT_Float32, numpy.float32)}
    gtype, ntype = types[kind]
    samples = numpy.fromfile(values, dtype=numpy.float64).astype(ntype).reshape(1, -1)
    work = tempfile.mkdtemp(prefix="quill-colours-")
    try:
        grid = os.path.join(work, "grid.tif")
        ds = gdal.GetDriverByName("GTiff").Create(grid, samples.shape[1], 1, 1, gtype)
        band = ds.GetRasterBand(1)
        if nodata != "none":
            band.SetNoDataValue(float(nodata))
        band.WriteArray(samples)
        ds = None
        bands, pixels = gdaldem(grid, table, args[5:], work)
        ds = gdal.Open(grid)
        # As gdaldem finds the range of its percentages.
        low, high = ds.GetRasterBand(1).ComputeStatistics(False)[:2]
        ds = None
    finally:
        shutil.rmtree(work)
    pixels.astype(numpy.uint8).tofile(out)
    print(bands, repr(float(low)), repr(float(high)))


def tile(args):
    import numpy
    from osgeo import gdal
    gdal.UseExceptions()
    path, table, out, posts = args[:4]
    work = tempfile.mkdtemp(prefix="quill-colours-")
    try:
        bands, pixels = gdaldem(path, table, args[4:], work)
    finally:
        shutil.rmtree(work)
    ds = gdal.Open(path)
    band = ds.GetRasterBand(1)
    band.ReadAsArray().astype(numpy.int16).tofile(posts)
    pixels.astype(numpy.uint8).tofile(out)
    low, high = band.ComputeStatistics(False)[:2]
    print(bands, repr(float(low)), repr(float(high)), ds.RasterXSize, ds.RasterYSize, repr(band.GetNoDataValue()))


def main():
    mode, args = sys.argv[1], sys.argv[2:]
    {"maps": maps, "relief": relief, "tile": tile}[mode](args)


if __name__ == "__main__":
    main()
