"""numpy and GDAL as the references of the RAW tests (tests/tcl/rawdata.test).

  gdalraw.py numpy FOLDER
      Writes RAW files with numpy, one for every pixel type, byte order,
      scan order and channel count: a header and the array's bytes. For
      each prints one line: the file, and the hex of what the samples
      should be as quill::raw::samples gives them (rows top down, the
      host's byte order).
  gdalraw.py check FILE TYPE NCHAN WIDTH HEIGHT HEX
      Reads a RAW file with numpy as quill::raw::write wrote it (the host's
      byte order, top down, after its seven header lines) and prints
      "same" when its samples are the bytes HEX.
  gdalraw.py gdal FOLDER
      Writes ENVI and EHdr files with GDAL of every type both GDAL and Quill
      know; for each prints the data file, its options for a headerless
      read, and the hex of GDAL's ReadAsArray in pixel-interleaved host
      order.
  gdalraw.py window TILE X Y W H
      Prints the hex of GDAL's ReadAsArray of a window of a DTED tile
      (int16, host order).
  gdalraw.py samedted FILE TILE
      Prints "same" when numpy reads the RAW file FILE (as check reads it) as
      GDAL reads the DTED tile TILE's elevations.
  gdalraw.py hgt TILE OUT
      Writes the elevations of a DTED tile as GDAL reads them into an SRTM
      .hgt file with GDAL's SRTMHGT driver, its voids as -32768.
"""
import os
import sys

import numpy as np

# The RAW words of numpy's types.
TYPES = {
    "byte": np.uint8, "short": np.uint16, "float": np.float32, "int16": np.int16,
    "uint32": np.uint32, "int32": np.int32, "double": np.float64,
}


def samples(dtype, count, seed):
    """Values that reach across a type's range, voids and non-finite ones included."""
    rng = np.random.default_rng(seed)
    dt = np.dtype(dtype)
    if dt.kind == "f":
        v = rng.normal(0, 1000, count).astype(dt)
        v[::17] = np.nan
        v[5::23] = np.inf
        v[7::29] = -1e-30
        return v
    info = np.iinfo(dt)
    v = rng.integers(info.min, info.max, count, dtype=np.int64, endpoint=True).astype(dt)
    v[0] = info.min
    v[1] = info.max
    return v


def header(width, height, nchan, order, scan, word):
    return ("Magic=RAW\nWidth=%d\nHeight=%d\nNumChan=%d\nByteOrder=%s\nScanOrder=%s\nPixelType=%s\n"
            % (width, height, nchan, order, scan, word)).encode()


def write_numpy(folder):
    width, height = 7, 5
    seed = 0
    for word, dtype in TYPES.items():
        for order in ("Intel", "Motorola"):
            for scan in ("TopDown", "BottomUp"):
                for nchan in (1, 3, 4):
                    seed += 1
                    image = samples(dtype, width * height * nchan, seed).reshape(height, width, nchan)
                    stored = image[::-1] if scan == "BottomUp" else image
                    endian = "<" if order == "Intel" else ">"
                    path = os.path.join(folder, "np-%s-%s-%s-%d.raw" % (word, order, scan, nchan))
                    with open(path, "wb") as f:
                        f.write(header(width, height, nchan, order, scan, word))
                        f.write(stored.astype(np.dtype(dtype).newbyteorder(endian)).tobytes())
                    print(path, image.astype(np.dtype(dtype).newbyteorder("=")).tobytes().hex())


def check(path, word, nchan, width, height, expected):
    with open(path, "rb") as f:
        data = f.read()
    at = 0
    for _ in range(7):
        at = data.index(b"\n", at) + 1
    image = np.frombuffer(data, dtype=TYPES[word], offset=at).reshape(int(height), int(width), int(nchan))
    print("same" if image.tobytes() == bytes.fromhex(expected) else "differs")


