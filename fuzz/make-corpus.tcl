# Writes the fuzzers' seed corpora into fuzz/corpus/<target>/: valid RAW files
# of every pixel type, channel count, scan order and byte order (with and
# without a header, as bytes and as base64 text, with option words, void
# values, read into samples and statistics as well), photo blocks of the
# shapes Tk hands to a write, and small DTED files.
# Usage: tclsh fuzz/make-corpus.tcl   (the output is committed)
set here [file dirname [file normalize [info script]]]
set out [file join $here corpus]

# The read envelope of fuzz/fuzzread.h: option words, control byte, region
# bytes, stream.
proc readinput {options control stream {region {}}} {
    if {[string length $options] > 255} {error "options too long"}
    set bytes [binary format c [string length $options]]$options[binary format c $control]
    if {$control & 4} {
        append bytes [binary format c4 $region]
    }
    return $bytes$stream
}

proc seed {target name bytes} {
    set dir [file join $::out $target]
    file mkdir $dir
    set f [open [file join $dir $name] wb]
    puts -nonewline $f $bytes
    close $f
    incr ::written($target)
}

# ---------------------------------------------------------------------------
# RAW

proc rawheader {width height nchan byteorder scanorder pixeltype} {
    return "Magic=RAW\nWidth=$width\nHeight=$height\nNumChan=$nchan\nByteOrder=$byteorder\nScanOrder=$scanorder\nPixelType=$pixeltype\n"
}

# width x height x nchan samples rising across the image, in the pixel type
# and byte order given; float and double samples run from 0 to 1, the signed
# types from below zero, uint32 over its whole range.
proc rawsamples {width height nchan byteorder pixeltype} {
    set n [expr {$width * $height * $nchan}]
    set values {}
    for {set i 0} {$i < $n} {incr i} {
        switch $pixeltype {
            byte {lappend values [expr {($i * 37) % 256}]}
            short {lappend values [expr {($i * 4099) % 65536}]}
            float - double {lappend values [expr {$n > 1 ? double($i) / ($n - 1) : 0.5}]}
            int16 {lappend values [expr {($i * 4099) % 65536 - 32768}]}
            uint32 {lappend values [expr {($i * 613566757) % 4294967296}]}
            int32 {lappend values [expr {($i * 613566757) % 4294967296 - 2147483648}]}
        }
    }
    set code [dict get {
        byte,Intel c byte,Motorola c short,Intel s short,Motorola S float,Intel r float,Motorola R
        int16,Intel s int16,Motorola S uint32,Intel i uint32,Motorola I int32,Intel i int32,Motorola I
        double,Intel q double,Motorola Q
    } $pixeltype,$byteorder]
    return [binary format $code* $values]
}

