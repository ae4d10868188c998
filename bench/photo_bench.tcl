# Whole photo reads and writes through real Tk (needs a display): each Quill
# case interleaved with its Tk counterpart on the same pixels over several
# rounds, then the median of each and their ratio; the peak resident memory
# of one read of each input, each in a process of its own; and, where GDAL's
# Python binding is installed, GDAL's own decode of the DTED tile.
#
# Usage: tclsh photo_bench.tcl BUILD FILES ?ROUNDS?
#        tclsh photo_bench.tcl BUILD FILES -profile CASE quill|tk COUNT
# FILES holds the inputs that quill_bench_inputs makes. The -profile form runs
# one side of one case COUNT times and prints nothing else (bench/profile.sh).
# Each timed operation runs in a fresh photo; its setup is left out of the
# timing (and of a profile).
package require Tk
wm withdraw .

lassign $argv build files rounds
if {$build eq "" || $files eq ""} {
    puts stderr "usage: tclsh photo_bench.tcl BUILD FILES ?ROUNDS? | -profile CASE quill|tk COUNT"
    exit 2
}
if {$rounds eq ""} { set rounds 5 }
set build [file normalize $build]
set files [file normalize $files]
set benchDir [file dirname [file normalize [info script]]]
lappend auto_path $build
package require quill::raw
package require quill::dted

proc input {name} {
    set path [file join $::files $name]
    if {![file exists $path]} {
        puts stderr "photo_bench: no $path (made by quill_bench_inputs)"
        exit 1
    }
    return $path
}

# ---------------------------------------------------------------------------
# Timed operations. Each returns the microseconds of the operation alone: the
# photo it reads into is made fresh (so that neither side reuses a buffer the
# other left) and deleted outside the timing.

# Under bench/profile.sh, perf records only while an operation runs: it is
# told through its control and acknowledgement fifos (QUILL_PERF_CONTROL).
proc profiling {command} {
    if {[info exists ::perfControl]} {
        puts $::perfControl $command
        gets $::perfAck
    }
}

# Runs a script in the caller's frame; returns its microseconds.
proc timed {script} {
    profiling enable
    set t0 [clock microseconds]
    uplevel 1 $script
    set t1 [clock microseconds]
    profiling disable
    return [expr {$t1 - $t0}]
}

# image create photo with the given options.
proc createTime {args} {
    set t [timed {image create photo ::bench::photo {*}$args}]
    image delete ::bench::photo
    return $t
}

# $photo read into an empty photo.
proc readTime {file args} {
    image create photo ::bench::photo
    set t [timed {::bench::photo read $file {*}$args}]
    image delete ::bench::photo
    return $t
}

# quill::dted::mosaic of the tiles into an empty photo.
proc mosaicTime {tiles args} {
    image create photo ::bench::photo
    set t [timed {quill::dted::mosaic ::bench::photo $tiles {*}$args}]
    image delete ::bench::photo
    return $t
}

# $photo read into a photo already sized and written once by the same read,
# outside the timing: no allocation, no page faults, what a fresh photo's
# cost hides.
proc warmReadTime {file args} {
    image create photo ::bench::photo
    ::bench::photo read $file {*}$args
    set t [timed {::bench::photo read $file {*}$args}]
    image delete ::bench::photo
    return $t
}

# image create photo -data from the bytes of a whole file, held as a byte
# array (kept between rounds: Tcl shares it, nothing is copied).
proc fileDataTime {name args} {
    set data $::fileBytes($name)
    set t [timed {image create photo ::bench::photo -data $data {*}$args}]
    image delete ::bench::photo
    return $t
}

# $photo write to a file that does not exist yet.
proc writeTime {photo file format} {
    file delete $file
    set t [timed {$photo write $file -format $format}]
    file delete $file
    return $t
}

# $photo data; the result is dropped outside the timing.
proc dataTime {photo format} {
    set t [timed {set d [$photo data -format $format]}]
    unset d
    return $t
}

