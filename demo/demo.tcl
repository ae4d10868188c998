# The demo: makes sample files of both formats, converts each to PNG with
# quill-convert, also converts the real DTED tiles of ../shared/data/dted
# when that folder is there, writes the shaded relief of every DTED tile and
# its colour relief under the shade besides its grey picture, and prints a
# table of what it converted. With the real tile n33_w116 it also writes
# relief-n33_w116.png, its grey picture, its shaded relief and its colour
# relief side by side (make doc-picture copies it into doc/).
# Usage: tclsh demo.tcl BUILD-FOLDER OUTPUT-FOLDER
# (the conversions need a display, or Xvfb for quill-convert to start one)
lassign $argv build out
if {$build eq "" || $out eq ""} {
    puts stderr "usage: tclsh demo.tcl BUILD-FOLDER OUTPUT-FOLDER"
    exit 2
}
set here [file dirname [file normalize [info script]]]
set source [file dirname $here]
set build [file normalize $build]
set out [file normalize $out]
file mkdir $out
set converter [file join $source tools quill-convert]
# Real tiles: beside the checkout, unless QUILL_DATA names another folder.
set data [expr {[info exists env(QUILL_DATA)] && $env(QUILL_DATA) ne "" ? $env(QUILL_DATA) : [file join $source .. shared data]}]
set tiles [file normalize [file join $data dted]]

proc save {name bytes} {
    set path [file join $::out $name]
    set f [open $path wb]
    puts -nonewline $f $bytes
    close $f
    return $path
}

proc header {width height nchan byteorder pixeltype} {
    return "Magic=RAW\nWidth=$width\nHeight=$height\nNumChan=$nchan\nByteOrder=$byteorder\nScanOrder=TopDown\nPixelType=$pixeltype\n"
}

# ---------------------------------------------------------------------------
# Samples

# A 16-bit gradient with a header: a diagonal ramp over the whole 16 bits,
# big-endian.
proc gradient {} {
    set w 512
    set h 256
    set rows {}
    for {set y 0} {$y < $h} {incr y} {
        append rows [binary format S* [lmap x [lsearch -all [lrepeat $w 0] 0] {
            expr {int(65535.0 * ($x + 2 * $y) / ($w + 2 * $h - 3))}
        }]]
    }
    save gradient-short.raw "[header $w $h 1 Motorola short]$rows"
}

# A float RGB frame: red across, green down, blue in rings, values in
# physical units (0 ... 2.5) that the per-channel stretch brings to 0 ... 255.
proc floatFrame {} {
    set w 320
    set h 240
    set samples {}
    for {set y 0} {$y < $h} {incr y} {
        for {set x 0} {$x < $w} {incr x} {
            set r [expr {hypot($x - 160, $y - 120)}]
            lappend samples [expr {2.5 * $x / $w}] [expr {1.5 * $y / $h}] [expr {1.0 + cos($r / 9.0)}]
        }
    }
    save frame-float.raw "[header $w $h 3 Intel float][binary format r* $samples]"
}

# A headerless byte dump, 320 x 200: a checkerboard with a soft shade.
proc byteDump {} {
    set bytes {}
    for {set y 0} {$y < 200} {incr y} {
        for {set x 0} {$x < 320} {incr x} {
            lappend bytes [expr {(($x / 20 + $y / 20) % 2 ? 200 : 40) + $x / 16}]
        }
    }
    save dump.bin [binary format cu* $bytes]
}

# Four channels with a header: colour bands whose alpha falls off from the
# centre, fully transparent in the corners.
proc withAlpha {} {
    set w 256
    set h 256
    set bytes {}
    for {set y 0} {$y < $h} {incr y} {
        for {set x 0} {$x < $w} {incr x} {
            set d [expr {hypot($x - 128, $y - 128) / 128.0}]
            set alpha [expr {$d >= 1.0 ? 0 : int(255 * (1.0 - $d * $d))}]
            lappend bytes [expr {$x % 256}] [expr {(255 - $y) % 256}] [expr {($x * $y / 256) % 256}] $alpha
        }
    }
    save alpha-rgba.raw "[header $w $h 4 Intel byte][binary format cu* $bytes]"
}