set n 0
foreach pixeltype {byte short float} {
    foreach nchan {1 3} {
        foreach scanorder {TopDown BottomUp} {
            foreach byteorder {Intel Motorola} {
                set file [rawheader 3 2 $nchan $byteorder $scanorder $pixeltype][rawsamples 3 2 $nchan $byteorder $pixeltype]
                set name $pixeltype-$nchan-$scanorder-$byteorder
                seed fuzz_raw_read $name [readinput "" 0 $file]
                # Base64 text, a -from region with a destination, as -file.
                if {$byteorder eq "Intel"} {
                    seed fuzz_raw_read $name-base64 [readinput "" 1 [binary encode base64 $file]]
                    seed fuzz_raw_read $name-region [readinput "" [expr {4 | 2 | (1 << 3) | (2 << 5)}] $file {1 1 2 1}]
                }
            }
        }
    }
}
# The wider pixel types; each also read into samples and statistics (control
# bit 7), with a region.
foreach pixeltype {int16 uint32 int32 double} {
    foreach nchan {1 3 4} {
        foreach scanorder {TopDown BottomUp} {
            foreach byteorder {Intel Motorola} {
                set file [rawheader 3 2 $nchan $byteorder $scanorder $pixeltype][rawsamples 3 2 $nchan $byteorder $pixeltype]
                set name $pixeltype-$nchan-$scanorder-$byteorder
                seed fuzz_raw_read $name [readinput "" 0 $file]
                if {$byteorder eq "Intel"} {
                    seed fuzz_raw_read $name-sinks [readinput "" 128 $file]
                    seed fuzz_raw_read $name-sinks-region [readinput "" [expr {128 | 4 | 2 | (1 << 3)}] $file {1 0 2 2}]
                }
            }
        }
    }
}
# The older types into samples and statistics, whole and a region.
foreach pixeltype {byte short float} {
    foreach nchan {1 4} {
        set file [rawheader 3 2 $nchan Motorola BottomUp $pixeltype][rawsamples 3 2 $nchan Motorola $pixeltype]
        seed fuzz_raw_read $pixeltype-$nchan-sinks [readinput "" 128 $file]
        seed fuzz_raw_read $pixeltype-$nchan-sinks-region [readinput "" [expr {128 | 4 | 2}] $file {2 1 1 1}]
        seed fuzz_raw_read $pixeltype-$nchan-sinks-base64 [readinput "" 129 [binary encode base64 $file]]
    }
}
# Void values: a sample's value, one no sample has, values a type cannot
# hold (refused), NaN, in every type.
foreach pixeltype {byte short float int16 uint32 int32 double} {
    set file [rawheader 3 2 3 Intel TopDown $pixeltype][rawsamples 3 2 3 Intel $pixeltype]
    foreach {name options} {
        nodata-0 "-nodata 0" nodata-none "-nodata 12345" nodata-negative "-nodata -1" nodata-fraction "-nodata 0.5"
        nodata-nan "-nodata nan" nodata-huge "-nodata 1e300" nodata-gamma "-nodata 0 -gamma 2.2 -verbose 1"
    } {
        seed fuzz_raw_read $pixeltype-$name [readinput $options 128 $file]
    }
}
# Headerless, four channels included, and a header whose lines end in CR LF.
foreach pixeltype {byte short float int16 uint32 int32 double} {
    foreach nchan {1 3 4} {
        foreach scanorder {TopDown BottomUp} {
            set options "-useheader 0 -width 4 -height 3 -nchan $nchan -pixeltype $pixeltype -scanorder $scanorder -byteorder Motorola"
            seed fuzz_raw_read headerless-$pixeltype-$nchan-$scanorder \
                [readinput $options 0 [rawsamples 4 3 $nchan Motorola $pixeltype]]
        }
    }
}
seed fuzz_raw_read crlf [readinput "" 0 [string map {\n \r\n} [rawheader 2 2 1 Intel TopDown byte]][rawsamples 2 2 1 Intel byte]]
# The mapping options on short and float data.
set shortfile [rawheader 3 2 3 Intel TopDown short][rawsamples 3 2 3 Intel short]
set floatfile [rawheader 3 2 1 Intel BottomUp float][rawsamples 3 2 1 Intel float]
foreach {name options} {
    gamma "-gamma 2.2" min-max "-min 100 -max 60000" nomap "-nomap 1" verbose "-verbose 1"
    equal-min-max "-min 5 -max 5" bad-gamma "-gamma 0"
} {
    seed fuzz_raw_read short-$name [readinput $options 0 $shortfile]
    seed fuzz_raw_read float-$name [readinput $options 0 $floatfile]
}

# ---------------------------------------------------------------------------
# RAW write: the block envelope of fuzz/fuzz_raw_write.cpp

# shape: pixel size - 1 and the pitch's spare bytes; nchan code: index into
# 1 3 4 0 2 5 -3; flags: 1 BottomUp, 2 verbose, 4 sink limit (2 x limit),
# 8 option words follow, 16 string write.
proc writeinput {width height pixelSize spare offsets alpha nchanCode flags limit pixels} {
    set shape [expr {($pixelSize - 1) | ($spare << 2)}]
    return [binary format c* [list $width $height $shape {*}$offsets $alpha $nchanCode $flags $limit]]$pixels
}

set pixels {}
for {set i 0} {$i < 97} {incr i} {append pixels [binary format c [expr {($i * 53 + 11) % 256}]]}
# What Tk passes: RGBA with alpha, RGBA all opaque (alpha offset -1), a grey
# photo (offsets 2 2 2), -grayscale (pixel size 1, or 2 with alpha),
# -background (pixel size 3), a -from region (pitch wider than the row).
foreach {name pixelSize spare offsets alpha} {
    rgba 4 0 {0 1 2} 3
    rgb-opaque 4 0 {0 1 2} 128
    grey-photo 4 0 {2 2 2} 128
    grayscale 1 0 {0 0 0} 128
    grayscale-alpha 2 0 {0 0 0} 1
    background 3 0 {0 1 2} 128
    region 4 5 {0 1 2} 3
} {
    foreach {nchanName nchanCode} {1 0 3 1 4 2} {
        seed fuzz_raw_write $name-$nchanName [writeinput 5 3 $pixelSize $spare $offsets $alpha $nchanCode 0 0 $pixels]
        seed fuzz_raw_write $name-$nchanName-bottomup [writeinput 3 4 $pixelSize $spare $offsets $alpha $nchanCode 1 0 $pixels]
    }
}
foreach {name nchanCode} {nchan-0 3 nchan-2 4 nchan-5 5 nchan--3 6} {
    seed fuzz_raw_write $name [writeinput 2 2 4 0 {0 1 2} 3 $nchanCode 0 0 $pixels]
}
# Tk's string write: base64 text into the interpreter result (flag 16).
foreach {name nchanCode flags} {string-1 0 16 string-3-bottomup 1 17 string-4-verbose 2 18 string-nchan-0 3 16} {
    seed fuzz_raw_write $name [writeinput 4 3 4 0 {0 1 2} 3 $nchanCode $flags 0 $pixels]
}
seed fuzz_raw_write empty [writeinput 0 0 4 0 {0 1 2} 3 0 0 0 $pixels]
seed fuzz_raw_write verbose [writeinput 2 2 4 0 {0 1 2} 3 1 2 0 $pixels]
seed fuzz_raw_write full-disk-header [writeinput 4 4 4 0 {0 1 2} 3 1 4 20 $pixels]
seed fuzz_raw_write full-disk-rows [writeinput 4 4 4 0 {0 1 2} 3 1 4 50 $pixels]
set words "-gamma 2 -min 1 -max 2"
seed fuzz_raw_write extra-words "[writeinput 2 2 4 0 {0 1 2} 3 0 8 0 {}][binary format c [string length $words]]$words$pixels"