# image create photo -data from a fresh copy of the data: a base64 string
# (which Tk first turns into bytes, as it would for a user), base64 as the
# byte array `binary encode base64` returns, or the bytes themselves.
proc dataReadTime {kind} {
    switch $kind {
        base64 {set data [encoding convertfrom ascii $::rawBase64]}
        base64bytes {set data [binary format a* $::rawBase64]}
        default {set data [binary format a* $::rawBytes]}
    }
    set t [timed {image create photo ::bench::photo -data $data -format raw}]
    image delete ::bench::photo
    unset data
    return $t
}

# What Tk does to a base64 string before any format sees it: converts it to
# a byte array (Tcl_GetByteArrayFromObj; binary scan makes the same call).
proc convertTime {} {
    set data [encoding convertfrom ascii $::rawBase64]
    set t [timed {binary scan $data a1 first}]
    unset data
    return $t
}

# ---------------------------------------------------------------------------
# Cases: id, what Quill does, its counterpart, both as scripts that return
# microseconds, and the goal for the ratio (empty when there is none).

set dted [input dted2.dt2]
set dtedSide 3601
set short [input short.raw]
set shortSide 4096
set byteRaw [input byte-rgb.raw]

# The preview's input: a RAW short grey file of 40000 x 40000 samples (3.2
# GB), sparse (its header, then a hole made with truncate), made here in the
# input folder when it is not there, and removed at the end only when this
# run made it. A file of that name that is not this one is left alone, and
# the preview's cases with it.
set previewSide 40000
set previewStep 40
set preview [file join $files preview-40000.raw]
set previewHeader "Magic=RAW\nWidth=$previewSide\nHeight=$previewSide\nNumChan=1\nByteOrder=Intel\nScanOrder=TopDown\nPixelType=short\n"
set previewBytes [expr {[string length $previewHeader] + wide($previewSide) * $previewSide * 2}]
set previewMade 0
if {![file exists $preview]} {
    set f [open $preview wb]
    puts -nonewline $f $previewHeader
    chan truncate $f $previewBytes
    close $f
    set previewMade 1
}
set f [open $preview rb]
set previewOk [expr {[file size $preview] == $previewBytes && [read $f [string length $previewHeader]] eq $previewHeader}]
close $f
if {!$previewOk} {
    puts stderr "photo_bench: $preview is not the preview's input: its cases are left out"
}

# A quarter of the image: the middle half of the rows and of the columns.
proc quarter {side} {
    set a [expr {$side / 4}]
    set b [expr {$a + $side / 2}]
    return [list $a $a $b $b]
}

set cases {}
proc case {id quillLabel quill tkLabel tk goal} {
    lappend ::cases [dict create id $id quillLabel $quillLabel quill $quill tkLabel $tkLabel tk $tk goal $goal]
}
# A gdaldem colour file of eight entries and the void's colour, over the
# level 2 tile's elevations.
set dtedTable "nv 0 0 0\n-200 0 0 160\n0 0 96 200\n1 40 140 60\n400 120 190 80\n1000 220 210 110\n1800 170 110 60\n2600 200 200 200\n3500 255 255 255\n"
# The four adjacent level 1 tiles of the mosaic (2401 x 2401 posts).
set dted1 [lmap tile {0-0 1-0 0-1 1-1} {input dted1-$tile.dt1}]
# The goals compare with the 8-bit PGM, as the figures they were set from did; the
# 16-bit PGM holds the same bytes as the RAW short file.
case dted8 "DTED L2 3601x3601 -file" [list createTime -file $dted -format dted] \
    "PGM 8-bit 3601x3601" [list createTime -file [input dted2-8.pgm] -format ppm] 1.10
case dted "DTED L2 3601x3601 -file" [list createTime -file $dted -format dted] \
    "PGM 16-bit 3601x3601" [list createTime -file [input dted2-16.pgm] -format ppm] {}
case dted-shade "DTED L2 3601x3601 -shade 1" [list createTime -file $dted -format {dted -shade 1}] \
    "DTED L2 3601x3601 plain" [list createTime -file $dted -format dted] 1.2
case dted-viridis "DTED L2 -colors viridis" [list createTime -file $dted -format {dted -colors viridis}] \
    "DTED L2 3601x3601 plain" [list createTime -file $dted -format dted] 1.1