def write_gdal(folder):
    from osgeo import gdal
    gdal.UseExceptions()
    width, height = 9, 4
    kinds = [("Byte", "byte", np.uint8), ("UInt16", "short", np.uint16), ("Int16", "int16", np.int16),
             ("UInt32", "uint32", np.uint32), ("Int32", "int32", np.int32), ("Float32", "float", np.float32),
             ("Float64", "double", np.float64)]
    seed = 100
    for driver in ("ENVI", "EHdr"):
        known = gdal.GetDriverByName(driver).GetMetadataItem("DMD_CREATIONDATATYPES").split()
        for gdal_type, word, dtype in kinds:
            if gdal_type not in known:
                continue
            # EHdr stores several bands line by line, not pixel by pixel.
            for nchan in ((1, 3) if driver == "ENVI" else (1,)):
                seed += 1
                image = samples(dtype, width * height * nchan, seed).reshape(height, width, nchan)
                mem = gdal.GetDriverByName("MEM").Create("", width, height, nchan, gdal.GetDataTypeByName(gdal_type))
                for b in range(nchan):
                    mem.GetRasterBand(b + 1).WriteArray(image[:, :, b])
                name = os.path.join(folder, "%s-%s-%d" % (driver, word, nchan))
                data_file = name + (".dat" if driver == "ENVI" else ".bil")
                options = ["INTERLEAVE=BIP"] if driver == "ENVI" else []
                out = gdal.GetDriverByName(driver).CreateCopy(data_file, mem, options=options)
                read = np.dstack([out.GetRasterBand(b + 1).ReadAsArray() for b in range(nchan)])
                out = None
                # The byte order the header says GDAL wrote.
                words = open(name + ".hdr").read().lower().split()
                if driver == "ENVI":
                    big = "".join(words).find("byteorder=1") >= 0
                else:
                    big = words[words.index("byteorder") + 1] == "m"
                print(data_file, "-useheader 0 -width %d -height %d -nchan %d -pixeltype %s -byteorder %s"
                      % (width, height, nchan, word, "Motorola" if big else "Intel"),
                      read.astype(np.dtype(dtype).newbyteorder("=")).tobytes().hex())


def write_hgt(tile, out):
    from osgeo import gdal
    gdal.UseExceptions()
    src = gdal.Open(tile)
    elevations = src.GetRasterBand(1).ReadAsArray().astype(np.int16)
    elevations[elevations == -32767] = -32768
    mem = gdal.GetDriverByName("MEM").Create("", src.RasterXSize, src.RasterYSize, 1, gdal.GDT_Int16)
    mem.SetGeoTransform(src.GetGeoTransform())
    mem.SetProjection(src.GetProjection())
    mem.GetRasterBand(1).WriteArray(elevations)
    mem.GetRasterBand(1).SetNoDataValue(-32768)
    gdal.GetDriverByName("SRTMHGT").CreateCopy(out, mem)
    print(out)


if __name__ == "__main__":
    mode = sys.argv[1]
    if mode == "numpy":
        write_numpy(sys.argv[2])
    elif mode == "check":
        check(*sys.argv[2:8])
    elif mode == "gdal":
        write_gdal(sys.argv[2])
    elif mode == "window":
        from osgeo import gdal
        dataset = gdal.Open(sys.argv[2])
        x, y, w, h = (int(v) for v in sys.argv[3:7])
        array = dataset.GetRasterBand(1).ReadAsArray(x, y, w, h).astype(np.int16)
        print(array.astype(np.dtype(np.int16).newbyteorder("=")).tobytes().hex())
    elif mode == "samedted":
        from osgeo import gdal
        # The dataset held while its band is read.
        dataset = gdal.Open(sys.argv[3])
        array = dataset.GetRasterBand(1).ReadAsArray().astype(np.int16)
        check(sys.argv[2], "int16", 1, array.shape[1], array.shape[0], array.tobytes().hex())
    elif mode == "hgt":
        write_hgt(sys.argv[2], sys.argv[3])
    else:
        sys.exit("unknown mode " + mode)
