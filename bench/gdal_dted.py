"""GDAL's own decode of a DTED tile into memory: open the tile and read its
one band as a single block (GDAL_DTED_SINGLE_BLOCK=YES) into an array, after
one untimed read; prints the median and the fastest of ROUNDS reads in
milliseconds. The times fall into two groups, about 16 ms apart, as the C
library hands out reused or fresh pages for the 26 MB buffers: hence many
rounds and both figures.

Usage: python3 gdal_dted.py TILE ROUNDS
"""
import statistics
import sys
import time

from osgeo import gdal


def main():
    path, rounds = sys.argv[1], int(sys.argv[2])
    gdal.UseExceptions()
    gdal.SetConfigOption("GDAL_DTED_SINGLE_BLOCK", "YES")
    times = []
    for r in range(rounds + 1):
        start = time.perf_counter()
        dataset = gdal.Open(path)
        band = dataset.GetRasterBand(1)
        array = band.ReadAsArray()
        elapsed = time.perf_counter() - start
        if band.GetBlockSize() != [dataset.RasterXSize, dataset.RasterYSize]:
            sys.exit("gdal_dted: the tile was not read as a single block")
        # Closing the dataset drops its cached block: the next round decodes again.
        del band, dataset, array
        if r > 0:
            times.append(elapsed)
    print(f"{statistics.median(times) * 1000:.1f} {min(times) * 1000:.1f}")


if __name__ == "__main__":
    main()