case dted-table "DTED L2 -colors table" [list createTime -file $dted -format [list dted -colors $dtedTable]] \
    "DTED L2 3601x3601 plain" [list createTime -file $dted -format dted] 1.3
case dted-shade-terrain "DTED L2 -shade 1 -colors terrain" \
    [list createTime -file $dted -format {dted -shade 1 -colors terrain}] \
    "DTED L2 -shade 1" [list createTime -file $dted -format {dted -shade 1}] 1.2
case dted-shade-table "DTED L2 -shade 1 -colors table" \
    [list createTime -file $dted -format [list dted -shade 1 -colors $dtedTable]] \
    "DTED L2 -shade 1" [list createTime -file $dted -format {dted -shade 1}] 1.2
case dted-mosaic "DTED mosaic 2x2 L1 2401x2401" [list mosaicTime $dted1] \
    "DTED L1 1201x1201 -file" [list createTime -file [lindex $dted1 0] -format dted] 4.4
case short8 "RAW short grey 4096x4096" [list createTime -file $short -format raw] \
    "PGM 8-bit 4096x4096" [list createTime -file [input short-8.pgm] -format ppm] 1.05
case short "RAW short grey 4096x4096" [list createTime -file $short -format raw] \
    "PGM 16-bit 4096x4096" [list createTime -file [input short-16.pgm] -format ppm] {}
case float "RAW float RGB 2048x2048" [list createTime -file [input float-rgb.raw] -format raw] \
    "PPM 2048x2048" [list createTime -file [input float-rgb.ppm] -format ppm] 1.6
case byte "RAW byte RGB 4096x4096" [list createTime -file $byteRaw -format raw] \
    "PPM 4096x4096" [list createTime -file [input byte-rgb.ppm] -format ppm] 0.8
case write "RAW write -nchan 3 4096x4096" [list writeTime ::bench::source [file join $files out.raw] {raw -nchan 3}] \
    "PPM write 4096x4096" [list writeTime ::bench::source [file join $files out.ppm] ppm] 0.04
case data "data -format {raw -nchan 3}" [list dataTime ::bench::source {raw -nchan 3}] \
    "data -format ppm" [list dataTime ::bench::source ppm] {}
case base64bytes "RAW byte RGB -data base64 bytes" [list dataReadTime base64bytes] \
    "the same -data as bytes" [list dataReadTime bytes] 1.5
case base64 "RAW byte RGB -data base64 text" [list dataReadTime base64] \
    "the same -data as bytes" [list dataReadTime bytes] {}
# The same reads into a photo already allocated (warm): the ratio without
# Tk's sizing of a fresh photo and the page faults it brings.
case dted8-warm "DTED L2 read, photo allocated" [list warmReadTime $dted -format dted] \
    "PGM 8-bit, photo allocated" [list warmReadTime [input dted2-8.pgm] -format ppm] {}
case short8-warm "RAW short read, photo allocated" [list warmReadTime $short -format raw] \
    "PGM 8-bit, photo allocated" [list warmReadTime [input short-8.pgm] -format ppm] {}
case float-warm "RAW float read, photo allocated" [list warmReadTime [input float-rgb.raw] -format raw] \
    "PPM, photo allocated" [list warmReadTime [input float-rgb.ppm] -format ppm] {}
case byte-warm "RAW byte read, photo allocated" [list warmReadTime $byteRaw -format raw] \
    "PPM, photo allocated" [list warmReadTime [input byte-rgb.ppm] -format ppm] {}
# -data with the file's bytes against -file: both read twice, the same way.
case dted-data "DTED L2 -data bytes" [list fileDataTime dted2.dt2 -format dted] \
    "the same -file" [list createTime -file $dted -format dted] 1.1
case short-data "RAW short -data bytes" [list fileDataTime short.raw -format raw] \
    "the same -file" [list createTime -file $short -format raw] 1.1
case float-data "RAW float RGB -data bytes" [list fileDataTime float-rgb.raw -format raw] \
    "the same -file" [list createTime -file [input float-rgb.raw] -format raw] 1.1