# ---------------------------------------------------------------------------
# DTED

# A text field padded with blanks to its width.
proc field {text width} {
    return [string range [format %-${width}s $text] 0 [expr {$width - 1}]]
}

# A 3428-byte header block for rows x columns, the size fields as given
# (four characters each), in the user header label too unless its own are
# given.
proc dtedheader {rowsField columnsField {uhlRows ""} {uhlColumns ""}} {
    if {$uhlRows eq ""} {
        set uhlRows $rowsField
    }
    if {$uhlColumns eq ""} {
        set uhlColumns $columnsField
    }
    set uhl "UHL1[field 0060000E 8][field 0000000N 8][field 0030 4][field 0030 4][field 0016 4][field U 3]"
    set uhl [field "$uhl[field {} 12]$uhlColumns$uhlRows" 80]
    set dsi [field "DSIU[field {} 55]DTED1" 281]$rowsField$columnsField[field 00 2]
    set dsi [field $dsi 648]
    return $uhl$dsi[field ACC 2700]
}

# One data record per column; elevations given south to north, big-endian
# two's complement.
proc dtedrecords {columns} {
    set bytes ""
    set i 0
    foreach column $columns {
        append bytes [binary format ccSSS 0xaa 0 $i $i 0]
        append bytes [binary format S* $column]
        append bytes [binary format I [expr {$i * 7}]]
        incr i
    }
    return $bytes
}

proc dtedfile {rows columns grid} {
    return [dtedheader [format %04d $rows] [format %04d $columns]][dtedrecords $grid]
}