# Fractal terrain by diamond-square on a (2^n + 1)-square grid: each step
# sets the centres of squares, then of diamonds, to their corners' mean plus
# noise that shrinks by `roughness` per level.
proc diamondSquare {n roughness seed} {
    expr {srand($seed)}
    set size [expr {(1 << $n) + 1}]
    set g [lrepeat [expr {$size * $size}] 0.0]
    set step [expr {$size - 1}]
    set amplitude 1.0
    while {$step > 1} {
        set half [expr {$step / 2}]
        for {set y $half} {$y < $size} {incr y $step} {
            for {set x $half} {$x < $size} {incr x $step} {
                set mean [expr {([lindex $g [expr {($y - $half) * $size + $x - $half}]] +
                                 [lindex $g [expr {($y - $half) * $size + $x + $half}]] +
                                 [lindex $g [expr {($y + $half) * $size + $x - $half}]] +
                                 [lindex $g [expr {($y + $half) * $size + $x + $half}]]) / 4.0}]
                lset g [expr {$y * $size + $x}] [expr {$mean + $amplitude * (rand() - 0.5)}]
            }
        }
        for {set y 0} {$y < $size} {incr y $half} {
            for {set x [expr {($y + $half) % $step}]} {$x < $size} {incr x $step} {
                set sum 0.0
                set count 0
                foreach {dx dy} [list 0 -$half 0 $half -$half 0 $half 0] {
                    set xx [expr {$x + $dx}]
                    set yy [expr {$y + $dy}]
                    if {$xx >= 0 && $xx < $size && $yy >= 0 && $yy < $size} {
                        set sum [expr {$sum + [lindex $g [expr {$yy * $size + $xx}]]}]
                        incr count
                    }
                }
                lset g [expr {$y * $size + $x}] [expr {$sum / $count + $amplitude * (rand() - 0.5)}]
            }
        }
        set step $half
        set amplitude [expr {$amplitude * $roughness}]
    }
    return [list $size $g]
}

# A stored DTED post: sign and magnitude, as the standard has it.
proc stored {metres} {
    expr {$metres < 0 ? 0x8000 | (-$metres) : $metres}
}

# A synthetic DTED level 1 tile north of 60 degrees, where a level 1 cell
# has 1201 posts from south to north and, at 6 seconds of longitude, 601
# records from west to east: fractal terrain from -60 m to 1800 m, a few
# void patches (0xFFFF) and a basin below sea level.
proc dtedTile {} {
    set rows 1201
    set columns 601
    lassign [diamondSquare 9 0.62 9] size g
    set low [tcl::mathfunc::min {*}$g]
    set high [tcl::mathfunc::max {*}$g]
    # Coarse grid coordinate of each post, and the post's weight between two.
    set scaleY [expr {($size - 1.0) / ($rows - 1)}]
    set scaleX [expr {($size - 1.0) / ($columns - 1)}]
    set js [lmap j [lsearch -all [lrepeat $rows 0] 0] {expr {min(int($j * $scaleY), $size - 2)}}]
    set fs [lmap j [lsearch -all [lrepeat $rows 0] 0] {expr {$j * $scaleY - min(int($j * $scaleY), $size - 2)}}]
    # Each coarse column stretched to 1201 posts once.
    set fine {}
    for {set i 0} {$i < $size} {incr i} {
        set column [lmap j [lsearch -all [lrepeat $size 0] 0] {lindex $g [expr {$j * $size + $i}]}]
        lappend fine [lmap j $js f $fs {
            set a [lindex $column $j]
            expr {$a + ([lindex $column [expr {$j + 1}]] - $a) * $f}
        }]
    }
    set voids {{150 900 12} {420 300 20} {520 1000 8}}
    set block [string repeat " " 3428]
    foreach {offset text} [list 0 UHL1 4 0100000E 12 0600000N 20 0060 24 0030 28 0020 32 "U  " \
                               47 [format %04d $columns] 51 [format %04d $rows] 55 0 \
                               80 DSIU 139 DTED1 361 [format %04d $rows] 365 [format %04d $columns] 369 00 \
                               728 ACC] {
        set block [string replace $block $offset [expr {$offset + [string length $text] - 1}] $text]
    }
    set bytes [encoding convertto iso8859-1 $block]
    for {set x 0} {$x < $columns} {incr x} {
        set i [expr {min(int($x * $scaleX), $size - 2)}]
        set f [expr {$x * $scaleX - $i}]
        set posts [lmap a [lindex $fine $i] b [lindex $fine [expr {$i + 1}]] {
            stored [expr {int(-60 + 1860 * (($a + ($b - $a) * $f) - $low) / ($high - $low) + 6 * (rand() - 0.5))}]
        }]
        foreach void $voids {
            lassign $void vx vy radius
            if {abs($x - $vx) < $radius} {
                set reach [expr {int(sqrt($radius * $radius - ($x - $vx) * ($x - $vx)))}]
                for {set y [expr {max(0, $vy - $reach)}]} {$y <= min($rows - 1, $vy + $reach)} {incr y} {
                    lset posts $y 0xFFFF
                }
            }
        }
        set record [binary format c4SSS* [list 0xAA 0 [expr {$x >> 8}] [expr {$x & 255}]] $x 0 $posts]
        binary scan $record cu* recordBytes
        append bytes $record [binary format I [tcl::mathop::+ {*}$recordBytes]]
    }
    save n60_e010-synthetic.dt1 $bytes
}

# ---------------------------------------------------------------------------
# Conversions

# The size a PNG's IHDR chunk gives, as "W x H".
proc pngSize {path} {
    set f [open $path rb]
    set head [read $f 24]
    close $f
    if {[binary scan $head @16II w h] != 2} {
        return ?
    }
    return "$w x $h"
}