case region-dted "DTED read -from a quarter" [list readTime $dted -format dted -from {*}[quarter $dtedSide]] \
    "DTED read, whole" [list readTime $dted -format dted] {}
case region-short "RAW short read -from a quarter" [list readTime $short -format raw -from {*}[quarter $shortSide]] \
    "RAW short read, whole" [list readTime $short -format raw] {}
# A preview of a file larger than any photo reads only the rows it takes:
# against the 4096² file subsampled to the same size (1024²), from a file a
# hundredth of its size; its own goal is its time (below).
if {$previewOk} {
    case preview "RAW preview 40000² -subsample 40" [list createTime -file $preview -format [list raw -subsample $previewStep]] \
        "RAW short 4096² -subsample 4" [list createTime -file $short -format {raw -subsample 4}] {}
}

# What the write, data and -data cases work on: the byte RGB image as a
# photo, as bytes and as base64.
proc prepare {} {
    image create photo ::bench::source -file $::byteRaw -format raw
    set f [open $::byteRaw rb]
    set ::rawBytes [read $f]
    close $f
    set ::rawBase64 [binary encode base64 $::rawBytes]
    foreach name {dted2.dt2 short.raw float-rgb.raw} {
        set f [open [input $name] rb]
        set ::fileBytes($name) [read $f]
        close $f
    }
}

# ---------------------------------------------------------------------------
# Profile mode: one side of one case, COUNT times.

if {$rounds eq "-profile"} {
    lassign [lrange $argv 3 end] id side count
    foreach c $cases {
        if {[dict get $c id] eq $id && $side in {quill tk} && [string is integer -strict $count]} {
            set script [dict get $c $side]
            if {$id in {write data base64 base64bytes dted-data short-data float-data}} {
                prepare
            }
            if {[info exists ::env(QUILL_PERF_CONTROL)]} {
                lassign [split $::env(QUILL_PERF_CONTROL) ,] control ack
                set ::perfControl [open $control w]
                fconfigure $::perfControl -buffering line
                set ::perfAck [open $ack r]
            }
            for {set i 0} {$i < $count} {incr i} { {*}$script }
            if {$previewMade} {
                file delete $preview
            }
            exit 0
        }
    }
    puts stderr "photo_bench: -profile CASE quill|tk COUNT, CASE one of: [lmap c $cases {dict get $c id}]"
    exit 2
}

# ---------------------------------------------------------------------------
# Rounds

proc median {values} {
    set s [lsort -real $values]
    set n [llength $s]
    if {$n % 2} {
        return [lindex $s [expr {$n / 2}]]
    }
    return [expr {([lindex $s [expr {$n / 2 - 1}]] + [lindex $s [expr {$n / 2}]]) / 2.0}]
}

proc ms {us} {
    if {$us >= 100000} { return [format %.0f [expr {$us / 1000.0}]] }
    return [format %.1f [expr {$us / 1000.0}]]
}

prepare
# One untimed round first, so that every code path and file is warm.
foreach c $cases {
    {*}[dict get $c quill]
    {*}[dict get $c tk]
}
array set times {}
for {set r 0} {$r < $rounds} {incr r} {
    set k 0
    foreach c $cases {
        set id [dict get $c id]
        # Alternate which side goes first, so that neither always follows the other.
        set order [expr {($r + $k) % 2 ? {tk quill} : {quill tk}}]
        foreach side $order {
            lappend times($id,$side) [{*}[dict get $c $side]]
        }
        incr k
    }
    lappend times(convert) [convertTime]
}

puts ""
puts "Photo benchmarks: median of $rounds interleaved rounds, one tclsh under Xvfb ([exec nproc] cores, [clock format [clock seconds] -format {%Y-%m-%d %H:%M}])"
# The spread of a side is (slowest - fastest) / median of its rounds.
proc spread {values} {
    set s [lsort -real $values]
    return [format %.0f%% [expr {100.0 * ([lindex $s end] - [lindex $s 0]) / [median $values]}]]
}

