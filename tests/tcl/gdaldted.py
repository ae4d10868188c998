"""GDAL's own reading of DTED tiles, for the tests to compare with.

  gdaldted.py info TILE...     for each tile a line: the path, the size, the
                               geotransform and the metadata, as a Tcl list
                               (texts in hexadecimal, so that any byte passes)
  gdaldted.py verify TILE...   for each tile "ok", or "fail" and the 0-based
                               column GDAL's checksum check fails in, reading
                               with DTED_VERIFY_CHECKSUM=YES
  gdaldted.py posts TILE       the posts as GDAL reads them, west to east
                               along each row, north first, one line
  gdaldted.py range TILE...    for each tile a line: the lowest and the
                               highest post that is not a void, as integers
"""
import re
import sys

from osgeo import gdal


def hexed(text):
    return text.encode("latin-1").hex()


def info(paths):
    for path in paths:
        ds = gdal.Open(path)
        metadata = ds.GetMetadata()
        words = ["{%s}" % hexed(path), "{%d %d}" % (ds.RasterXSize, ds.RasterYSize),
                 "{%s}" % " ".join(repr(float(g)) for g in ds.GetGeoTransform())]
        words.append("{%s}" % " ".join("%s %s" % (hexed(k), hexed(v) or "{}") for k, v in sorted(metadata.items())))
        print(" ".join(words))


def verify(paths):
    gdal.SetConfigOption("DTED_VERIFY_CHECKSUM", "YES")
    for path in paths:
        ds = gdal.Open(path)
        try:
            ds.GetRasterBand(1).ReadAsArray()
            print("ok")
        except RuntimeError as e:
            found = re.search(r"X offset (\d+)", str(e))
            print("fail", found.group(1) if found else "?")


def posts(path):
    # The dataset must outlive its band.
    ds = gdal.Open(path)
    print(" ".join(str(v) for v in ds.GetRasterBand(1).ReadAsArray().flatten()))


def extremes(paths):
    for path in paths:
        ds = gdal.Open(path)
        low, high = ds.GetRasterBand(1).ComputeRasterMinMax(False)
        print("%d %d" % (low, high))


def main():
    gdal.UseExceptions()
    gdal.PushErrorHandler("CPLQuietErrorHandler")
    mode, paths = sys.argv[1], sys.argv[2:]
    {"info": info, "verify": verify, "posts": lambda p: posts(p[0]), "range": extremes}[mode](paths)


if __name__ == "__main__":
    main()