proc kilobytes {path} {
    format "%.0f KB" [expr {[file size $path] / 1024.0}]
}

# Converts one file with quill-convert into OUT/NAME.png, NAME the input's
# without its extension and with `suffix`; returns the table row.
proc convert {what input {suffix ""} args} {
    set output [file join $::out [file rootname [file tail $input]]$suffix.png]
    file delete $output
    set started [clock microseconds]
    set failed [catch {exec [info nameofexecutable] $::converter {*}$args $input $output 2>@1} message]
    set ms [expr {([clock microseconds] - $started) / 1000}]
    if {$failed} {
        incr ::failures
        regsub {\s*child process exited abnormally$} $message "" message
        return [list $what [kilobytes $input] "$ms ms" "FAILED: [string trim $message]"]
    }
    return [list $what "[pngSize $output], [kilobytes $input]" "$ms ms" $output]
}

set env(QUILL_PACKAGES) $build
set failures 0
set made [clock milliseconds]
set samples [list \
    [list "RAW 16-bit gradient, header" [gradient]] \
    [list "RAW float RGB frame, header" [floatFrame]] \
    [list "RAW byte dump, no header" [byteDump] "" -from {raw -useheader 0 -width 320 -height 200}] \
    [list "RAW 4 channels, transparency" [withAlpha]] \
    [list "DTED level 1, synthetic" [dtedTile]]]
puts "Sample files made in [expr {[clock milliseconds] - $made}] ms, in $out"
foreach path [lsort [glob -nocomplain -directory $tiles *.dt0 *.dt1 *.dt2]] {
    lappend samples [list "DTED [file tail $path]" $path]
}
if {![file isdirectory $tiles]} {
    puts "No real tiles: $tiles is not there."
}

# Hypsometric tints in metres, as a gdaldem color-relief colour file holds
# them: water blue below sea level, green lowlands, brown hills, white peaks.
set tints {
    nv      0   0   0   0
    -500    40  80 160
    -1      90 150 200
    0       60 130  70
    250    150 180  90
    700    210 190 120
    1400   160 110  70
    2400   235 230 225
    4000   255 255 255
}
set tinted [list dted -shade 1 -colors $tints]

set rows {}
foreach sample $samples {
    lappend rows [convert {*}$sample]
    # Each DTED tile also as its shaded relief, and as hypsometric tints
    # under that shade; the 16-bit gradient through a colour map.
    lassign $sample what input
    if {[string match DTED* $what]} {
        lappend rows [convert "$what, shaded" $input -shade -from {dted -shade 1}]
        lappend rows [convert "$what, colour under the shade" $input -colour -from $tinted]
    } elseif {[string match "*gradient*" $what]} {
        lappend rows [convert "$what, viridis" $input -viridis -from {raw -colors viridis}]
    }
}

# The README's picture: the real tile n33_w116 in grey, as its shaded relief
# and as colour relief under that shade, side by side, each read at a third
# of its size (-subsample 3).
proc reliefPicture {tile} {
    lappend ::auto_path $::build
    package require Tk
    wm withdraw .
    package require quill::dted
    set panels {}
    foreach format [list dted {dted -shade 1} $::tinted] {
        lappend panels [image create photo -file $tile -format [concat $format -subsample 3]]
    }
    set w [image width [lindex $panels 0]]
    set h [image height [lindex $panels 0]]
    set gap 8
    set width [expr {3 * $w + 2 * $gap}]
    set picture [image create photo -width $width -height $h]
    $picture put white -to 0 0 $width $h
    set x 0
    foreach panel $panels {
        $picture copy $panel -to $x 0
        incr x [expr {$w + $gap}]
    }
    set path [file join $::out relief-n33_w116.png]
    $picture write $path -format png
    image delete {*}$panels $picture
    return $path
}
set salton [file join $tiles n33_w116_3arc_v2.dt1]
if {[file exists $salton]} {
    set started [clock microseconds]
    if {[catch {reliefPicture $salton} path]} {
        incr failures
        lappend rows [list "README picture, grey, shaded and colour" "" "" "FAILED: $path"]
    } else {
        lappend rows [list "README picture, grey, shaded and colour" "[pngSize $path]" \
                          "[expr {([clock microseconds] - $started) / 1000}] ms" $path]
    }
}
set widths {0 0 0}
foreach row [linsert $rows 0 {what size time output}] {
    foreach i {0 1 2} {
        lset widths $i [expr {max([lindex $widths $i], [string length [lindex $row $i]])}]
    }
}
lassign $widths w0 w1 w2
puts ""
puts [format "%-${w0}s  %-${w1}s  %${w2}s  %s" what "size, input" time output]
foreach row $rows {
    lassign $row what size time output
    puts [format "%-${w0}s  %-${w1}s  %${w2}s  %s" $what $size $time $output]
}
exit [expr {$failures > 0}]