set line [format "%-32s %9s %6s  %-26s %9s %6s %7s  %s" case Quill/ms spread counterpart ms spread ratio goal]
puts $line
puts [string repeat - [string length $line]]
array set medians {}
array set tkMedians {}
foreach c $cases {
    set id [dict get $c id]
    set q [median $times($id,quill)]
    set t [median $times($id,tk)]
    set medians($id) $q
    set tkMedians($id) $t
    set ratio [expr {double($q) / $t}]
    set goal [dict get $c goal]
    set verdict ""
    if {$goal ne ""} {
        set verdict [format "<= %.2f %s" $goal [expr {$ratio <= $goal ? "met" : "missed"}]]
    }
    puts [format "%-32s %9s %6s  %-26s %9s %6s %7.3f  %s" [dict get $c quillLabel] [ms $q] [spread $times($id,quill)] \
        [dict get $c tkLabel] [ms $t] [spread $times($id,tk)] $ratio $verdict]
}

puts [format "%-32s %9s %6s  (Tcl_GetByteArrayFromObj on the base64 text, which Tk calls before any format)" \
    "  of which Tcl's text to bytes" [ms [median $times(convert)]] [spread $times(convert)]]
# The preview's goal is its own time: well under a second.
if {[info exists medians(preview)]} {
    set previewMs [expr {$medians(preview) / 1000.0}]
    puts [format "RAW preview of the 40000² short file (3.2 GB), 1000² photo: %.1f ms  <= 250 ms %s" $previewMs \
        [expr {$previewMs <= 250 ? "met" : "missed"}]]
}

# Quill's own share of each read: its time less the counterpart's, which
# pays the same sizing of the photo and the same puts; beside it the ratio
# of the fresh photo and that of the photo already allocated.
puts ""
set line [format "%-26s %12s %12s %16s" "read (against)" own/ms "ratio fresh" "ratio allocated"]
puts $line
puts [string repeat - [string length $line]]
foreach {id warm label} {dted8 dted8-warm "DTED L2 (PGM 8-bit)" short8 short8-warm "RAW short (PGM 8-bit)" \
                         float float-warm "RAW float RGB (PPM)" byte byte-warm "RAW byte RGB (PPM)"} {
    puts [format "%-26s %12s %12.3f %16.3f" $label [ms [expr {$medians($id) - $tkMedians($id)}]] \
        [expr {double($medians($id)) / $tkMedians($id)}] [expr {double($medians($warm)) / $tkMedians($warm)}]]
}

# ---------------------------------------------------------------------------
# GDAL's decode of the same tile, when its Python binding is there.

set gdalRounds 15
set python ""
foreach candidate {/usr/bin/python3 python3} {
    set exe [auto_execok $candidate]
    if {$exe ne "" && ![catch {exec {*}$exe -c "from osgeo import gdal" 2>@1}]} {
        set python $exe
        break
    }
}
puts ""
if {$python eq ""} {
    puts "GDAL: no Python binding (Debian python3-gdal): its decode of the DTED tile is left out"
} elseif {[catch {exec {*}$python [file join $benchDir gdal_dted.py] $dted $gdalRounds} gdal]} {
    puts "GDAL: its decode of the DTED tile failed: $gdal"
} else {
    lassign $gdal gdalMedian gdalFastest
    # The DTED read as timed beside the 8-bit PGM, as the table of own
    # shares above takes it.
    set ratio [expr {$medians(dted8) / 1000.0 / $gdalMedian}]
    puts [format "GDAL single-block decode of the DTED tile (GDAL_DTED_SINGLE_BLOCK=YES, open + ReadAsArray):\
        median %s ms, fastest %s ms of %d" $gdalMedian $gdalFastest $gdalRounds]
    puts [format "Quill DTED -file / GDAL decode (medians): %.3f  <= 1.00 %s" $ratio [expr {$ratio <= 1.0 ? "met" : "missed"}]]
    # Tk's own work in a read (sizing the photo, putting the rows) is about
    # what its 8-bit PGM read of the same size costs: what is left is Quill's.
    set own [expr {($medians(dted8) - $tkMedians(dted8)) / 1000.0}]
    puts [format "Quill's own share, the DTED read less Tk's 8-bit PGM read: %.1f ms, / GDAL decode: %.3f" \
        $own [expr {$own / $gdalMedian}]]
}