set small [dtedfile 2 3 {{10 20} {30 40} {50 60}}]
seed fuzz_dted_read grid-3x2 [readinput "" 0 $small]
seed fuzz_dted_read grid-3x2-base64 [readinput "" 1 [binary encode base64 $small]]
seed fuzz_dted_read grid-3x2-region [readinput "" [expr {4 | 2 | (3 << 3) | (1 << 5)}] $small {1 1 1 1}]
# Voids (-32767 and 0xffff), values below sea level, an all-void and a flat grid.
seed fuzz_dted_read voids [readinput "" 0 [dtedfile 3 4 {{-32767 0 500} {-1 -100 300} {1200 -32768 7} {250 250 -32001}}]]
seed fuzz_dted_read all-void [readinput "" 0 [dtedfile 2 2 {{-32767 -32767} {-32767 -32767}}]]
seed fuzz_dted_read flat [readinput "" 0 [dtedfile 2 2 {{42 42} {42 42}}]]
seed fuzz_dted_read tall [readinput "" 0 [dtedfile 5 1 {{1 2 3 4 5}}]]
# Size fields as the conversion reads them: a leading blank runs on into the
# next field, signs, no digits.
seed fuzz_dted_read blank-rows [readinput "" 0 "[dtedheader { 121} 0001][dtedrecords {{1}}]"]
seed fuzz_dted_read negative-rows [readinput "" 0 "[dtedheader -002 0002][dtedrecords {{1 2} {3 4}}]"]
seed fuzz_dted_read no-number [readinput "" 0 "[dtedheader abcd 0002][dtedrecords {{1 2} {3 4}}]"]
seed fuzz_dted_read huge-claim [readinput "" 0 "[dtedheader 9999 9999][dtedrecords {{1 2} {3 4}}]"]
foreach {name options} {
    gamma "-gamma 2.2" min-max "-min -100 -max 300" nomap "-nomap 1" verbose "-verbose 1"
    equal-min-max "-min 7 -max 7" nchan-3 "-nchan 3" bad-gamma "-gamma nan"
} {
    seed fuzz_dted_read $name [readinput $options 0 [dtedfile 3 4 {{-32767 0 500} {-1 -100 300} {1200 -32768 7} {250 250 -32001}}]]
}
# Into samples and statistics as well (control bit 7): whole, a region, read
# once from base64 text, shaded (samples are the posts whatever -shade says),
# every post a void.
set voids [dtedfile 3 4 {{-32767 0 500} {-1 -100 300} {1200 -32768 7} {250 250 -32001}}]
seed fuzz_dted_read sinks [readinput "" 128 $voids]
seed fuzz_dted_read sinks-region [readinput "" [expr {128 | 4 | 2 | (1 << 3)}] $voids {1 1 2 2}]
seed fuzz_dted_read sinks-base64 [readinput "" 129 [binary encode base64 $voids]]
seed fuzz_dted_read sinks-shade [readinput "-shade 1 -verbose 1" 128 $voids]
seed fuzz_dted_read sinks-all-void [readinput "" 128 [dtedfile 2 2 {{-32767 -32767} {-32767 -32767}}]]
seed fuzz_dted_read sinks-huge-claim [readinput "" 128 "[dtedheader 9999 9999][dtedrecords {{1 2} {3 4}}]"]
# The shaded relief: every kind of edge and void, an extreme light, a
# region, a single column and an all-void grid.
foreach {name options} {
    shade "-shade 1" shade-light "-shade 1 -azimuth -100 -altitude 0 -zfactor 1e30 -gamma 0.5"
    shade-bad-light "-shade 1 -altitude inf"
} {
    seed fuzz_dted_read $name [readinput $options 0 [dtedfile 3 4 {{-32767 0 500} {-1 -100 300} {1200 -32768 7} {250 250 -32001}}]]
}
seed fuzz_dted_read shade-region [readinput "-shade 1" [expr {4 | 2 | (3 << 3) | (1 << 5)}] \
    [dtedfile 4 4 {{1 2 3 4} {50 60 70 80} {9 -32767 7 6} {100 200 300 400}}] {1 1 2 2}]
seed fuzz_dted_read shade-tall [readinput "-shade 1" 0 [dtedfile 5 1 {{1 2 3 4 5}}]]
seed fuzz_dted_read shade-all-void [readinput "-shade 1" 0 [dtedfile 2 2 {{-32767 -32767} {-32767 -32767}}]]

# Tape labels in front of the header; records whose checksums are verified,
# right and wrong (dtedrecords writes wrong ones); an origin in the south
# and the west, with a vertical accuracy of NA, for the header's parsing;
# records out of place, their sums right; a user header label whose size
# differs.
proc checkedrecords {columns {first 0}} {
    set bytes ""
    set i $first
    foreach column $columns {
        set record [binary format ccSSS* 0xaa 0 $i 0 $column]
        binary scan $record cu* values
        append bytes $record [binary format I [expr {[tcl::mathop::+ 0 {*}$values] & 0xffffffff}]]
        incr i
    }
    return $bytes
}
set labels "[field VOL1 80][field HDR1 80]"
seed fuzz_dted_read tape-labels [readinput "" 0 $labels$small]
seed fuzz_dted_read tape-labels-base64 [readinput "" 1 [binary encode base64 $labels$small]]
seed fuzz_dted_read checksum-wrong [readinput "-checksum 1" 0 $small]
seed fuzz_dted_read checksum-right [readinput "-checksum 1" 0 "[dtedheader 0002 0003][checkedrecords {{10 20} {30 40} {50 60}}]"]
set southwest [string replace [dtedheader 0002 0003] 4 31 "1163030W0332015S00100020NA  "]
seed fuzz_dted_read south-west [readinput "" 0 "$southwest[checkedrecords {{10 20} {30 40} {50 60}}]"]
set misplaced "[dtedheader 0002 0003][checkedrecords {{10 20}}][checkedrecords {{50 60}} 2][checkedrecords {{30 40}} 1]"
seed fuzz_dted_read misplaced [readinput "" 0 $misplaced]
seed fuzz_dted_read misplaced-checksum [readinput "-checksum 1" 0 $misplaced]
seed fuzz_dted_read misplaced-shade [readinput "-shade 1" 1 [binary encode base64 $misplaced]]
seed fuzz_dted_read uhl-differs [readinput "" 0 "[dtedheader 0002 0003 0003][checkedrecords {{10 20} {30 40} {50 60}}]"]

foreach target [lsort [array names written]] {
    puts "$target: $written($target) seeds"
}