# ---------------------------------------------------------------------------
# quill::dted::elevation at 10,000 places over the level 2 tile (6 ... 7 E,
# 33 ... 34 N), spread by a fixed sequence; the median of its rounds.

set places {}
set seed 1
for {set k 0} {$k < 10000} {incr k} {
    set seed [expr {($seed * 1103515245 + 12345) % 2147483648}]
    set lon [expr {6.0 + ($seed % 100000) / 100000.0}]
    set seed [expr {($seed * 1103515245 + 12345) % 2147483648}]
    lappend places [list $lon [expr {33.0 + ($seed % 100000) / 100000.0}]]
}
quill::dted::elevation $dted $places
set elevationTimes {}
for {set r 0} {$r < $rounds} {incr r} {
    lappend elevationTimes [timed {quill::dted::elevation $dted $places}]
}
set elevation [median $elevationTimes]
puts ""
puts [format "quill::dted::elevation, 10,000 points over the DTED L2 tile: %s ms (spread %s)  < 1000 ms %s" \
    [ms $elevation] [spread $elevationTimes] [expr {$elevation < 1000000 ? "met" : "missed"}]]

# ---------------------------------------------------------------------------
# Peak resident memory: a process per input reads it once.

# Each input: its format, the bytes of samples it holds (the preview: those
# it takes), and the goal for the growth beyond the photo in MB (none for
# Tk's own).
set inputs [list \
    dted2.dt2 dted [expr {3601 * 3601 * 2}] 16 \
    dted2.dt2 {dted -shade 1} [expr {3601 * 3601 * 2}] 16 \
    dted2.dt2 {dted -colors viridis} [expr {3601 * 3601 * 2}] 16 \
    short.raw raw [expr {4096 * 4096 * 2}] 2 \
    float-rgb.raw raw [expr {2048 * 2048 * 3 * 4}] 2 \
    byte-rgb.raw raw [expr {4096 * 4096 * 3}] 2 \
    dted2-16.pgm ppm [expr {3601 * 3601 * 2}] {} \
    short-16.pgm ppm [expr {4096 * 4096 * 2}] {} \
    float-rgb.ppm ppm [expr {2048 * 2048 * 3}] {} \
    byte-rgb.ppm ppm [expr {4096 * 4096 * 3}] {}]
if {$previewOk} {
    lappend inputs [file tail $preview] [list raw -subsample $previewStep] [expr {1000 * 1000 * 2}] 8
}
puts ""
puts "Peak resident memory of one -file read, each in a process of its own (MB = 2^20 bytes)"
# A read in two passes holds the photo and a few buffers: the goal is the
# growth beyond the photo, at most 16 MB for DTED (its grey image; a shaded
# read's strip of columns beside it; a coloured read's strips), 2 MB for
# RAW, a few MB for the preview.
set line [format "%-18s %-21s %10s %9s %11s %15s %14s  %s" input format growth/MB photo/MB samples/MB growth-photo/MB \
    growth/photo goal]
puts $line
puts [string repeat - [string length $line]]
foreach {name format samples limit} $inputs {
    set out [exec [info nameofexecutable] [file join $benchDir peak_memory.tcl] $build [input $name] $format]
    lassign $out growth width height
    set photo [expr {4 * $width * $height}]
    set beyond [expr {($growth - $photo) / 1048576.0}]
    set verdict ""
    if {$limit ne ""} {
        set verdict [format "<= %d %s" $limit [expr {$beyond <= $limit ? "met" : "missed"}]]
    }
    puts [format "%-18s %-21s %10.1f %9.1f %11.1f %15.1f %14.3f  %s" $name $format [expr {$growth / 1048576.0}] \
        [expr {$photo / 1048576.0}] [expr {$samples / 1048576.0}] $beyond [expr {double($growth) / $photo}] $verdict]
}
if {$previewMade} {
    file delete $preview
}
exit 0
